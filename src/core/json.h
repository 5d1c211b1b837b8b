#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace keldrin {

// Dynamic maps keep their members sorted; records use OJson to keep their declared order.
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Parses text as JSON; none on any syntax error.
std::optional<Json> parse_json(std::string_view text);
// Compact text, invalid UTF-8 replaced rather than thrown on.
std::string dump(const Json& j);
std::string dump(const OJson& j);

}  // namespace keldrin

#pragma once
#include <simdjson.h>

#include <optional>
#include <string_view>

#include "core/json.h"

namespace keldrin {

// The same as parse_json, several times quicker on texts of megabytes and slower on small ones
// (the parser it sets up each time). "-0" reads as an unsigned rather than a signed zero.
std::optional<Json> parse_large_json(std::string_view text);

// One part of a simdjson document as Json, for callers that need a small piece of a large text.
Json to_json(simdjson::dom::element e);

}  // namespace keldrin

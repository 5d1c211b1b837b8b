#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace keldrin {

// Dynamic maps keep their members sorted; records use OJson to keep their declared order.
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// How deep arrays and objects may nest in any JSON we read or store. Copying, printing and
// comparing a value recurse once per level, so a value nested tens of thousands deep would
// overflow the stack; nothing of ours comes near this.
inline constexpr std::size_t max_json_depth = 256;

// Parses text as JSON; none on any syntax error or when nested deeper than max_json_depth.
std::optional<Json> parse_json(std::string_view text);
// The same, with the reason when it fails: "not JSON" or "nested deeper than 256 levels".
Result<Json> read_json(std::string_view text);
// Refuses a value nested deeper than max_json_depth (looked at without recursion).
Status check_json_depth(const Json& value);
// Compact text, invalid UTF-8 replaced rather than thrown on.
std::string dump(const Json& j);
std::string dump(const OJson& j);

// Append values for records that write their JSON text directly, because building a value first
// would cost more than the rest of the answer. Texts and integers come out as dump() prints them.
void append_json_string(std::string& out, std::string_view text);
// The shortest digits that read back exactly, laid out as integers with ".0", plain decimals, or
// an exponent outside 1e-5 .. 1e16 (the stored set summaries' form); not finite prints as null.
void append_json_double(std::string& out, double v);
void append_json_int(std::string& out, std::int64_t v);

// Writes one object's members, in the order they are given, straight into a text. Keys are the
// caller's own literals and are not escaped.
class JsonFields {
 public:
  explicit JsonFields(std::string& out) : out_(out) { out_ += '{'; }
  JsonFields& text(std::string_view key, std::string_view v);
  JsonFields& opt_text(std::string_view key, const std::optional<std::string>& v);
  JsonFields& integer(std::string_view key, std::int64_t v);
  JsonFields& opt_integer(std::string_view key, const std::optional<std::int64_t>& v);
  JsonFields& number(std::string_view key, double v);
  JsonFields& opt_number(std::string_view key, const std::optional<double>& v);
  JsonFields& boolean(std::string_view key, bool v);
  JsonFields& texts(std::string_view key, const std::vector<std::string>& v);
  // Starts a member whose value the caller appends to the returned text.
  std::string& member(std::string_view key);
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace keldrin

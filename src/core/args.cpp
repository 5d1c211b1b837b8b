/*
 * Turns JSON argument values into typed C++ values by explicit specialisations of Reader, each of
 * which tests the value's JSON type before it extracts anything. Nothing is coerced from text: "5"
 * is not a number here, and 1 is not a boolean. A mismatch comes back as a failed Result whose
 * text names what was found and what was expected, and the generic readers for lists and optionals
 * pass that text on unchanged.
 */
#include "core/args.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace keldrin::arg {
namespace {

// What a JSON value is, as the type-mismatch texts show it.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
      return fmt::format("string {}", dump(v));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}
std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

Result<std::string> Reader<std::string>::read(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<std::int64_t> Reader<std::int64_t>::read(const Json& v) {
  // This test comes first because is_number_integer is also true for unsigned values, and reading
  // those directly as int64 would wrap: 9223372036854775808 must be refused, while
  // 9223372036854775807 still fits.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(invalid_value(v, "i64"));
    return static_cast<std::int64_t>(u);
  }
  if (!v.is_number_integer()) return fail(invalid_type(v, "i64"));
  return v.get<std::int64_t>();
}

Result<double> Reader<double>::read(const Json& v) {
  // Integers count as numbers too, so 3 reads as 3.0.
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.get<double>();
}

Result<bool> Reader<bool>::read(const Json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<JsonObject> Reader<JsonObject>::read(const Json& v) {
  if (!v.is_object()) return fail(invalid_type(v, "a map"));
  return JsonObject{v};
}

}  // namespace keldrin::arg


#pragma once
// The argument object of command handlers: how a handler's typed parameters are read from the
// page's JSON arguments. The dispatcher uses it; handlers name its types in their signatures.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace keldrin {

// A parameter that must be a JSON object (any keys). A plain `Json` parameter takes any value.
struct JsonObject {
  Json value;
};

}  // namespace keldrin

namespace keldrin::arg {

// Texts of a value that does not fit its declared type.
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);

// Reads one argument value of type T. Records specialise it with their own keys.
template <class T>
struct Reader {
  static_assert(sizeof(T) == 0, "no argument reader for this type: specialise keldrin::arg::Reader");
};

template <>
struct Reader<std::string> {
  static Result<std::string> read(const Json& v);
};
template <>
struct Reader<std::int64_t> {
  static Result<std::int64_t> read(const Json& v);
};
template <>
struct Reader<double> {
  static Result<double> read(const Json& v);
};
template <>
struct Reader<bool> {
  static Result<bool> read(const Json& v);
};
template <>
struct Reader<Json> {
  static Result<Json> read(const Json& v) { return v; }
};
template <>
struct Reader<JsonObject> {
  static Result<JsonObject> read(const Json& v);
};
template <class T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = Reader<T>::read(e);
      if (!r) return fail(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};
template <class T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Reader<T>::read(v);
    if (!r) return fail(r.error());
    return std::optional<T>(std::move(*r));
  }
};

}  // namespace keldrin::arg


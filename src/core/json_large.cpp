#include "core/json_large.h"

#include <simdjson.h>

namespace keldrin {

// Depth is bounded by the parser's max_json_depth, so the recursion is too.
Json to_json(simdjson::dom::element e) {
  using Type = simdjson::dom::element_type;
  switch (e.type()) {
    case Type::ARRAY: {
      const simdjson::dom::array items = e.get_array().value_unsafe();
      Json out = Json::array();
      for (simdjson::dom::element v : items) out.push_back(to_json(v));
      return out;
    }
    case Type::OBJECT: {
      const simdjson::dom::object fields = e.get_object().value_unsafe();
      Json out = Json::object();
      // A name given twice keeps its last value, as in parse_json.
      for (auto field : fields) out[std::string(field.key)] = to_json(field.value);
      return out;
    }
    case Type::STRING: return std::string(e.get_string().value_unsafe());
    // parse_json keeps integers written without a sign unsigned.
    case Type::INT64: {
      const std::int64_t v = e.get_int64().value_unsafe();
      return v < 0 ? Json(v) : Json(static_cast<std::uint64_t>(v));
    }
    case Type::UINT64: return e.get_uint64().value_unsafe();
    case Type::DOUBLE: return e.get_double().value_unsafe();
    case Type::BOOL: return e.get_bool().value_unsafe();
    case Type::NULL_VALUE: return nullptr;
  }
  return nullptr;
}

std::optional<Json> parse_large_json(std::string_view text) {
  // simdjson refuses all that parse_json refuses and a little more (a byte order mark, integers
  // past 64 bits), so what it refuses goes to parse_json for the last word.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.allocate(std::max<std::size_t>(text.size(), 1), max_json_depth) ||
      parser.parse(simdjson::padded_string(text)).get(root))
    return parse_json(text);
  return to_json(root);
}

}  // namespace keldrin

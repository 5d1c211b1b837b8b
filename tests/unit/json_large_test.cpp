// The quick reader of large JSON texts reads every text as parse_json does: the same values with
// the same kinds of number, and nothing where parse_json reads nothing.
#include "core/json_large.h"

#include <gtest/gtest.h>

#include <string>

namespace keldrin {
namespace {

// The value with the kind of every number spelled out, which equality alone does not tell.
std::string shape(const Json& j) {
  if (j.is_number_unsigned()) return "u:" + j.dump();
  if (j.is_number_integer()) return "i:" + j.dump();
  if (j.is_number_float()) return "f:" + j.dump();
  if (j.is_array()) {
    std::string out = "[";
    for (const auto& e : j) out += shape(e) + ",";
    return out + "]";
  }
  if (j.is_object()) {
    std::string out = "{";
    for (const auto& [k, v] : j.items()) out += k + ":" + shape(v) + ",";
    return out + "}";
  }
  return j.dump();
}

std::string read(std::optional<Json> j) { return j ? shape(*j) : "none"; }

TEST(ParseLargeJson, ReadsAsParseJson) {
  const std::string texts[] = {
      R"( {"b":[1,-2,3.5,1E2,-1e-400,"x",true,false,null,{},[]],"a":18446744073709551615} )",
      R"({"a":1,"a":[2]})",
      "\xEF\xBB\xBF[\"after a byte order mark\"]",
      "[123456789012345678901234567890, -9223372036854775809]",
      R"(["\u0000\ud83d\ude24\"\\\/", "“quoted”"])",
      std::string(256, '[') + std::string(256, ']'),
      std::string(257, '[') + std::string(257, ']'),
      "[1e400]",
      "",
      "[1,]",
      R"(["\ud800"])",
      "[\"a\nb\"]",
      "[\"\xFF\"]",
      "[1] x",
      "{\"a\" 1}",
  };
  for (const auto& t : texts) EXPECT_EQ(read(parse_large_json(t)), read(parse_json(t))) << t.substr(0, 80);
}

}  // namespace
}  // namespace keldrin

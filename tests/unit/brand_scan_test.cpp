// The one-pass brand finder against the whole reader: hand-picked lists, then generated ones whose
// strings hold brackets, quotes of names and ids, with brands nested in brands.
#include "content/brand_scan.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "core/json.h"

using namespace keldrin;

namespace {

// What the whole reader finds: the first object of the list whose last "id" reads as `id`.
std::optional<Json> reference(const std::string& text, const std::string& id) {
  auto doc = parse_json(text);
  if (!doc) return std::nullopt;
  // The list is either the whole document or the value under "data", so both shapes end up in
  // `list`; what isn't an array after that gives nothing.
  Json list = *doc;
  if (list.is_object()) {
    auto it = list.find("data");
    if (it == list.end()) return std::nullopt;
    list = *it;
  }
  if (!list.is_array()) return std::nullopt;
  for (const auto& b : list) {
    if (!b.is_object()) continue;
    auto it = b.find("id");
    if (it == b.end()) continue;
    // An integer is matched by its printed form, so 42 fits "42" while -42 and the float 42.0
    // don't. A string must be equal in full, which leaves out "42 " with its trailing blank.
    if ((it->is_number_integer() && it->dump() == id) || (it->is_string() && *it == id)) return b;
  }
  return std::nullopt;
}

std::optional<Json> scanned(const std::string& text, const std::string& id) {
  // The scan gets a view of the text alone and the size of the whole buffer, so the 64 zero bytes
  // can be read without being part of the text. The span is parsed here, while `padded` is still
  // alive.
  std::string padded = text + std::string(64, '\0');
  auto span = content::scan_for_brand(std::string_view(padded.data(), text.size()), padded.size(), id);
  if (!span) return std::nullopt;
  auto j = parse_json(*span);
  // A span that doesn't parse comes back as a string value, not as nothing; otherwise a badly cut
  // brand would pass for the scan standing aside.
  return j ? std::optional<Json>(*j) : std::optional<Json>(Json("(not JSON: " + std::string(*span) + ")"));
}

}  // namespace

TEST(BrandScan, FindsWhatTheWholeReaderFindsOrStandsAside) {
  struct Case {
    std::string text;
    const char* label;  // the brand found; "" none; "?" stands aside
  };
  const Case cases[] = {
      {R"({"data":[{"id":7,"label":"a"},{"id":42,"label":"me"}]})", "me"},
      {R"([{"id":"42","label":"text"}])", "text"},
      {"  [ {\"id\" :\n 42 , \"label\":\"spaced\"} ]\n", "spaced"},
      {R"([{"id":42,"label":"twice","id":7},{"id":7,"label":"last","id":42}])", "last"},
      {R"([{"n":{"id":42},"label":"nested"},{"id":420},{"id":-42},{"id":42.0},{"id":"42 "}])", ""},
      {R"([{"label":"{\"id\":42}"}])", "?"},  // escapes: stands aside
      {R"([{"label":"[{\"id\":42","id":7}, {"label":"} ] \"id\":42 {","id":42}])", "?"},
      {R"([{"label":"]}],{\"id\":42}","id":7}])", "?"},
      {R"([{"label":"]}],{","id":42}])", "]}],{"},
      {R"({"meta":[{"id":42,"label":"meta"}],"data":[{"id":42,"label":"listed"}],"more":[{"id":42}]})", "listed"},
      {R"({"data":[{"id":42,"label":"first"}],"data":[]})", "?"},
      {R"({"data":{"id":42}})", "?"},
      {R"([[{"id":42}],{"id":42,"label":"element"}])", "element"},
      {R"([{"id":42,"label":"unclosed")", "?"},
      {R"([{"id":42,"label":"x"}] [])", "?"},
      {R"([{"id":42,"label":"x"}] x)", "?"},
      {R"([{"id":42,"label":"x"]})", "?"},
      {std::string(70, '[') + std::string(70, ']'), "?"},
      {std::string("\xEF\xBB\xBF") + R"([{"id":42}])", "?"},
  };
  for (const auto& [text, label] : cases) {
    auto got = scanned(text, "42");
    // Only the scan is asked here, because the whole reader can find a brand in such a text: in
    // the third list with escapes, its second element has the id 42.
    if (std::string(label) == "?") {
      EXPECT_FALSE(got) << text << " -> " << got->dump();
    } else if (*label == 0) {
      EXPECT_FALSE(got) << text;
      EXPECT_FALSE(reference(text, "42")) << text;
    } else {
      ASSERT_TRUE(got) << text;
      EXPECT_EQ((*got)["label"], label) << text;
      EXPECT_EQ(got, reference(text, "42")) << text;
    }
  }
}

TEST(BrandScan, GeneratedListsReadAsTheWholeReaderReadsThem) {
  // The seed is fixed and numbers are drawn by plain remainder, so a failing round comes back on
  // the next run.
  std::mt19937 rng(20261218);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> words = {"id", "{", "}", "[", "]", ",", ":", "42", " ", "Me", "é", "x", "4", "2"};
  // Now and then a word the writer must escape, or a second "data".
  auto text_value = [&] {
    std::string s;
    for (int i = pick(5); i > 0; --i) s += words[static_cast<std::size_t>(pick(static_cast<int>(words.size())))];
    if (pick(60) == 0) s += "\"id\":42";
    if (pick(80) == 0) s += "\"data\"";
    return Json(s);
  };
  std::function<Json(int)> value = [&](int depth) -> Json {
    // Below depth four, cases 5 to 7 nest further: one draw in eight is an array, two are objects.
    // Deeper down only the five plain values are left, which ends the recursion.
    switch (pick(depth > 3 ? 5 : 8)) {
      case 0: return pick(3) == 0 ? Json(42) : Json(pick(100));
      case 1: return text_value();
      case 2: return pick(2) ? Json(true) : Json(nullptr);
      case 3: return Json(pick(2) ? "42" : "7");
      case 4: return Json(42.5);
      case 5: {
        Json a = Json::array();
        for (int i = pick(3); i > 0; --i) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        // A third of the names are "id", at every level, so ids of nested objects compete with the
        // brand's own. A repeated name overwrites the earlier value.
        for (int i = pick(4); i > 0; --i) o[pick(3) == 0 ? "id" : text_value().get<std::string>()] = value(depth + 1);
        return o;
      }
    }
  };
  int found = 0, aside = 0;
  for (int round = 0; round < 3000; ++round) {
    Json list = Json::array();
    for (int i = pick(6); i > 0; --i) {
      Json b = value(1);
      // About half of the objects get an id set on top, 42 in a third of those cases, so that
      // enough lists hold a match.
      if (b.is_object() && pick(2)) b["id"] = pick(3) == 0 ? Json(42) : value(3);
      list.push_back(b);
    }
    const Json doc = pick(2) ? Json{{"data", list}, {"other", value(1)}} : list;
    std::string text = doc.dump(pick(2) ? -1 : 1);
    const auto want = reference(text, "42");
    const auto got = scanned(text, "42");
    // A list without the brand and a scan that stood aside look the same here, so `aside` counts
    // both.
    if (!got) {
      ++aside;
      // Standing aside is always allowed; it must be the rule wherever escapes could hide a name.
      continue;
    }
    ++found;
    // With a span in hand there is no leeway: it must be the reader's first match, and it fails
    // too if the reader found none.
    EXPECT_EQ(got, want) << text;
  }
  // The generator must reach both outcomes, or the comparison says nothing.
  EXPECT_GT(found, 300) << aside;
  EXPECT_GT(aside, 300) << found;
}

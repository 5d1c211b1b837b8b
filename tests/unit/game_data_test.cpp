// An event's data read once into the fields the game uses must read as the parsed value does.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "game/log.h"

namespace keldrin {
namespace {

// What the game read from the parsed value before the data was kept as fields.
struct Want {
  // The defaults are what unreadable text and a JSON `null` must read as: null, not an object,
  // numbers 0 and flags false.
  bool null = true, object = false;
  std::int64_t minutes = 0, days = 0;
  bool catchup = false, new_version = false, history = false, skipped_ahead = false, on_time = false, weekly = false;
  std::string to;
  bool has_to = false, has_split = false;
  game::EvData::Split split;
};

// Works out the expected fields from a full parse of the same text. Keep it free of `EvData`'s own
// reading, or the test would compare that code with itself.
Want from_value(std::string_view text) {
  Want w;
  auto j = parse_json(text);
  if (!j || j->is_null()) return w;
  w.null = false;
  w.object = j->is_object();
  // These lookups also run on values that are not objects, such as `[1]`; the `find` calls below
  // come after the object check.
  w.minutes = game::int_or0(*j, "minutes");
  w.days = game::int_or0(*j, "days");
  w.catchup = game::true_of(*j, "catchup");
  w.new_version = game::true_of(*j, "new_version");
  w.history = game::true_of(*j, "history");
  w.skipped_ahead = game::true_of(*j, "skipped_ahead");
  w.on_time = game::true_of(*j, "on_time");
  if (!w.object) return w;
  if (auto p = j->find("period"); p != j->end() && p->is_string()) w.weekly = *p == "week";
  if (auto t = j->find("to"); t != j->end() && t->is_string()) w.to = *t, w.has_to = true;
  if (auto s = j->find("by_day"); s != j->end() && s->is_object()) {
    // Set even for an empty `by_day`, so `{}` must give a split with no days rather than none at
    // all.
    w.has_split = true;
    // A key that is no date, such as `x`, is dropped, but a date with an unusable value stays with
    // 0 minutes, as 2026-10-27 does with 1.5.
    for (const auto& [k, v] : s->items())
      if (auto d = local::parse_key(k)) {
        std::int64_t m = 0;
        // Unsigned comes first because an unsigned number also counts as an integer. One past the
        // signed maximum, 9223372036854775808, does not fit the signed type, so it is taken as 0.
        if (v.is_number_unsigned())
          m = v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                  ? 0
                  : v.get<std::int64_t>();
        else if (v.is_number_integer())
          m = v.get<std::int64_t>();
        w.split.emplace_back(*d, m);
      }
  }
  return w;
}

TEST(GameData, FieldsReadAsTheParsedValue) {
  // 300 arrays inside each other, valid JSON. The string must outlive `texts`, which keeps only
  // its pointer.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const char* texts[] = {
      // the usual flat texts
      R"({})", R"({"minutes":30,"preset":"Deep work"})", R"({"new_version":true,"file":"x.als"})",
      R"({"file":"b.wav","history":false})", R"({"from":"Idea","to":"Mixdown"})", R"({"period":"week"})",
      R"({"on_time":true,"days":61,"skipped_ahead":true,"catchup":true})", R"({"to":null,"minutes":-5})",
      // a member given twice counts with its last value, whatever the types
      R"({"minutes":5,"minutes":"7"})", R"({"minutes":"7","minutes":8})", R"({"history":true,"history":1})",
      R"({"to":"Master","to":3})", R"({"by_day":{"2026-10-24":10},"by_day":2})",
      // numbers: fractions, exponents, beyond 64 bits, leading zeros, negative zero
      R"({"minutes":12.5})", R"({"minutes":1e2})", R"({"minutes":9223372036854775807})",
      R"({"minutes":9223372036854775808})", R"({"minutes":-9223372036854775808})",
      R"({"minutes":123456789012345678901234})", R"({"minutes":012})", R"({"minutes":-0})", R"({"minutes":-})",
      // spaces, escapes, text beyond ASCII
      R"( { "minutes" : 30 } )", R"({"min\u0075tes":4})", R"({"to":"Rel\u0065ased"})", R"({"to":"Vorab\u00fc"})",
      "{\"to\":\"Vorab\xc3\xbc\"}", "{\"to\":\"bad \xff\"}", "{\"to\":\"tab\there\"}",
      // nested values and the split over midnight
      R"({"by_day":{"2026-10-24":10,"2026-10-25":20},"minutes":30})", R"({"by_day":{}})",
      R"({"by_day":{"2026-10-24":10,"2026-10-24":3,"2026-3-2":5,"x":1,"2026-10-26":{"a":1},"2026-10-27":1.5}})",
      R"({"by_day":[1,2]})", R"({"minutes":{"minutes":3},"history":[true]})",
      // not objects, not JSON
      "[1]", "5", "\"text\"", "true", "null", "", "not json", "{\"minutes\":3", "{\"minutes\":3}x", "{,}",
      R"({"a":1,})", deep.c_str(),
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    game::Names names;
    const auto d = game::EvData::parse(text, names);
    const Want w = from_value(text);
    EXPECT_EQ(d.is_null(), w.null);
    EXPECT_EQ(d.is_object(), w.object);
    EXPECT_EQ(d.minutes(), w.minutes);
    EXPECT_EQ(d.days(), w.days);
    EXPECT_EQ(d.catchup(), w.catchup);
    EXPECT_EQ(d.new_version(), w.new_version);
    EXPECT_EQ(d.history(), w.history);
    EXPECT_EQ(d.skipped_ahead(), w.skipped_ahead);
    EXPECT_EQ(d.on_time(), w.on_time);
    EXPECT_EQ(d.weekly(), w.weekly);
    // None of the texts has an empty string for `to`, so an empty name can stand for a missing one
    // here.
    EXPECT_EQ(!d.to().empty(), w.has_to);
    EXPECT_EQ(std::string(d.to().view()), w.to);
    ASSERT_EQ(d.by_day() != nullptr, w.has_split);
    if (d.by_day()) {
      // Both lists are sorted copies, since the order of the days is not part of the comparison.
      auto got = *d.by_day(), want = w.split;
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
    }
  }
}

TEST(GameData, AMarkComesOffAsItWasPut) {
  game::Names names;
  // An object without the mark, one whose own data already says `catchup`, a value that is no
  // object, and text that cannot be read.
  for (const char* text : {R"({"to":"Mix"})", R"({"catchup":true})", "[1]", "nope"}) {
    SCOPED_TRACE(text);
    auto d = game::EvData::parse(text, names);
    const auto before = d;
    d.set_mark(true);
    EXPECT_TRUE(d.catchup());
    EXPECT_TRUE(d.is_object());
    EXPECT_FALSE(d.is_null());
    // Taking the mark off must bring back what was read: `catchup` stays true where the data had
    // it, and `nope` is null again.
    d.set_mark(false);
    EXPECT_EQ(d, before);
    EXPECT_EQ(d.is_null(), before.is_null());
  }
}

}  // namespace
}  // namespace keldrin

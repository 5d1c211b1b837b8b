/*
 * Checks how points are configured and counted. The point table merges the stored "xp" setting
 * over built-in defaults, and the event and habit functions turn a JSON record into a number,
 * staying inside the 64-bit range. The game_set_xp command writes the same setting that the table
 * reads, so its tests look at the stored text and then read it back through xp_values. The last
 * test does this across processes: it sends the command to a web host, stops it and opens the
 * database file directly.
 */
#include "activity/points.h"

#include <gtest/gtest.h>

#include <limits>

#include "command_fixture.h"
#include "library_fixture.h"
#include "web_process.h"

namespace keldrin {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

class PointTableTest : public LibraryTest {};

// Overrides apply key by key. Numbers are rounded, 62.5 to 63, negatives become 0, and values past
// the range become kMax. A value of another type, a key in different case or a row that isn't a
// JSON object leaves the defaults alone.
TEST_F(PointTableTest, StoredOverridesOverDefaults) {
  struct {
    const char* stored;                                         // nullptr: no row
    std::vector<std::pair<const char*, std::int64_t>> changed;  // every other key keeps its default
  } cases[] = {
      {nullptr, {}},
      {R"({"stage":62.5})", {{"stage", 63}}},
      {R"({"stage":-62.5})", {{"stage", 0}}},
      {R"({"stage":"70"})", {}},
      {R"({"Stage":10,"foo":3,"minute":null,"note":true})", {}},
      {R"([1,2])", {}},
      {"not json", {}},
      {R"({"minute":18446744073709551615})", {{"minute", kMax}}},
      {R"({"minute":1e300,"bounce":-1e300,"task":7,"note":0})",
       {{"minute", kMax}, {"bounce", 0}, {"task", 7}, {"note", 0}}},
      {R"({"revive":-9223372036854775808,"achievement":9223372036854775807})",
       {{"revive", 0}, {"achievement", kMax}}},
  };
  for (const auto& c : cases) {
    // Case one needs the row to be absent, and the others insert theirs anew.
    exec("DELETE FROM settings WHERE key='xp'");
    // This inner guard is gone before the next one locks the connection.
    if (c.stored) {
      auto conn = lib->conn.lock();
      ASSERT_TRUE(conn->execute("INSERT INTO settings(key, value) VALUES('xp', ?1)", std::string(c.stored)));
    }
    auto conn = lib->conn.lock();
    game::Xp xp = game::xp_values(*conn);
    // Walks the whole table and not just the changed keys, so an override that spills into another
    // key is caught.
    for (const auto& row : game::xp_table()) {
      std::int64_t want = row.points;
      for (const auto& [k, v] : c.changed)
        if (row.key == k) want = v;
      EXPECT_EQ(xp.get(row.key), want) << (c.stored ? c.stored : "no row") << " " << row.key;
    }
    // Unknown names read as 0, even in the case where the stored object has "Stage" and "foo".
    EXPECT_EQ(xp.get("Stage"), 0);
    EXPECT_EQ(xp.get("foo"), 0);
  }
}

// Minutes must be an integer that fits 64 bits, otherwise the session earns 0. Saved time is
// minutes × minute × save_pct / 100: with the custom table 7 × 3 × 33 = 693, which gives 6. Flags
// count as the boolean true, so a "catchup" of "true" changes nothing, while the real one cancels
// the points of any type tried here. A period has to be exactly "week" to earn 150.
TEST(EventPoints, PointsByTypeAndData) {
  game::Xp xp;  // the defaults
  game::Xp custom;
  custom.set("minute", 3);
  custom.set("save_pct", 33);
  struct {
    const game::Xp* table;
    const char* type;
    Json data;
    std::int64_t points;
  } cases[] = {
      {&xp, "session_ended", Json{{"minutes", 25}}, 25},
      {&custom, "session_ended", Json{{"minutes", 25}}, 75},
      {&xp, "session_ended", Json{{"minutes", 12.5}}, 0},
      {&xp, "session_ended", Json{{"minutes", "12"}}, 0},
      {&xp, "session_ended", Json{{"minutes", 18446744073709551615ULL}}, 0},
      {&xp, "session_ended", Json{{"minutes", -4}}, -4},
      {&xp, "session_ended", Json::array(), 0},
      {&xp, "save_time", Json{{"minutes", 7}}, 3},
      {&custom, "save_time", Json{{"minutes", 7}}, 6},
      {&xp, "save_time", Json{{"minutes", -7}}, -3},  // truncates toward zero
      {&xp, "stage_advanced", Json{{"to", "Mixdown"}}, 50},
      {&xp, "stage_advanced", Json{{"to", "mASTER"}}, 200},
      {&xp, "stage_advanced", Json{{"to", "Master Bus"}}, 50},
      {&xp, "stage_advanced", Json::object(), 50},
      {&xp, "song_finished", Json::object(), 500},
      {&xp, "task_done", Json::object(), 0},
      {&xp, "note_cleared", Json::object(), 10},
      {&xp, "song_revived", Json::object(), 75},
      {&xp, "bounce_added", Json{{"history", true}}, 0},
      {&xp, "bounce_added", Json{{"history", false}}, 25},
      {&xp, "bounce_added", Json::object(), 25},
      {&xp, "quest_completed", Json{{"period", "week"}}, 150},
      {&xp, "quest_completed", Json{{"period", "Week"}}, 50},
      {&xp, "quest_completed", Json{{"period", "day"}}, 50},
      {&xp, "achievement_unlocked", Json::object(), 100},
      {&xp, "achievement_unlocked", Json{{"catchup", true}}, 0},
      {&xp, "song_finished", Json{{"catchup", "true"}}, 500},
      {&xp, "session_ended", Json{{"minutes", 25}, {"catchup", true}}, 0},
      {&xp, "set_saved", Json::object(), 0},
      {&xp, "speedrun_pb", Json::object(), 0},
      {&xp, "something_new", Json{{"minutes", 5}}, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(game::event_xp(*c.table, c.type, c.data, "Master"), c.points) << c.type << " " << c.data.dump();
  // The master name is the ladder's own, compared without regard to case.
  EXPECT_EQ(game::event_xp(xp, "stage_advanced", Json{{"to", "FINAL MIX"}}, "Final Mix"), 200);
  EXPECT_EQ(game::event_xp(xp, "stage_advanced", Json{{"to", "Master"}}, "Final Mix"), 50);
}

// Results stick at the limits instead of wrapping: -2 × kMax lies below the range and gives kMin.
TEST(EventPoints, HugeTablesSaturateInsteadOfOverflowing) {
  game::Xp huge;
  for (const auto& row : game::xp_table()) huge.set(row.key, kMax);
  struct {
    const char* type;
    std::int64_t minutes;
    std::int64_t points;
  } cases[] = {
      {"session_ended", kMax, kMax}, {"session_ended", -2, kMin},
      {"session_ended", 0, 0},       {"save_time", kMax, kMax},
      {"save_time", kMin, kMin},     {"save_time", 1, kMax},  // kMax × kMax / 100 is still past the range
      {"stage_advanced", 0, kMax},
  };
  for (const auto& c : cases)
    EXPECT_EQ(game::event_xp(huge, c.type, Json{{"minutes", c.minutes}}, "Master"), c.points)
        << c.type << " " << c.minutes;

  game::Xp small;
  small.set("minute", 1);
  small.set("save_pct", kMax);
  // 3 × kMax / 100 fits once the division is done on the full product.
  EXPECT_EQ(game::event_xp(small, "save_time", Json{{"minutes", 3}}, "Master"),
            static_cast<std::int64_t>(static_cast<__int128>(3) * kMax / 100));
}

// Two reels below zero give -20, so a reel is worth 10, and the first case is 3 × 10 + 25 for
// finishing. Reels must be an integer and the other habits a real boolean: 2.0, "3", "true" and 1
// all earn 0. A day that isn't an object earns 0 too.
TEST(HabitPoints, PointsOfOneDay) {
  struct {
    Json day;
    std::int64_t points;
  } cases[] = {
      {Json{{"reels", 3}, {"finishing", true}, {"comments", false}}, 55},
      {Json{{"reels", "3"}}, 0},
      {Json{{"reels", 2.0}}, 0},
      {Json{{"finishing", "true"}, {"comments", 1}}, 0},
      {Json{{"comments", true}, {"finished", true}, {"released", true}, {"youtube", true}}, 245},
      {Json{{"reels", kMax}, {"youtube", true}}, kMax},
      {Json{{"reels", -2}}, -20},
      {Json::array({1}), 0},
      {Json("reels"), 0},
      {Json::object(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(game::habit_xp(c.day), c.points) << c.day.dump();
}

class GameSetXp : public keldrin::testing::CommandTest {
 protected:
  std::string stored() {
    auto c = lib->conn.lock();
    auto r = c->query_text("SELECT value FROM settings WHERE key='xp'");
    return r && *r ? **r : "<none>";
  }
};

// Each call replaces the stored object as a whole: the second case no longer has the bounce and
// minute of the first. Unknown keys and values that aren't numbers are dropped without an error,
// and numbers are rounded and clamped as on reading, 62.5 to 63 and -3 to 0.
TEST_F(GameSetXp, StoresOnlyTableKeysAsNonNegativeIntegers) {
  struct {
    Json values;
    const char* stored;
  } cases[] = {
      {Json{{"minute", 2.4}, {"stage", "x"}, {"foo", 3}, {"bounce", -3}}, R"({"bounce":0,"minute":2})"},
      {Json{{"stage", 62.5}, {"master", -62.5}, {"Task", 1}, {"note", nullptr}, {"task", true}},
       R"({"master":0,"stage":63})"},
      {Json{{"minute", 18446744073709551615ULL}, {"save_pct", 1e300}, {"revive", -1e300}},
       R"({"minute":9223372036854775807,"revive":0,"save_pct":9223372036854775807})"},
      {Json::object(), "{}"},
  };
  std::size_t emitted = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(ok("game_set_xp", Json{{"values", c.values}}), nullptr);
    EXPECT_EQ(stored(), c.stored) << c.values.dump();
    auto ev = app.events();
    // Each call adds exactly one event, even the one that stores an empty object.
    ASSERT_EQ(ev.size(), ++emitted);
    EXPECT_EQ(ev.back().event, "game-changed");
    EXPECT_EQ(ev.back().payload, Json::object());
  }
  // What was stored is what the point table reads back.
  ok("game_set_xp", Json{{"values", Json{{"note", 12.5}}}});
  auto c = lib->conn.lock();
  EXPECT_EQ(game::xp_values(*c).get("note"), 13);
  // The call above stored just a note, so minute is back at its default of 1.
  EXPECT_EQ(game::xp_values(*c).get("minute"), 1);
}

// A wrong type or a missing argument is refused before anything is written or announced.
TEST_F(GameSetXp, ValuesMustBeAnObject) {
  for (const Json& bad : {Json::array({1}), Json("x"), Json(3)}) {
    EXPECT_FALSE(error("game_set_xp", Json{{"values", bad}}).empty()) << bad.dump();
  }
  EXPECT_FALSE(error("game_set_xp").empty());
  EXPECT_EQ(stored(), "<none>");
  EXPECT_TRUE(app.events().empty());
}

TEST(GameSetXpWeb, ThroughTheWebHost) {
  // Home outlives the block below, so the database is still there after the server has gone.
  TempDir home;
  {
    keldrin::testing::WebProcess web(home);
    ASSERT_NE(web.port(), 0) << web.stderr_text();
    auto [status, answer] = web.ipc(
        "game_set_xp", Json{{"values", Json{{"minute", 2.4}, {"stage", "x"}, {"foo", 3}, {"bounce", -3}}}});
    EXPECT_EQ(status, 200) << answer.dump();
    EXPECT_EQ(answer, nullptr);
    // The host has to exit with 0 before its database file is opened here.
    EXPECT_EQ(web.stop(), 0);
  }
  auto conn = db::Connection::open(home.path() / "data" / "com.varnel.keldrin" / "library.db");
  ASSERT_TRUE(conn) << conn.error();
  auto rows = conn->query_int("SELECT COUNT(*) FROM settings WHERE key='xp'");
  ASSERT_TRUE(rows);
  // The outer star unwraps the Result and the inner one the optional value of the first row.
  EXPECT_EQ(**rows, 1);
  auto value = conn->query_text("SELECT value FROM settings WHERE key='xp'");
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(**value, R"({"bounce":0,"minute":2})");
  auto xp = game::xp_values(*conn);
  EXPECT_EQ(xp.get("minute"), 2);
  EXPECT_EQ(xp.get("bounce"), 0);
  // The "x" sent for stage was dropped on storing, so the default of 50 applies.
  EXPECT_EQ(xp.get("stage"), 50);
}

}  // namespace
}  // namespace keldrin

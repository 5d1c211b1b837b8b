/*
 * Drives the recording of Live time with scripted instants instead of a clock and reads the
 * resulting tables back through SQL. Lower tests call livetime::watch and livetime::step directly
 * and hand each returned row back in as the open one. Higher tests go through livetime::tick,
 * where a Tracker carries both open rows and the tick count from one call to the next. The open
 * row in memory can be ahead of the stored one, so several tests check both. The last tests follow
 * the recorded rows into the save-time sessions and the live_today answer.
 */
#include "sessions/livetime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "core/local_time.h"
#include "sessions/savetime.h"
#include "shell/commands.h"
#include "test_app.h"
#include "test_util.h"

using namespace keldrin;
using livetime::LiveRow;
using livetime::WatchRow;

namespace {

constexpr std::int64_t T0 = 1'700'000'000'000;
// Stands for an unknown idle time. Every ordered comparison with NaN is false, so a test of idle
// against the limit comes out as not active.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

using Row = std::tuple<std::int64_t, std::int64_t, std::optional<std::int64_t>>;  // start, end, song

// Each test gets a new library in its own temporary directory, but livetime::LIVE is global and
// outlives the fixture. It is therefore cleared on both sides of a test, or an active last tick
// would leak into the next one.
class LiveTime : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = Library::open(dir.path());
    ASSERT_TRUE(l) << l.error();
    lib = *l;
    livetime::LIVE = false;
  }
  void TearDown() override { livetime::LIVE = false; }
  // Reads a table in insertion order. live_watch has no song column, so its rows get an empty song
  // and both tables compare as the same Row type. The connection lock is held until the return.
  std::vector<Row> rows(const char* table = "live_time") {
    auto c = lib->conn.lock();
    bool with_song = std::string_view(table) == "live_time";
    auto st = c->prepare(fmt::format("SELECT started_at, ended_at{} FROM {} ORDER BY id",
                                     with_song ? ", song_id" : "", table));
    EXPECT_TRUE(st);
    std::vector<Row> out;
    // A failed prepare has already been reported above, and the check of st then gives an empty
    // result instead of a dereference of an error.
    while (st && *st->step())
      out.emplace_back(st->int64(0), st->int64(1), with_song ? st->opt_int64(2) : std::nullopt);
    return out;
  }
  void sql(const std::string& text) {
    auto c = lib->conn.lock();
    ASSERT_TRUE(c->exec(text)) << text;
  }
  TempDir dir;
  std::shared_ptr<Library> lib;
};

TEST_F(LiveTime, WatchRowsJoinTicksAtMost40SecondsApart) {
  std::optional<WatchRow> open;
  // The gaps are 40'000, 40'001, 1 and 40'001 ms. Only the first and third are within the limit,
  // which leaves three rows, the last of zero length because no tick follows it.
  for (std::int64_t now : {T0, T0 + 40'000, T0 + 80'001, T0 + 80'002, T0 + 80'002 + 40'001}) {
    // The lock is a temporary that lasts to the end of this statement, so it is free again before
    // rows() takes it.
    auto next = livetime::watch(*lib->conn.lock(), open, now);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->last, now);
    open = *next;
  }
  EXPECT_EQ(rows("live_watch"), (std::vector<Row>{{T0, T0 + 40'000, std::nullopt},
                                                  {T0 + 80'001, T0 + 80'002, std::nullopt},
                                                  {T0 + 120'003, T0 + 120'003, std::nullopt}}));
  // The next tick comes 79'997 ms after the last one, so it has to write, and the missing table
  // must come back as an error result.
  sql("DROP TABLE live_watch");
  EXPECT_FALSE(livetime::watch(*lib->conn.lock(), open, T0 + 200'000));
}

// Extending the open row writes only when its stored end trails by five minutes: an idle program
// leaves its database alone, as another connection sees it.
TEST_F(LiveTime, AnIdleProgramWritesOnlyEveryFiveMinutes) {
  auto other = db::Connection::open(dir.path() / "library.db");
  ASSERT_TRUE(other) << other.error();
  // SQLite changes data_version on a connection only when a different connection has committed, so
  // reading it through this second connection reveals each write made by the library's own.
  auto version = [&] { return other->query_int("PRAGMA data_version")->value_or(-1); };
  keldrin::testing::TestApp app;
  livetime::Tracker t;
  // Reports an unchanged day and writes nothing, so any commit seen below comes from the tick's
  // own rows.
  auto no_rebuild = [](db::Connection&, const std::filesystem::path&) -> Result<bool> { return false; };
  std::vector<std::int64_t> written_at;
  std::int64_t seen = version();
  for (std::int64_t n = 0; n <= 130; ++n) {  // 650 s of ticks
    livetime::Reading r{true, false, std::nullopt, 600.0, T0 + n * 5'000};
    livetime::tick(app, *lib, t, r, no_rebuild);
    // The comma keeps both the push and the update of seen under the if, so one commit is recorded
    // once.
    if (std::int64_t v = version(); v != seen) written_at.push_back(n * 5'000), seen = v;
  }
  // Tick 0 inserts the row. At 300 s the stored end trails by exactly five minutes and is written,
  // and the same happens at 600 s.
  EXPECT_EQ(written_at, (std::vector<std::int64_t>{0, 300'000, 600'000}));
  EXPECT_EQ(rows("live_watch"), (std::vector<Row>{{T0, T0 + 600'000, std::nullopt}}));
  ASSERT_TRUE(t.watch);
  // The tracker is 50 s ahead of the stored end here. That difference is what has to be saved when
  // the row closes.
  EXPECT_EQ(t.watch->last, T0 + 650'000);

  // A gap ends the row at its latest tick before the next one starts.
  livetime::tick(app, *lib, t, {true, false, std::nullopt, 600.0, T0 + 700'000}, no_rebuild);
  // The 50 s gap is over the 40 s limit. Closing the old row stores the 650'000 that until now was
  // only in memory.
  EXPECT_EQ(rows("live_watch"), (std::vector<Row>{{T0, T0 + 650'000, std::nullopt},
                                                  {T0 + 700'000, T0 + 700'000, std::nullopt}}));
}

// One tick of a script: when, whether Live is running in front, the song it shows, idle seconds.
struct Tick {
  std::int64_t now;
  bool front;
  std::optional<std::int64_t> song;
  double idle;
};

TEST_F(LiveTime, StepsFollowTheScriptedTicks) {
  struct Case {
    std::string name;
    std::vector<Tick> ticks;
    std::vector<Row> rows;
    bool open;  // a row is still being extended
  };
  // The user's last input was at T0, Live in front throughout: a tick every 5 s until idle reaches the limit.
  std::vector<Tick> walk_away;
  // Idle is in seconds and the instants are in milliseconds. The last of the 25 ticks has idle
  // 120, which no longer counts as active and triggers the cut.
  for (std::int64_t t = 0; t <= 120'000; t += 5'000) walk_away.push_back({T0 + t, true, 1, t / 1000.0});

  // A new row starts before its first tick by the idle time, but by no more than 5 s: idle 10
  // gives T0 - 5'000, idle 2 gives T0 - 2'000. When idleness ends a row, the end is limited to the
  // last input plus 30 s. A tick at T0 + 200'000 with idle 200 puts the input at T0 and the limit
  // at T0 + 30'000, so an end of T0 + 10'000 stays as it is.
  const std::vector<Case> cases = {
      {"input 10 s ago: the row starts one tick back and each tick moves its end",
       {{T0, true, 1, 10}, {T0 + 5'000, true, 1, 0.5}, {T0 + 10'000, true, 1, 3}},
       {{T0 - 5'000, T0 + 10'000, 1}},
       true},
      {"input 2 s ago: the row starts 2 s back", {{T0, true, 1, 2}}, {{T0 - 2'000, T0, 1}}, true},
      {"another song starts a row, the old one keeps its end",
       {{T0, true, 1, 1}, {T0 + 5'000, true, 2, 1}, {T0 + 10'000, true, std::nullopt, 0}},
       {{T0 - 1'000, T0, 1}, {T0 + 4'000, T0 + 5'000, 2}, {T0 + 10'000, T0 + 10'000, std::nullopt}},
       true},
      {"ticks 20 s apart extend the row, 20.001 s apart start a new one",
       {{T0, true, 1, 0}, {T0 + 20'000, true, 1, 0}, {T0 + 40'001, true, 1, 0}},
       {{T0, T0 + 20'000, 1}, {T0 + 40'001, T0 + 40'001, 1}},
       true},
      {"the user walks away: the row is cut back to half a minute after the last input",
       walk_away,
       {{T0, T0 + 30'000, 1}},
       false},
      {"a row whose latest tick is before that keeps its end",
       {{T0 + 10'000, true, 1, 10}, {T0 + 200'000, true, 1, 200}},
       {{T0 + 5'000, T0 + 10'000, 1}},
       false},
      {"a row started after that is deleted",
       {{T0 + 60'000, true, 1, 60}, {T0 + 65'000, true, 1, 65}, {T0 + 120'000, true, 1, 120}},
       {},
       false},
      {"a row of zero length is deleted", {{T0, true, 1, 0}, {T0 + 5'000, true, 1, 130}}, {}, false},
      {"Live goes to the background while the user works on: nothing is cut",
       {{T0, true, 1, 0}, {T0 + 5'000, true, 1, 0}, {T0 + 10'000, false, 1, 1}},
       {{T0, T0 + 5'000, 1}},
       false},
      {"unknown idle counts no Live time and cuts nothing",
       {{T0, true, 1, 0}, {T0 + 5'000, true, 1, 0}, {T0 + 10'000, true, 1, NaN}, {T0 + 15'000, true, 1, NaN}},
       {{T0, T0 + 5'000, 1}},
       false},
      {"Live not in front: nothing", {{T0, false, 1, 0}, {T0 + 5'000, false, std::nullopt, 0}}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM live_time");
    std::optional<LiveRow> open;
    for (const auto& t : c.ticks) {
      // The limit itself is already inactive, and so is NaN. The idle value is still passed to
      // step, which needs it to work out where to cut.
      bool active = t.front && t.idle < livetime::idle_limit;
      auto next = livetime::step(*lib->conn.lock(), open, t.now, active, t.song, t.idle);
      ASSERT_TRUE(next) << next.error();
      open = *next;
    }
    // Rows are compared while some are still open, so step has to store the new end on every
    // active tick. This differs from watch, which lets the stored end trail.
    EXPECT_EQ(rows(), c.rows);
    EXPECT_EQ(open.has_value(), c.open);
  }
}

TEST_F(LiveTime, ADatabaseErrorKeepsTheOpenRowAndIsReported) {
  keldrin::testing::TestApp app;
  livetime::Tracker t;
  auto none = [](db::Connection&, const std::filesystem::path&) -> Result<bool> { return false; };
  livetime::tick(app, *lib, t, {true, true, 3, 1.0, T0}, none);
  ASSERT_TRUE(t.live);
  const LiveRow before = *t.live;
  // Only statements on live_time fail from here on; the other tables keep working.
  sql("ALTER TABLE live_time RENAME TO gone");
  ::testing::internal::CaptureStderr();
  // The change from song 3 to song 4 calls for a new row. The tracker may take it over only once
  // the database has, so the old row must still be the open one afterwards.
  livetime::tick(app, *lib, t, {true, true, 4, 1.0, T0 + 5'000}, none);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The prefix matters beyond this test: the test of the running program searches its stderr for
  // it to show that no such error occurred.
  EXPECT_EQ(err, "live time: no such table: live_time\n");
  ASSERT_TRUE(t.live);
  EXPECT_EQ(t.live->id, before.id);
  EXPECT_EQ(t.live->last, before.last);
  EXPECT_EQ(t.live->song, before.song);
  EXPECT_TRUE(livetime::LIVE);  // the tick itself was active
}

TEST_F(LiveTime, TodayIsRebuiltOnTheFirstAndEvery36thTickAndWhenLiveTimeStops) {
  keldrin::testing::TestApp app;
  livetime::Tracker t;
  std::vector<std::uint64_t> rebuilt_at;
  int calls = 0;
  // The rebuild changes the day on every other call, and fails once.
  auto rebuild = [&](db::Connection& c, const std::filesystem::path& events) -> Result<bool> {
    EXPECT_TRUE(c.raw());
    EXPECT_EQ(events, lib->events_path);
    ++calls;
    if (calls == 3) return fail("broken");
    // The five calls give false, true, an error, true and false, in that order.
    return calls % 2 == 0;
  };
  // Activity ends at ticks 10 and 53. The last stretch is still running when the loop ends, so it
  // adds no stop.
  auto active_at = [](std::uint64_t n) { return n < 10 || (n >= 50 && n <= 52) || (n >= 60 && n < 80); };
  for (std::uint64_t n = 0; n < 80; ++n) {
    bool active = active_at(n);
    livetime::Reading r{true, active, std::nullopt, 1.0, T0 + static_cast<std::int64_t>(n) * 5'000};
    // A true return means that a rebuild was run, not that it worked: tick 36 is listed although
    // its call fails.
    if (livetime::tick(app, *lib, t, r, rebuild)) rebuilt_at.push_back(n);
    EXPECT_EQ(livetime::LIVE.load(), active) << n;
  }
  // 0, 36, 72 by the count; 10 and 53 where Live time stopped; 80 would be the next stop.
  EXPECT_EQ(rebuilt_at, (std::vector<std::uint64_t>{0, 10, 36, 53, 72}));
  int changed = 0;
  for (auto& e : app.events()) changed += e.event == "game-changed" && e.payload == Json::object();
  EXPECT_EQ(changed, 2);  // calls 2 and 4 changed the day; call 3 failed silently
  EXPECT_EQ(t.ticks, 80u);
  // Every tick was watched: one row, since the ticks were 5 s apart.
  EXPECT_EQ(rows("live_watch"), (std::vector<Row>{{T0, T0 + 60 * 5'000, std::nullopt}}));
  // Memory holds 395 s against the stored 300 s, because the next write is not due before 600 s.
  EXPECT_EQ(t.watch->last, T0 + 79 * 5'000);
}

TEST_F(LiveTime, PeriodsNobodyCouldWatchLeaveTheSaveItsTime) {
  keldrin::testing::TestApp app;
  auto none = [](db::Connection&, const std::filesystem::path&) -> Result<bool> { return false; };
  const local::Date day = local::Date(date::year(2026) / 12 / 1);
  const std::int64_t noon = local::to_instant(day, 12 * 3'600'000LL).ms;
  sql("INSERT INTO songs(id, name, folder, group_key, created_at) VALUES(1, 'Song', '', 'song', 0)");
  // Saved at 12:21; the program ran from 12:00 to 12:25 the whole time.
  sql(fmt::format("INSERT INTO events(id, type, at, song_id) VALUES('save:1', 'set_saved', {}, 1)",
                  noon + 21 * 60'000));
  struct Case {
    bool trusted;
    std::int64_t minutes;  // -1: no row
  };
  // Both rounds have the same save and no Live time, and differ only in whether Live could be
  // seen. Unseen periods leave no watch rows and the save keeps its 20 minutes; watched periods
  // without Live give it none.
  for (auto c : {Case{false, 20}, Case{true, -1}}) {
    SCOPED_TRACE(c.trusted ? "Live can be seen" : "no display");
    sql("DELETE FROM live_watch; DELETE FROM sessions; DELETE FROM events WHERE type='save_time'");
    // A new tracker is needed in each round, since an old one would go on extending a watch row
    // that was just deleted.
    livetime::Tracker t;
    for (std::int64_t at = noon; at <= noon + 25 * 60'000; at += 5'000)
      livetime::tick(app, *lib, t, {false, false, std::nullopt, 1.0, at, c.trusted}, none);
    EXPECT_EQ(rows("live_watch").empty(), !c.trusted);
    // Taken only after rows() has returned, because rows() locks the same connection itself.
    auto c2 = lib->conn.lock();
    ASSERT_TRUE(savetime::rebuild_day(*c2, lib->events_path, day));
    auto ms = c2->query_int("SELECT active_ms FROM sessions WHERE id='saves:2026-12-01:1'");
    ASSERT_TRUE(ms);
    // A missing session becomes -60'000 / 60'000 = -1, the mark for no row in the cases above.
    EXPECT_EQ(ms->value_or(-60'000) / 60'000, c.minutes);
  }
}

TEST_F(LiveTime, TodayCountsOnlyTheTimeSinceLocalMidnight) {
  keldrin::testing::TestApp app{shell::commands()};
  app.manage(lib);
  const std::int64_t midnight = local::day_bounds(local::today()).start;
  // Comparing the dumped text also fixes the number forms: idleLimit has a decimal point and secs
  // is a whole number.
  auto answer = [&] {
    auto a = app.send("live_today").get();
    EXPECT_TRUE(a);
    return a ? dump(*a) : std::string();
  };
  EXPECT_EQ(answer(), R"({"idleLimit":120.0,"live":false,"secs":0})");
  sql(fmt::format(R"(INSERT INTO live_time(song_id, started_at, ended_at) VALUES
        (1, {0} - 60000, {0} + 90999), (NULL, {0} + 100000, {0} + 110000),
        (2, {0} - 90000, {0} - 30000), (2, {0} - 5000, {0});
      INSERT INTO live_watch(started_at, ended_at) VALUES ({0}, {0} + 500000);)",
                  midnight));
  // With the flag set, live turns true. The seconds come from the rows: 90'999 ms of the first lie
  // after midnight and the row without a song adds 10'000, so 100'999 ms are reported as 100. Rows
  // that end at or before midnight add nothing, and neither does live_watch.
  livetime::LIVE = true;
  EXPECT_EQ(answer(), R"({"idleLimit":120.0,"live":true,"secs":100})");
  sql("DROP TABLE live_time");
  auto failed = app.call("live_today");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no such table: live_time");
}

}  // namespace

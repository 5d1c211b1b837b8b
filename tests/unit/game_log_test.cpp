// The loaded log with its catch-up marks, the streak, and the reload that reads only new rows.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <tuple>

#include "game/log.h"
#include "game/streak.h"
#include "library_fixture.h"
#include "zone_scope.h"

namespace keldrin {
namespace {

using testing::ZoneScope;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kT = 1'700'000'000'000;

class GameLogTest : public LibraryTest {
 protected:
  // `data` is stored as the text given, so a test can put in broken JSON. The connection is locked
  // just for this call; a test that holds the lock itself inserts through its own handle instead.
  void event(const std::string& id, const std::string& type, std::int64_t at, std::optional<std::int64_t> song,
             const std::string& data) {
    auto c = lib->conn.lock();
    ASSERT_TRUE(c->execute("INSERT INTO events(id, type, at, song_id, data) VALUES(?1,?2,?3,?4,?5)", id, type, at,
                           song, data));
  }
  std::vector<game::Ev> load() {
    auto c = lib->conn.lock();
    auto r = game::load_events(*c);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<game::Ev>{};
  }
  // The pointer leads into `evs` and is good only while that list lives unchanged; null when no
  // event has the id.
  const game::Ev* find(const std::vector<game::Ev>& evs, const std::string& id) {
    for (const auto& e : evs)
      if (e.id == id) return &e;
    return nullptr;
  }
};

// An award without recent work on its song gets `catchup` in the loaded data only. The cases mark
// out the reach: work exactly 14 days before the award still counts and 15 days does not, while
// work one day after counts and two days does not. The work must also hold something usable: whole
// minutes above 0, a `new_version` that is really true, or a bounce not taken from history.
TEST_F(GameLogTest, AdvancesAndFinishesEarnOnlyWithRecentWorkOnTheirSong) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::int64_t, std::string>> work;  // type, offset from the award, data
    std::string award_type;
    std::optional<std::int64_t> song;
    std::string award_data;
    Json want;  // the award's data after loading
  } cases[] = {
      {"session 13 days before", {{"session_ended", -13 * kDay, R"({"minutes":5})"}}, "stage_advanced", 1,
       R"({"to":"Mixdown"})", Json{{"to", "Mixdown"}}},
      {"session exactly 14 days before", {{"session_ended", -14 * kDay, R"({"minutes":5})"}}, "stage_advanced", 1,
       R"({"to":"Mixdown"})", Json{{"to", "Mixdown"}}},
      {"session 15 days before", {{"session_ended", -15 * kDay, R"({"minutes":5})"}}, "stage_advanced", 1,
       R"({"to":"Mixdown"})", Json{{"catchup", true}, {"to", "Mixdown"}}},
      {"session 2 days after", {{"session_ended", 2 * kDay, R"({"minutes":5})"}}, "stage_advanced", 1, "{}",
       Json{{"catchup", true}}},
      {"new version a day after", {{"set_saved", kDay, R"({"new_version":true})"}}, "song_finished", 1, "{}",
       Json::object()},
      {"save without a new version", {{"set_saved", 0, R"({"new_version":1})"}}, "song_finished", 1, "{}",
       Json{{"catchup", true}}},
      {"fractional minutes", {{"save_time", 0, R"({"minutes":1.5})"}}, "song_finished", 1, "{}",
       Json{{"catchup", true}}},
      {"zero minutes", {{"session_ended", 0, R"({"minutes":0})"}}, "song_finished", 1, "{}", Json{{"catchup", true}}},
      {"skipped ahead", {{"session_ended", 0, R"({"minutes":30})"}}, "stage_advanced", 1, R"({"skipped_ahead":true})",
       Json{{"catchup", true}, {"skipped_ahead", true}}},
      {"bounce without history", {{"bounce_added", 0, "{}"}}, "song_finished", 1, "{}", Json::object()},
      {"bounce from history", {{"bounce_added", 0, R"({"history":true})"}}, "song_finished", 1, "{}",
       Json{{"catchup", true}}},
      {"work on another song", {{"session_ended", 0, R"({"minutes":30})"}}, "song_finished", 2, "{}",
       Json{{"catchup", true}}},
      {"finish without a song", {{"session_ended", 0, R"({"minutes":30})"}}, "song_finished", std::nullopt, "{}",
       Json{{"catchup", true}}},
      {"award whose data is not JSON", {}, "song_finished", 1, "not json", Json{{"catchup", true}}},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM events");
    int i = 0;
    // The work goes on song 1 in every case, so a case that names song 2 or no song has none of
    // its own.
    for (const auto& [type, offset, data] : c.work) event("w" + std::to_string(i++), type, kT + offset, 1, data);
    event("award", c.award_type, kT, c.song, c.award_data);
    // A row that cannot be read must not fail the load; it comes back with null data.
    event("garbage", "note_cleared", kT + 5, std::nullopt, "{oops");
    auto evs = load();
    const auto* award = find(evs, "award");
    ASSERT_TRUE(award) << c.name;
    EXPECT_EQ(award->data, c.want) << c.name;
    EXPECT_TRUE(find(evs, "garbage")->data.is_null()) << c.name;
    EXPECT_EQ(text("SELECT data FROM events WHERE id='award'"), c.award_data) << c.name << ": the row is untouched";
  }
}

TEST_F(GameLogTest, ReloadReadsNewRowsAndMatchesAFullLoad) {
  song(1, "Halo");
  event("s", "session_ended", kT, 1, R"({"minutes":30})");
  event("f", "song_finished", kT + 10, 1, "{}");
  event("late", "stage_advanced", kT + 40 * kDay, 1, R"({"to":"Mix"})");
  // Held until the test ends, because the loader works on this connection; the inserts below go
  // through `c` too.
  auto c = lib->conn.lock();
  game::LogLoader loader(*c);
  ASSERT_TRUE(loader.load());
  // Compares by position, so order counts as well as content. The size is asserted first because
  // the loop indexes both lists.
  auto same = [&](const char* when) {
    auto full = game::load_events(*c);
    ASSERT_TRUE(full);
    ASSERT_EQ(loader.events().size(), full->size()) << when;
    for (std::size_t i = 0; i < full->size(); ++i) {
      EXPECT_EQ(loader.events()[i].id, (*full)[i].id) << when;
      EXPECT_EQ(loader.events()[i].data, (*full)[i].data) << when;
      EXPECT_EQ(loader.events()[i].day, (*full)[i].day) << when;
    }
  };
  // Awards appended at the same instant as an older row and earlier than the newest.
  ASSERT_TRUE(c->execute("INSERT INTO events(id, type, at, data) VALUES('q1','quest_completed',?1,'{}')", kT + 10));
  // `q1` ties with `f` and `a1` with `s`, and both lie before `late`, so new rows are not simply
  // later in time than those already loaded.
  ASSERT_TRUE(c->execute("INSERT INTO events(id, type, at, data) VALUES('a1','achievement_unlocked',?1,'{}')", kT));
  ASSERT_TRUE(loader.load());
  same("after awards");
  // Work that earns the late advance: everything is marked afresh.
  ASSERT_TRUE(c->execute("INSERT INTO events(id, type, at, song_id, data) VALUES('w','save_time',?1,1,"
                         "'{\"minutes\":5}')",
                         kT + 39 * kDay));
  // `late` had only `s`, 40 days before it, and was marked. `w` lies one day before it, so the
  // mark has to go although `late` itself was loaded earlier.
  ASSERT_TRUE(loader.load());
  same("after new work");
  // A row removed and another added keeps the count but is still seen.
  ASSERT_TRUE(c->exec("DELETE FROM events WHERE id='q1'"));
  ASSERT_TRUE(c->execute("INSERT INTO events(id, type, at, data) VALUES('q2','quest_completed',?1,'{}')", kT + 11));
  ASSERT_TRUE(loader.load());
  same("after a delete");
}

// The log kept loaded between calls against a full load after every step of a varied history:
// work that earns marked awards (in and out of reach, on other songs), awards that arrive marked
// or earned, many rows at once, rows at equal instants, rows that are not readable, rows changed in
// place, removed, emptied whole, and written by another connection.
TEST_F(GameLogTest, TheKeptLogMatchesAFullLoadAfterEveryChange) {
  song(1, "Halo");
  song(2, "Dusk");
  event("s1", "session_ended", kT, 1, R"({"minutes":30})");
  event("f1", "song_finished", kT + 20 * kDay, 1, "{}");         // marked: no work within 14 days
  event("a2", "stage_advanced", kT + 30 * kDay, 2, "[1]");       // marked, data not an object
  event("a3", "stage_advanced", kT + 31 * kDay, 2, R"({"skipped_ahead":true})");
  event("n1", "note_cleared", kT + 2, std::nullopt, "{bad");
  auto other = db::Connection::open(dir.path() / "data" / "library.db");
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(other->exec("PRAGMA busy_timeout = 5000"));

  // Made in the first round and kept for all the others, unlike the full load, which starts from
  // nothing each time.
  std::unique_ptr<game::LogLoader> kept;
  const std::function<void()> steps[] = {
      [] {},
      [&] { event("w1", "save_time", kT + 10 * kDay, 1, R"({"minutes":5})"); },  // earns f1
      [&] { event("w2", "session_ended", kT + 29 * kDay, 2, R"({"minutes":0})"); },  // not work
      [&] { event("w3", "set_saved", kT + 31 * kDay, 2, R"({"new_version":true})"); },  // earns a2, not a3
      [&] { event("f2", "song_finished", kT + 31 * kDay, 2, "{}"); },             // same instant, earned
      [&] { event("f3", "song_finished", kT + 90 * kDay, 1, R"({"catchup":false})"); },  // marked
      [&] { event("w4", "bounce_added", kT + 91 * kDay, 1, R"({"history":true})"); },  // not work
      [&] { event("w5", "bounce_added", kT + 91 * kDay, 1, "{}"); },                    // earns f3
      [&] { event("f4", "song_finished", kT + 200 * kDay, 2, "{}"); },
      [&] { event("w6", "session_ended", kT + 201 * kDay + 1, 2, R"({"minutes":9})"); },  // a day and 1 ms late
      [&] {
        exec("BEGIN");
        // Every third row is a session. `i * 7 % 300` climbs to day 294 and falls back to day 1 at
        // i = 43, so the times do not only grow.
        for (int i = 0; i < 60; ++i)
          event("m" + std::to_string(i), i % 3 ? "quest_completed" : "session_ended", kT + (i * 7 % 300) * kDay,
                i % 2 + 1, R"({"minutes":3})");
        // Stays marked at first: the sessions from this loop nearest to day 250 are on day 231 (i
        // = 33) and day 252 (i = 36), both out of reach. `w7` earns it later.
        event("f5", "stage_advanced", kT + 250 * kDay, 1, "{}");
        exec("COMMIT");
      },
      [&] { exec("INSERT INTO events(id, type, at, song_id, data) VALUES('bad', 'x', 'later', 1, '{}')"); },
      [&] { exec("UPDATE events SET data = '{\"minutes\":0}' WHERE id = 'w1'"); },  // f1 loses its work
      [&] { exec("DELETE FROM events WHERE id = 'w5'"); },
      [&] { ASSERT_TRUE(other->exec("INSERT INTO events(id, type, at, song_id, data) VALUES"
                                    "('o1', 'session_ended', " + std::to_string(kT + 20 * kDay) + ", 1, '{\"minutes\":5}')")); },
      [&] { ASSERT_TRUE(other->exec("UPDATE events SET at = at + 1 WHERE id = 'f2'")); },
      [&] { event("w7", "save_time", kT + 250 * kDay, 1, R"({"minutes":2})"); },
      [&] { exec("DELETE FROM events"); },
      [&] { event("f6", "song_finished", kT, 1, "{}"); },
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(n++);
    step();
    // Taken after the step, which locks the connection for itself, and held so that both loads see
    // the same rows.
    auto c = lib->conn.lock();
    if (!kept) kept = std::make_unique<game::LogLoader>(*c, *lib);
    ASSERT_TRUE(kept->load());
    auto full = game::load_events(*c);
    ASSERT_TRUE(full) << full.error();
    ASSERT_EQ(kept->events().size(), full->size());
    for (std::size_t i = 0; i < full->size(); ++i) {
      const auto &a = kept->events()[i], &b = (*full)[i];
      EXPECT_EQ(std::tie(a.id, a.type, a.at, a.song_id, a.day), std::tie(b.id, b.type, b.at, b.song_id, b.day));
      EXPECT_EQ(a.data, b.data) << a.id;
    }
  }
}

TEST_F(GameLogTest, DaysAndSongsSkipWhatTheyCannotRead) {
  // Only the first day can be used: the others have a key in the wrong form, data that is no JSON,
  // and a date that does not exist.
  exec("INSERT INTO artist_days(date, data) VALUES('2026-03-01','{\"reels\":3}'),('2026-3-2','{}'),"
       "('2026-03-03','nope'),('2026-02-30','{}')");
  song(1, "Live");
  song(2, "Hidden", ", hidden", ", 1");
  song(3, "Idle", ", active", ", 0");
  song(4, "NoSet");
  // Snoozed until far in the future, while the 1 given to `Woke` is long past.
  song(5, "Snoozed", ", snooze_until", ", 99999999999999");
  song(6, "Woke", ", snooze_until, stage, favorite", ", 1, 'Mixdown', 0");
  for (int id : {1, 2, 3, 5, 6}) set("/m/" + std::to_string(id) + ".als", id, 5000 + id);
  // 7,200,000 ms are two hours. The end at 9000 is also later than the 5001 given with the set, so
  // it becomes the last activity.
  exec("INSERT INTO sessions(id, song_id, started_at, ended_at, active_ms) VALUES('x', 1, 0, 9000, 7200000)");
  auto c = lib->conn.lock();
  auto days = game::load_days(*c);
  ASSERT_TRUE(days);
  ASSERT_EQ(days->size(), 1u);
  EXPECT_EQ(local::key(days->begin()->first), "2026-03-01");
  auto songs = game::load_songs(*c, {"Idea", "Mixdown", "Ready"});
  ASSERT_TRUE(songs);
  ASSERT_EQ(songs->size(), 2u);
  EXPECT_EQ((*songs)[0].name, "Live");
  EXPECT_EQ((*songs)[0].last_activity, 9000);
  EXPECT_EQ((*songs)[0].stage_index, -1);
  EXPECT_TRUE((*songs)[0].committed) << "two hours of studio time";
  EXPECT_EQ((*songs)[1].name, "Woke");
  // Position in the list of stages passed in: `Idea` is 0 and `Mixdown` 1. The -1 above means that
  // none of them matched.
  EXPECT_EQ((*songs)[1].stage_index, 1);
  EXPECT_TRUE((*songs)[1].committed);
}

local::Date d(const char* key) { return *local::parse_key(key); }

// One freeze is in hand at the start, and Mondays refill up to two. In "two missed days", Tuesday
// and Wednesday make a run of 2, the freeze covers Thursday, Friday has none left and ends the
// run, and Saturday begins a new one: 1 day, best 2, no freezes. A today without activity does not
// break the run or use up a freeze.
TEST(Streak, RunsFreezesAndToday) {
  struct Case {
    const char* name;
    std::vector<const char*> active;
    const char* today;
    // `days` is the current run and `best` the longest. A frozen day keeps a run alive without
    // adding to it, so Thursday, Friday and Sunday make 3.
    std::int64_t days, best, freezes;
    std::vector<const char*> frozen;
    bool is_today;
  } cases[] = {
      {"nothing", {}, "2026-03-09", 0, 0, 1, {}, false},
      // Thursday, Friday, Sunday; Saturday bridged; Monday's freeze arrives before it is judged.
      {"bridged Saturday", {"2026-03-05", "2026-03-06", "2026-03-08"}, "2026-03-09", 3, 3, 1, {"2026-03-07"}, false},
      {"two missed days", {"2026-03-03", "2026-03-04", "2026-03-07"}, "2026-03-08", 1, 2, 0, {"2026-03-05"}, false},
      {"active today", {"2026-03-08", "2026-03-09"}, "2026-03-09", 2, 2, 2, {}, true},
      // A missed day with no run going costs nothing, and the Mondays refill no further than two.
      {"freezes held at two", {"2026-01-05", "2026-01-06"}, "2026-03-09", 0, 2, 2, {"2026-01-07"}, false},
      {"start on a Monday earns nothing", {"2026-03-02"}, "2026-03-03", 1, 1, 1, {}, false},
      {"only future days", {"2026-04-01"}, "2026-03-09", 0, 0, 1, {}, false},
  };
  for (const auto& c : cases) {
    std::set<local::Date> active;
    for (auto a : c.active) active.insert(d(a));
    auto s = game::streak(active, d(c.today));
    EXPECT_EQ(s.days, c.days) << c.name;
    EXPECT_EQ(s.best, c.best) << c.name;
    EXPECT_EQ(s.freezes, c.freezes) << c.name;
    EXPECT_EQ(s.today, c.is_today) << c.name;
    std::vector<std::string> frozen, want;
    for (auto f : s.frozen) frozen.push_back(local::key(f));
    for (auto f : c.frozen) want.push_back(f);
    EXPECT_EQ(frozen, want) << c.name;
  }
}

// The day comes from the zone in force at the call, so build events after the `ZoneScope` is set.
game::Ev ev(const std::string& type, std::int64_t at, Json data) {
  return game::Ev{"e", type, at, std::nullopt, std::move(data), local::day_of(at)};
}

TEST(Streak, StudioDaysFollowTheLocalClockAcrossClockChanges) {
  ZoneScope zone("Europe/Berlin");
  // 29 March 2026: clocks go from 02:00 to 03:00, so the day is 23 hours long.
  const std::int64_t spring_start = local::midnight(d("2026-03-29"));
  const std::int64_t spring_end = local::midnight(d("2026-03-30"));
  EXPECT_EQ(spring_end - spring_start, 23 * 3'600'000);
  // 25 October 2026: 03:00 back to 02:00, a 25-hour day.
  const std::int64_t fall_start = local::midnight(d("2026-10-25"));
  EXPECT_EQ(local::midnight(d("2026-10-26")) - fall_start, 25 * 3'600'000);

  // On a 25-hour day, 24 hours and a minute after midnight is still 23:01 of the same day;
  // counting in days of 24 hours would move those 20 minutes to the 26th.
  std::vector<game::Ev> evs = {
      ev("session_ended", spring_end - 60'000, Json{{"minutes", 20}}),  // 23:59 on the short day
      ev("session_ended", spring_end + 60'000, Json{{"minutes", 19}}),  // 00:01 the next day
      ev("save_time", fall_start + 24 * 3'600'000 + 60'000, Json{{"minutes", 20}}),  // 23:01 on the long day
      ev("session_ended", fall_start, Json{{"minutes", 30}, {"by_day", {{"2026-10-24", 10}, {"2026-10-25", 20}}}}),
      ev("session_ended", fall_start, Json{{"minutes", 30}, {"by_day", Json::object()}}),
      ev("stage_advanced", fall_start, Json{{"minutes", 90}}),
  };
  auto minutes = game::studio_minutes_by_day(evs);
  std::map<std::string, std::int64_t> got;
  for (auto [day, m] : minutes) got[local::key(day)] = m;
  // 25 October gets 20 from the save and 20 from the split. The session with the empty `by_day`
  // adds nothing despite its 30 minutes, and the stage advance is no studio time. The split puts
  // 10 on the 24th although the event's own time lies on the 25th.
  EXPECT_EQ(got, (std::map<std::string, std::int64_t>{
                     {"2026-03-29", 20}, {"2026-03-30", 19}, {"2026-10-24", 10}, {"2026-10-25", 40}}));
  game::Days days;
  days[d("2026-10-23")] = Json{{"reels", 3}};
  days[d("2026-10-22")] = Json{{"reels", 2}};
  // With a target of 3 reels the 23rd counts and the 22nd, with 2, does not. For studio time 20
  // minutes are enough, while 19 on 30 March and 10 on 24 October are not.
  auto active = game::active_days(evs, days, 3);
  std::vector<std::string> keys;
  for (auto a : active) keys.push_back(local::key(a));
  EXPECT_EQ(keys, (std::vector<std::string>{"2026-03-29", "2026-10-23", "2026-10-25"}));
  // Across the long autumn night the run goes on from Friday to Sunday, Saturday frozen.
  auto s = game::streak(active, d("2026-10-26"));
  EXPECT_EQ(s.days, 2);
  // After 29 March the freeze in hand and the one from Monday the 30th cover the 30th and 31st,
  // and the run ends on 1 April. Later Mondays refill them, which leaves one for 24 October.
  ASSERT_EQ(s.frozen.size(), 3u);  // the two days after the spring run, and the Saturday
  EXPECT_EQ(local::key(s.frozen.back()), "2026-10-24");
}

// A missing row, broken JSON, a missing key and a fraction all give the default of 5. A whole
// number is taken as it is, even -1.
TEST_F(GameLogTest, ReelsTargetFromTheArtistSettings) {
  struct {
    const char* stored;  // nullptr: no row
    std::int64_t want;
  } cases[] = {{nullptr, 5}, {R"({"reelsPerDay":3})", 3}, {R"({"reelsPerDay":2.5})", 5},
               {R"({"reelsPerDay":-1})", -1}, {"not json", 5}, {R"({})", 5}};
  for (const auto& c : cases) {
    exec("DELETE FROM artist_meta");
    // The inner `conn` ends with this block and gives the lock back before it is taken again
    // below.
    if (c.stored) {
      auto conn = lib->conn.lock();
      ASSERT_TRUE(conn->execute("INSERT INTO artist_meta(key, value) VALUES('config', ?1)", std::string(c.stored)));
    }
    auto conn = lib->conn.lock();
    EXPECT_EQ(game::reels_per_day(*conn), c.want) << (c.stored ? c.stored : "no row");
  }
}

}  // namespace
}  // namespace keldrin

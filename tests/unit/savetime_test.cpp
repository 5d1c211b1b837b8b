/*
 * Exercises how working time is rebuilt from saves, recorded sessions, watched periods, Live time
 * and Backup copies, and how one save is logged along with a possible revival of its song. Apart
 * from the pure interval arithmetic, the tests open a fresh library in a temporary directory,
 * insert evidence with plain SQL, call the code and compare the resulting rows. Events inserted by
 * SQL do not reach the log file, so its line count shows what the tested code appended. Day-based
 * times are offsets from local midnight, so the zone must be set before day_bounds is first
 * called.
 */
#include "sessions/savetime.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <fstream>

#include "core/local_time.h"
#include "library/library.h"
#include "sessions/save.h"
#include "test_util.h"
#include "zone_scope.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using testing::ZoneScope;

constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 86'400'000;

// A time of day in ms; the test day has no clock change, so it is the offset from midnight.
constexpr std::int64_t hms(int h, int m, int s = 0) { return ((h * 60LL + m) * 60 + s) * 1000; }

// A file that does not exist counts as 0 lines, so a baseline can be taken before the first event
// is logged.
std::size_t lines(const fs::path& p) {
  std::ifstream in(p);
  std::size_t n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

// The time is set after the stream has closed, since writing would move it again. utimes wants
// seconds and microseconds, so 1500 ms becomes 1 s and 500000 us. A failed ASSERT leaves this
// helper but not the calling test.
void touch(const fs::path& p, std::int64_t ms) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
  timeval tv[2];
  tv[0] = tv[1] = {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

// One library file per case, with rows written straight into its tables.
struct Db {
  explicit Db(const fs::path& dir) {
    auto l = Library::open(dir);
    EXPECT_TRUE(l) << l.error();
    lib = *l;
  }
  // The lock is held for this one call. A test that keeps its own guard on the connection
  // therefore queries through that guard instead of these helpers. A failed statement is reported
  // with its text, but the calling test goes on.
  void sql(const std::string& q) {
    auto c = lib->conn.lock();
    auto r = c->exec(q);
    ASSERT_TRUE(r) << r.error() << "\n" << q;
  }
  // Gives -1 for a failed query as well as for a missing or NULL value, so an expected count of 0
  // cannot be met by accident.
  std::int64_t num(const std::string& q) {
    auto c = lib->conn.lock();
    auto r = c->query_int(q);
    EXPECT_TRUE(r) << r.error();
    return r && *r ? **r : -1;
  }
  // The marker keeps NULL apart from an empty string: time without a song must have the name "",
  // and a NULL there would fail the comparison.
  std::string text(const std::string& q) {
    auto c = lib->conn.lock();
    auto r = c->query_text(q);
    EXPECT_TRUE(r) << r.error();
    return r && *r ? **r : "<null>";
  }
  // The result tells whether the rebuild changed anything, which includes removing rows; an error
  // is kept apart from "no change".
  Result<bool> rebuild(local::Date d) {
    auto c = lib->conn.lock();
    return savetime::rebuild_day(*c, lib->events_path, d);
  }
  std::shared_ptr<Library> lib;
};

const local::Date kTestDay = local::Date(date::year(2026) / 12 / 1);

// What one song should have earned on the test day. Song 0 stands for time without a song, stored
// as NULL. Minutes are whole: 20 min 30 s of credit is expected as 20.
struct Row {
  std::int64_t song;
  std::int64_t minutes;
  std::int64_t saves;
  std::int64_t first;  // ms from the day's midnight
  std::int64_t last;
};

// Evidence for one day and the rows it should lead to. Times are ms from that day's midnight and
// may be negative to reach into the evening before; pairs in `sessions` and `watched` are start
// and end.
struct Case {
  const char* name;
  std::vector<std::pair<std::int64_t, std::int64_t>> saves;  // (time of day, song) as "set_saved" events
  std::vector<std::pair<std::int64_t, std::int64_t>> sessions;
  std::vector<std::pair<std::int64_t, std::int64_t>> watched;
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> live;  // song 0: none
  std::vector<std::pair<std::string, std::int64_t>> backups;  // copy name, its modification time of day
  std::vector<Row> want;
};

TEST(SaveTime, DaysAreRebuiltFromTheirEvidenceAndARepeatChangesNothing) {
  ZoneScope zone("Europe/Berlin");
  // A save that opens a block earns the 20 minutes before it, and a later one in the same block
  // earns the gap. So 10:00 and 10:50 give 20 + 50 = 70, while a gap of an hour and 1 ms gives 20
  // + 20 = 40. Under a watched period the save earns nothing: Live time from 10:05 to 10:50 is 45
  // minutes, less the 5 covered by a session, which makes 40. The row still starts at 9:40 and
  // counts the save.
  const Case cases[] = {
      {"single save", {{hms(10, 0), 1}}, {}, {}, {}, {}, {{1, 20, 1, hms(9, 40), hms(10, 0)}}},
      {"chained saves", {{hms(10, 0), 1}, {hms(10, 50), 1}}, {}, {}, {}, {}, {{1, 70, 2, hms(9, 40), hms(10, 50)}}},
      {"a gap over an hour opens a new block",
       {{hms(10, 0), 1}, {hms(11, 0) + 1, 1}}, {}, {}, {}, {},
       {{1, 40, 2, hms(9, 40), hms(11, 0) + 1}}},
      {"two songs chain across each other",
       {{hms(10, 0), 1}, {hms(10, 30), 2}}, {}, {}, {}, {},
       {{1, 20, 1, hms(9, 40), hms(10, 0)}, {2, 30, 1, hms(10, 0), hms(10, 30)}}},
      {"saves 20 s apart are one", {{hms(10, 0), 1}, {hms(10, 0, 20), 1}}, {}, {}, {}, {},
       {{1, 20, 1, hms(9, 40), hms(10, 0)}}},
      {"saves 30 s apart are two", {{hms(10, 0), 1}, {hms(10, 0, 30), 1}}, {}, {}, {}, {},
       {{1, 20, 2, hms(9, 40), hms(10, 0, 30)}}},
      // Its row starts at midnight all the same: it is listed under the day it counts for.
      {"a save just after midnight reaches into the day before", {{hms(0, 10), 1}}, {}, {}, {}, {},
       {{1, 20, 1, 0, hms(0, 10)}}},
      {"a recorded session covers half the block", {{hms(10, 0), 1}}, {{hms(9, 50), hms(10, 30)}}, {}, {}, {},
       {{1, 10, 1, hms(9, 40), hms(10, 0)}}},
      {"a session of the day before covers a block across midnight", {{hms(0, 10), 1}},
       {{-hms(0, 15), hms(0, 5)}}, {}, {}, {}, {{1, 5, 1, 0, hms(0, 10)}}},
      {"a watched period credits Live time instead of the save",
       {{hms(10, 0), 1}}, {{hms(10, 40), hms(10, 45)}}, {{hms(9, 0), hms(11, 0)}}, {{hms(10, 5), hms(10, 50), 1}},
       {}, {{1, 40, 1, hms(9, 40), hms(10, 50)}}},
      {"Live time without a song", {}, {}, {}, {{{hms(14, 0), hms(14, 30), 0}}}, {},
       {{0, 30, 0, hms(14, 0), hms(14, 30)}}},
      {"a Backup copy gives its name's time and its own",
       {}, {}, {}, {},
       {{"Song [2026-12-01 101500].als", hms(10, 40)}, {"Song [2026-11-30 101500].als", -hms(1, 0)},
        {"Other [2026-12-01 120000].als", hms(12, 0)}, {"Song [2026-12-01 1015].als", hms(16, 0)}},
       {{1, 45, 2, hms(9, 55), hms(10, 40)}}},
      {"less than a minute writes nothing", {}, {}, {}, {{{hms(8, 0), hms(8, 0, 59) + 999, 1}}}, {}, {}},
  };
  TempDir tmp;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Db db(tmp / ("case" + std::to_string(n++)));
    const std::int64_t day0 = savetime::day_bounds(kTestDay).start;
    // `n` has already moved on, so case0 goes with music1. Each case still has a folder of its
    // own, and no Backup copy leaks into the next one.
    const fs::path folder = tmp / ("music" + std::to_string(n));
    db.sql("INSERT INTO songs(id, name, folder, group_key, created_at) VALUES(1, 'Song', '', 'song', 0), (2, 'Two', "
           "'', 'two', 0)");
    // The set's own times lie outside the day; only its Backup copies speak for it.
    db.sql("INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, size, first_seen) VALUES('" +
           (folder / "Song.als").string() + "', 1, '" + folder.string() + "', 'Song.als', 'song', 1000, 0, 1, 0)");
    for (auto [t, song] : c.saves)
      db.sql("INSERT INTO events(id, type, at, song_id) VALUES('save:" + std::to_string(t) + "', 'set_saved', " +
             std::to_string(day0 + t) + ", " + std::to_string(song) + ")");
    // The mode differs from 'saves', the mode of the rebuilt rows, so the counts below leave this
    // evidence out.
    for (auto [a, b] : c.sessions)
      db.sql("INSERT INTO sessions(id, mode, started_at, ended_at) VALUES('s" + std::to_string(a) +
             "', 'countdown', " + std::to_string(day0 + a) + ", " + std::to_string(day0 + b) + ")");
    for (auto [a, b] : c.watched)
      db.sql("INSERT INTO live_watch(started_at, ended_at) VALUES(" + std::to_string(day0 + a) + ", " +
             std::to_string(day0 + b) + ")");
    // Song 0 has to go in as NULL; the rebuilt row is checked for a NULL song as well.
    for (auto [a, b, song] : c.live)
      db.sql("INSERT INTO live_time(song_id, started_at, ended_at) VALUES(" +
             (song ? std::to_string(song) : std::string("NULL")) + ", " + std::to_string(day0 + a) + ", " +
             std::to_string(day0 + b) + ")");
    // Copies lie in "Backup" beside the set. The first one counts twice, by the time in its name
    // and by its file time: 10:15 earns 20 minutes and 10:40 another 25, together 45 with 2 saves.
    // The copy of another set, the one from the day before and the one whose name has no seconds
    // add nothing.
    for (const auto& [name, t] : c.backups) touch(folder / "Backup" / name, day0 + t);

    auto first = db.rebuild(kTestDay);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, !c.want.empty());
    // Session row and event come as a pair for each song. std::ssize keeps the comparison signed
    // on both sides.
    EXPECT_EQ(db.num("SELECT COUNT(*) FROM sessions WHERE mode='saves'"), std::ssize(c.want));
    EXPECT_EQ(db.num("SELECT COUNT(*) FROM events WHERE type='save_time'"), std::ssize(c.want));
    for (const auto& w : c.want) {
      // The id is made of day and song, so a later rebuild finds the same row again instead of
      // adding a second one.
      const std::string sid = "'saves:2026-12-01:" + std::to_string(w.song) + "'";
      EXPECT_EQ(db.num("SELECT active_ms FROM sessions WHERE id=" + sid), w.minutes * kMin);
      EXPECT_EQ(db.num("SELECT saves FROM sessions WHERE id=" + sid), w.saves);
      EXPECT_EQ(db.num("SELECT started_at FROM sessions WHERE id=" + sid), day0 + w.first);
      EXPECT_EQ(db.num("SELECT ended_at FROM sessions WHERE id=" + sid), day0 + w.last);
      EXPECT_EQ(db.text("SELECT song_name FROM sessions WHERE id=" + sid),
                w.song == 1 ? "Song" : w.song == 2 ? "Two" : "");
      EXPECT_EQ(db.num("SELECT song_id IS NULL FROM sessions WHERE id=" + sid), w.song == 0 ? 1 : 0);
      const std::string eid = "'savetime:2026-12-01:" + std::to_string(w.song) + "'";
      EXPECT_EQ(db.text("SELECT data FROM events WHERE id=" + eid),
                "{\"day\":\"2026-12-01\",\"minutes\":" + std::to_string(w.minutes) +
                    ",\"saves\":" + std::to_string(w.saves) + "}");
      // Default table: a minute is worth 1, a save-time minute half of it.
      EXPECT_EQ(db.num("SELECT xp FROM events WHERE id=" + eid), w.minutes / 2);
      // The event is dated at the end of the work, not at the time of the rebuild.
      EXPECT_EQ(db.num("SELECT at FROM events WHERE id=" + eid), day0 + w.last);
    }

    const auto events = db.num("SELECT COUNT(*) FROM events");
    const auto logged = lines(db.lib->events_path);
    // SQLite's running total of changed rows on this connection. Deleting and reinserting
    // identical rows would leave the counts equal but raise this number, so it is read just before
    // the repeat.
    const auto writes = sqlite3_total_changes64(db.lib->conn.lock()->raw());
    auto again = db.rebuild(kTestDay);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(*again);
    EXPECT_EQ(sqlite3_total_changes64(db.lib->conn.lock()->raw()), writes);  // a repeat writes nothing
    EXPECT_EQ(db.num("SELECT COUNT(*) FROM events"), events);
    EXPECT_EQ(lines(db.lib->events_path), logged);
  }
}

// The tracker's open watch row counts up to its latest tick, though its stored end trails it; only
// on the database it was held for.
TEST(SaveTime, TheHeldWatchRowCountsUpToItsLatestTick) {
  ZoneScope zone("Europe/Berlin");
  TempDir tmp;
  const std::int64_t day0 = savetime::day_bounds(kTestDay).start;
  // Puts the same evidence into either database: a save at 10:00 and watch row 7, stored as 9:00
  // to 9:30. The two results can then differ only through the hold.
  auto minutes = [&](Db& db) {
    db.sql("INSERT INTO songs(id, name, folder, group_key, created_at) VALUES(1, 'Song', '', 'song', 0)");
    db.sql(fmt::format("INSERT INTO events(id, type, at, song_id) VALUES('s', 'set_saved', {}, 1);"
                       "INSERT INTO live_watch(id, started_at, ended_at) VALUES(7, {}, {})",
                       day0 + hms(10, 0), day0 + hms(9, 0), day0 + hms(9, 30)));
    EXPECT_TRUE(db.rebuild(kTestDay));
    // SUM over no rows is NULL; COALESCE turns it into a real 0 instead of the -1 that num gives
    // for a missing value.
    return db.num("SELECT COALESCE(SUM(active_ms), 0) FROM sessions WHERE mode='saves'") / kMin;
  };
  Db held(tmp / "held"), other(tmp / "other");
  // Must come before the rebuild. Row 7 now counts until 11:00 and so takes in the save at 10:00,
  // which its stored end of 9:30 does not.
  savetime::hold_watch(*held.lib->conn.lock(), 7, day0 + hms(11, 0));
  EXPECT_EQ(minutes(held), 0);    // watched at the save: the save earns nothing
  EXPECT_EQ(minutes(other), 20);  // another database: its row ends at 9:30
  // The hold is cleared after both rebuilds, because it has to be in force while `other` is
  // rebuilt to show that it does not apply there, and while the held connection is still open.
  savetime::hold_watch(*held.lib->conn.lock(), 0, 0);
}

TEST(SaveTime, ChangedMinutesRelogTheEventAndLostMinutesRemoveTheRows) {
  ZoneScope zone("Europe/Berlin");
  TempDir tmp;
  Db db(tmp / "d");
  const std::int64_t day0 = savetime::day_bounds(kTestDay).start;
  db.sql("INSERT INTO songs(id, name, folder, group_key, created_at) VALUES(1, 'Song', '', 'song', 0)");
  db.sql("INSERT INTO events(id, type, at, song_id) VALUES('a', 'set_saved', " + std::to_string(day0 + hms(10, 0)) +
         ", 1)");
  // value_or(false) makes an error and "nothing changed" both stop the test here, as the later
  // steps build on this first pair of rows.
  ASSERT_TRUE(db.rebuild(kTestDay).value_or(false));
  ASSERT_EQ(lines(db.lib->events_path), 1u);

  db.sql("INSERT INTO events(id, type, at, song_id) VALUES('b', 'set_saved', " + std::to_string(day0 + hms(10, 30)) +
         ", 1)");
  // The save at 10:30 extends the block by 30 minutes, from 20 to 50. The database keeps one event
  // under the same id, while the log file gains a second line.
  ASSERT_TRUE(db.rebuild(kTestDay).value_or(false));
  EXPECT_EQ(lines(db.lib->events_path), 2u);
  EXPECT_EQ(db.num("SELECT json_extract(data, '$.minutes') FROM events WHERE id='savetime:2026-12-01:1'"), 50);
  EXPECT_EQ(db.num("SELECT active_ms FROM sessions WHERE id='saves:2026-12-01:1'"), 50 * kMin);

  // A recorded session now covers all of it: the day's pair for the song goes.
  db.sql("INSERT INTO sessions(id, mode, started_at, ended_at) VALUES('t', 'countdown', " +
         std::to_string(day0 + hms(9, 0)) + ", " + std::to_string(day0 + hms(11, 0)) + ")");
  auto r = db.rebuild(kTestDay);
  ASSERT_TRUE(r) << r.error();
  // Removal counts as a change, although nothing new is written for the day.
  EXPECT_TRUE(*r);
  EXPECT_EQ(db.num("SELECT COUNT(*) FROM events WHERE type='save_time'"), 0);
  EXPECT_EQ(db.num("SELECT COUNT(*) FROM sessions WHERE mode='saves'"), 0);
  // The row left is the recorded session 't': the rebuild removes its own rows and leaves the
  // evidence alone.
  EXPECT_EQ(db.num("SELECT COUNT(*) FROM sessions"), 1);
}

// Time covered twice must be subtracted once. In the second case the lengths add up to 35, which
// would leave 65, but their union runs from 10 to 40 and leaves 70. In the fourth, the inner
// interval must not pull back the end already reached by the outer one.
TEST(SaveTime, UncoveredSubtractsMergedOverlaps) {
  using savetime::Interval;
  struct {
    Interval span;
    std::vector<Interval> covered;
    std::int64_t want;
  } cases[] = {
      {{0, 100}, {}, 100},
      {{0, 100}, {{10, 20}, {15, 30}, {30, 40}}, 70},  // overlapping and touching merge
      {{0, 100}, {{-50, 10}, {90, 500}}, 80},           // clipped at both ends
      {{0, 100}, {{-10, 200}, {20, 30}}, 0},
      {{0, 100}, {{40, 30}, {100, 120}}, 100},  // empty and outside
  };
  for (const auto& c : cases) EXPECT_EQ(savetime::uncovered(c.span, c.covered), c.want);
}

TEST(SaveTime, RecentDaysStartAtTheFirstDayAndReachTwoWeeksBack) {
  ZoneScope zone("Europe/Berlin");
  TempDir tmp;
  Db db(tmp / "d");
  db.sql("INSERT INTO songs(id, name, folder, group_key, created_at) VALUES(1, 'Song', '', 'song', 0)");
  // One save at noon on every day from 2026-11-10 to 2026-12-10.
  for (local::Date d = local::Date(date::year(2026) / 11 / 10); d <= local::Date(date::year(2026) / 12 / 10);
       d += date::days(1))
    db.sql("INSERT INTO events(id, type, at, song_id) VALUES('" + local::key(d) + "', 'set_saved', " +
           std::to_string(savetime::day_bounds(d).start + 12 * kHour) + ", 1)");
  // The range is today and the 14 days before it, but nothing before 2026-11-17, although saves
  // exist from the 10th. December 10 thus reaches back to November 26, 15 days; November 20 is cut
  // to 4; November 16 lies before the start and gives none.
  struct {
    local::Date today;
    std::string first, last;
    std::int64_t days;
  } cases[] = {
      {local::Date(date::year(2026) / 11 / 20), "2026-11-17", "2026-11-20", 4},
      {local::Date(date::year(2026) / 12 / 10), "2026-11-26", "2026-12-10", 15},
      {local::Date(date::year(2026) / 11 / 16), "", "", 0},
  };
  for (const auto& c : cases) {
    // Clears what the previous case produced but keeps the 'set_saved' events, so each case starts
    // from the same evidence.
    db.sql("DELETE FROM sessions; DELETE FROM events WHERE type='save_time'");
    // This guard lasts to the end of the iteration, so the queries below go through it; it is
    // released before the next db.sql takes the lock.
    auto c2 = db.lib->conn.lock();
    auto r = savetime::rebuild_recent(*c2, db.lib->events_path, c.today);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.days > 0);
    auto n = c2->query_int("SELECT COUNT(*) FROM sessions WHERE mode='saves'");
    // A failed query becomes an empty optional, which does not equal any count, not even 0.
    EXPECT_EQ(n.value_or(std::nullopt), c.days);
    if (c.days) {
      // The ids hold the date as year-month-day, so with a single song their text order is date
      // order, and MIN and MAX give the first and last day.
      EXPECT_EQ(c2->query_text("SELECT MIN(id) FROM sessions").value_or(std::nullopt), "saves:" + c.first + ":1");
      EXPECT_EQ(c2->query_text("SELECT MAX(id) FROM sessions").value_or(std::nullopt), "saves:" + c.last + ":1");
    }
  }
}

// The revival looks at the song's other sets, its earlier saves and sessions, and the set's own
// previous time, whichever is latest.
TEST(SaveLog, ASaveRevivesASongIdleForSixtyDays) {
  constexpr std::int64_t now = 1'800'000'000'000;
  constexpr std::int64_t k60 = 60 * kDay;
  // Idle time runs from the latest earlier activity and is cut to whole days: 70 days less 1 ms
  // gives 69. With a save 100 days ago and an own time 61 days ago, the 61 count. Activity at
  // exactly `now` is not earlier, so that case has nothing to measure from and expects no revival.
  struct {
    const char* name;
    std::optional<std::int64_t> other_set, event, prev;
    const char* event_type;
    std::optional<std::int64_t> days;  // none: no revival
  } cases[] = {
      {"exactly sixty days", now - k60, {}, {}, "set_saved", 60},
      {"a millisecond short", now - k60 + 1, {}, {}, "set_saved", {}},
      {"a brand-new song", {}, {}, {}, "set_saved", {}},
      {"its own old time but another set ten days ago", now - 10 * kDay, {}, now - 90 * kDay, "set_saved", {}},
      {"a session seventy days ago", {}, now - 70 * kDay, {}, "session_ended", 70},
      {"a session just short of seventy days", {}, now - 70 * kDay + 1, {}, "session_ended", 69},
      {"an older save and an own time", {}, now - 100 * kDay, now - 61 * kDay, "set_saved", 61},
      {"another kind of event does not count", {}, now - kDay, {}, "stage_changed", {}},
      {"activity at the very same time is not earlier", now, now, {}, "set_saved", {}},
  };
  TempDir tmp;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Db db(tmp / ("case" + std::to_string(n++)));
    db.sql("INSERT INTO songs(id, name, folder, group_key, created_at) VALUES(3, 'Song', '', 'song', 0)");
    // The set's row already carries the new time, so its previous one cannot be read from here and
    // is handed over in `save`.
    db.sql("INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, size, first_seen) "
           "VALUES('/m/Song.als', 3, '/m', 'Song.als', 'song', " +
           std::to_string(now) + ", 0, 1, 0)");
    if (c.other_set)
      db.sql("INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, size, first_seen) "
             "VALUES('/m/Song 2.als', 3, '/m', 'Song 2.als', 'song', " +
             std::to_string(*c.other_set) + ", 0, 1, 0)");
    if (c.event)
      db.sql(std::string("INSERT INTO events(id, type, at, song_id) VALUES('e', '") + c.event_type + "', " +
             std::to_string(*c.event) + ", 3)");
    // Without a previous time the set is passed as new, which the logged event repeats as
    // "new_version": true.
    sessions::Save save{3, "/m/Song.als", "Song.als", now, !c.prev, c.prev};
    // The second round logs the same save again and must return false and add no line. The first
    // adds one line for the save and another if the song is revived.
    for (int round = 0; round < 2; ++round) {
      const auto logged = lines(db.lib->events_path);
      auto c2 = db.lib->conn.lock();
      auto r = sessions::log_save(*c2, db.lib->events_path, save);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, round == 0);
      EXPECT_EQ(lines(db.lib->events_path), logged + (round == 0 ? 1 + (c.days ? 1 : 0) : 0));
    }
    EXPECT_EQ(db.text("SELECT data FROM events WHERE id='save:/m/Song.als:" + std::to_string(now) + "'"),
              std::string("{\"file\":\"Song.als\",\"new_version\":") + (c.prev ? "false" : "true") + "}");
    EXPECT_EQ(db.num("SELECT COUNT(*) FROM events WHERE type='song_revived'"), c.days ? 1 : 0);
    if (c.days) {
      // The id holds song and save time, so repeating the save cannot revive the song twice, while
      // a save at another time would get an id of its own.
      const std::string id = "'revive:3:" + std::to_string(now) + "'";
      EXPECT_EQ(db.text("SELECT data FROM events WHERE id=" + id),
                "{\"days\":" + std::to_string(*c.days) + ",\"file\":\"Song.als\"}");
      EXPECT_EQ(db.num("SELECT xp FROM events WHERE id=" + id), 75);  // the table's default `revive`
      EXPECT_EQ(db.num("SELECT at FROM events WHERE id=" + id), now);
    }
  }
}

}  // namespace
}  // namespace keldrin

/*
 * Checks the figures that artist::studio_summary draws from sessions, songs, notes and events, and
 * two smaller functions, raise_reels and meta_get. The fixture's helpers insert rows with chosen
 * times, and summary() passes the current time in as an argument, so the week and month limits can
 * be hit to the millisecond. The month also depends on the local time zone, which its test sets
 * for each case.
 */
#include <gtest/gtest.h>

#include "artist/artist.h"
#include "game/state.h"
#include "library_fixture.h"
#include "zone_scope.h"

namespace keldrin {
namespace {

constexpr std::int64_t now = 1796904000000;  // 2026-12-10T12:00:00Z
constexpr std::int64_t week = 604800000;

class StudioSummaryTest : public LibraryTest {
 protected:
  Json summary(std::int64_t at = now) {
    auto c = lib->conn.lock();
    return artist::studio_summary(*c, at);
  }
  void session(const std::string& name, std::int64_t active, std::int64_t ended) {
    exec("INSERT INTO sessions(song_name, started_at, ended_at, active_ms) VALUES('" + name + "', 0, " +
         std::to_string(ended) + ", " + std::to_string(active) + ")");
  }
  void finished(std::int64_t at) {
    exec("INSERT INTO events(type, at) VALUES('song_finished', " + std::to_string(at) + ")");
  }
};

TEST_F(StudioSummaryTest, EmptyDatabaseGivesEmptyFiguresAndTheGameAsItIs) {
  Json s = summary();
  Json game;
  {
    auto c = lib->conn.lock();
    game = game::phone_fields(*c);
  }
  EXPECT_EQ(s, (Json{{"finishedThisMonth", 0},
                     {"finishedTotal", 0},
                     {"game", game},
                     {"lastSession", nullptr},
                     {"openNotes", 0},
                     {"songs", 0},
                     {"stages", Json::object()},
                     {"studioXp", game["studioXp"]},
                     {"weekMinutes", 0},
                     {"weekSessions", 0}}));
}

// Active time is summed first and cut to minutes afterwards. 30,000 + 29,999 ms is 59,999 ms, so 0
// minutes; with 125,999 ms more it is 185,998 ms, so 3, where cutting each session first would
// give 2. A session that ended exactly seven days ago still counts, and one a millisecond older
// does not.
TEST_F(StudioSummaryTest, WeekCountsFromSevenDaysBackAndMinutesAreTruncated) {
  session("", 30000, now - 1000);       // the last one, no name
  session("Old", 29999, now - week);    // exactly at the window's start
  session("Older", 3600000, now - week - 1);
  Json s = summary();
  EXPECT_EQ(s["weekMinutes"], 0);  // 59,999 ms
  EXPECT_EQ(s["weekSessions"], 2);
  EXPECT_EQ(s["lastSession"],
            (Json{{"at", "2026-12-10T11:59:59+00:00"}, {"minutes", 0}, {"song", "Untitled"}}));

  session("Night Drive", 125999, now);
  s = summary();
  EXPECT_EQ(s["weekMinutes"], 3);
  EXPECT_EQ(s["weekSessions"], 3);
  EXPECT_EQ(s["lastSession"], (Json{{"at", "2026-12-10T12:00:00+00:00"}, {"minutes", 2}, {"song", "Night Drive"}}));

  exec("DELETE FROM sessions");
  session("Before", 60000, -5);
  EXPECT_EQ(summary()["lastSession"]["at"], "1969-12-31T23:59:59.995+00:00");
}

// The three figures follow different rules. The song count wants a set and no hidden flag, which
// leaves songs 1 and 2. Stages need no set, so song 4 counts under Mix and song 5 under Master.
// Notes must be open and belong to a song that exists and is not hidden, which leaves one.
TEST_F(StudioSummaryTest, SongsStagesAndNotesCountOnlyVisibleSongs) {
  song(1, "Mixed", ", stage", ", 'Mix'");
  song(2, "NoStage");
  song(3, "Hidden", ", stage, hidden", ", 'Mix', 1");
  song(4, "NoSet", ", stage", ", 'Mix'");
  song(5, "Mastered", ", stage", ", 'Master'");
  set("/music/a.als", 1, 1);
  set("/music/b.als", 2, 1);
  set("/music/c.als", 3, 1);
  exec(
      "INSERT INTO notes(song_id, text, done, created_at) VALUES(1, 'open', 0, 1), (1, 'done', 1, 1), "
      "(3, 'hidden song', 0, 1), (99, 'removed song', 0, 1)");
  Json s = summary();
  EXPECT_EQ(s["songs"], 2);
  EXPECT_EQ(s["stages"], (Json{{"Master", 1}, {"Mix", 2}}));
  EXPECT_EQ(s["openNotes"], 1);
}

// With a known start, four events exist and two fall in the month: the one at the start itself and
// the one a second before now. When local midnight is skipped or repeated there is no single
// start, and the month then takes in all events, even the one from 1970.
TEST_F(StudioSummaryTest, MonthStartsAtLocalMidnightUnlessAClockChangeMovesIt) {
  const struct {
    const char* zone;
    std::int64_t now;
    std::int64_t month_start;  // 0: the midnight is skipped or repeated
  } cases[] = {
      {"UTC", now, 1796083200000},                          // 2026-12-01
      {"Pacific/Kiritimati", now, 1796083200000 - 50400000},  // +14
      {"America/Asuncion", 1697371200000, 0},               // 2023-10-01 00:00 never happens
      {"America/Havana", 1794744000000, 0},                 // 2026-11-01 00:00 happens twice
      {"America/Asuncion", 1700049600000, 1698807600000},   // 2023-11-01 00:00 -03:00
  };
  for (const auto& c : cases) {
    testing::ZoneScope tz(c.zone);
    exec("DELETE FROM events");
    finished(5);
    finished(c.now - 1000);
    if (c.month_start) {
      finished(c.month_start - 1);
      finished(c.month_start);
    }
    Json s = summary(c.now);
    EXPECT_EQ(s["finishedTotal"], c.month_start ? 4 : 2) << c.zone;
    EXPECT_EQ(s["finishedThisMonth"], 2) << c.zone;
  }
}

// A stored count of 3 or more stays, and the row is not touched, not even to add its date. Text, a
// fraction or a number beyond the signed 64-bit range does not hold the raise back, and data that
// is no object is replaced by a new one. Other fields, such as youtube, are kept.
TEST_F(StudioSummaryTest, RaiseReelsOnlyRaisesAndReadsOnlyIntegers) {
  const struct {
    const char* stored;  // nullptr: no row
    bool raised;
    const char* after;
  } cases[] = {
      {R"({"reels":5})", false, R"({"reels":5})"},
      {R"({"reels":3})", false, R"({"reels":3})"},
      {R"({"reels":2})", true, R"({"date":"2026-12-05","reels":3})"},
      {R"({"reels":2.5})", true, R"({"date":"2026-12-05","reels":3})"},
      {R"({"reels":"2"})", true, R"({"date":"2026-12-05","reels":3})"},
      {R"({"reels":18446744073709551615})", true, R"({"date":"2026-12-05","reels":3})"},
      {R"({"reels":-9223372036854775808,"youtube":true})", true, R"({"date":"2026-12-05","reels":3,"youtube":true})"},
      {"[]", true, R"({"date":"2026-12-05","reels":3})"},
      {nullptr, true,
       R"({"comments":false,"date":"2026-12-05","finished":false,"finishing":false,"reels":3,"released":false,"youtube":false})"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM artist_days");
    if (c.stored)
      exec(std::string("INSERT INTO artist_days(date, data, local_updated_at) VALUES('2026-12-05', '") + c.stored +
           "', 7)");
    Result<bool> r;
    {
      auto conn = lib->conn.lock();
      r = artist::raise_reels(*conn, "2026-12-05", 3);
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.raised) << (c.stored ? c.stored : "no row");
    EXPECT_EQ(text("SELECT data FROM artist_days"), c.after) << (c.stored ? c.stored : "no row");
    // The insert leaves dirty out, so an untouched row shows the column's default.
    EXPECT_EQ(count("SELECT dirty FROM artist_days"), c.raised ? 1 : 0);
  }
}

TEST_F(StudioSummaryTest, MetaGetGivesNothingForAMissingKeyOrAFailure) {
  exec("INSERT INTO artist_meta(key, value) VALUES('config_dirty', '1')");
  auto c = lib->conn.lock();
  EXPECT_EQ(artist::meta_get(*c, "config_dirty"), "1");
  EXPECT_EQ(artist::meta_get(*c, "config"), std::nullopt);
  // Goes through the connection already held, since c keeps its lock to the end of the test. A
  // caller of meta_get cannot tell a failed query from a missing key.
  ASSERT_TRUE(c->exec("DROP TABLE artist_meta"));
  EXPECT_EQ(artist::meta_get(*c, "config_dirty"), std::nullopt);
}

}  // namespace
}  // namespace keldrin

/*
 * Tests how ticking a habit changes the stored day and, for a release, the snapshot of the same
 * date. tick() goes through artist::tick_habit, whose answer says whether the habit was newly set;
 * day() and snapshot() then read back the JSON text, which is compared whole, keys in sorted
 * order. Rows are put in by SQL with a known time and dirty flag, so a write can be told from no
 * write. The last test covers the snapshot merge and the small path, JSON and date helpers.
 */
#include "artist/artist.h"

#include <gtest/gtest.h>

#include "core/local_time.h"
#include "library_fixture.h"
#include "zone_scope.h"

namespace keldrin {
namespace {

class ArtistDaysTest : public LibraryTest {
 protected:
  Result<bool> tick(const std::string& date, const std::string& habit) {
    auto c = lib->conn.lock();
    return artist::tick_habit(*c, date, habit);
  }
  std::string day(const std::string& date) {
    return text("SELECT data FROM artist_days WHERE date='" + date + "'");
  }
  std::string snapshot(const std::string& date) {
    return text("SELECT data FROM artist_snapshots WHERE date='" + date + "'");
  }
};

// Only JSON true counts as ticked, so "yes" is replaced and reported as new. A new tick keeps the
// other fields and sets date to the row's key; data that is no object starts again from an empty
// one. An old tick leaves even a wrong date as it is. Only a missing row gets the full set of
// default habits.
TEST_F(ArtistDaysTest, TickSetsTheHabitOnceAndMarksTheDayDirty) {
  struct {
    const char* stored;  // nullptr: no row for the day
    const char* habit;
    bool newly;
    const char* after;
  } cases[] = {
      {nullptr, "finishing", true,
       R"({"comments":false,"date":"2026-12-01","finished":false,"finishing":true,"reels":0,"released":false,"youtube":false})"},
      {R"({"finishing":false,"reels":2,"mood":"ok"})", "finishing", true,
       R"({"date":"2026-12-01","finishing":true,"mood":"ok","reels":2})"},
      {R"({"finishing":"yes"})", "finishing", true, R"({"date":"2026-12-01","finishing":true})"},
      {"[]", "finished", true, R"({"date":"2026-12-01","finished":true})"},
      {"not json", "comments", true, R"({"comments":true,"date":"2026-12-01"})"},
      {R"({"anything":true})", "custom", true, R"({"anything":true,"custom":true,"date":"2026-12-01"})"},
      {R"({"finishing":true,"date":"other"})", "finishing", false, R"({"finishing":true,"date":"other"})"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM artist_days");
    if (c.stored)
      exec(
          std::string("INSERT INTO artist_days(date, data, local_updated_at, dirty) VALUES('2026-12-01', '") +
          c.stored + "', 5, 0)");
    auto r = tick("2026-12-01", c.habit);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.newly) << (c.stored ? c.stored : "no row");
    EXPECT_EQ(day("2026-12-01"), c.after) << (c.stored ? c.stored : "no row");
    if (c.newly) {
      EXPECT_EQ(count("SELECT dirty FROM artist_days"), 1);
      EXPECT_GT(count("SELECT local_updated_at FROM artist_days"), 5);
    } else {
      // An old tick writes nothing: the row keeps its time and flag.
      EXPECT_EQ(count("SELECT dirty FROM artist_days"), 0);
      EXPECT_EQ(count("SELECT local_updated_at FROM artist_days"), 5);
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM artist_snapshots"), 0);
}

// The count goes on from the latest snapshot that has a releases field, not from the largest one:
// 2.7 on the day itself beats an earlier 9, is cut to 2 and gives 3. A later snapshot without the
// field is passed over, and the text "7" is read as 7. The largest 64-bit number stays where it is
// instead of overflowing.
TEST_F(ArtistDaysTest, ReleasedTickCountsOneMoreRelease) {
  struct {
    std::vector<std::pair<const char*, const char*>> snapshots;  // date, data
    const char* habit;
    const char* today_snapshot;  // after the tick
  } cases[] = {
      {{}, "released", R"({"date":"2026-12-02","releases":1})"},
      {{{"2026-11-20", R"({"releases":7})"}, {"2026-11-25", R"({"followers":3})"}},
       "released",
       R"({"date":"2026-12-02","releases":8})"},
      {{{"2026-11-20", R"({"releases":"7"})"}}, "released", R"({"date":"2026-12-02","releases":8})"},
      {{{"2026-11-20", R"({"releases":9})"}, {"2026-12-02", R"({"followers":4,"releases":2.7})"}},
       "released",
       R"({"date":"2026-12-02","followers":4,"releases":3})"},
      {{{"2026-11-20", R"({"releases":9223372036854775807})"}},
       "released",
       R"({"date":"2026-12-02","releases":9223372036854775807})"},
      {{{"2026-11-20", R"({"releases":7})"}}, "Released", "<null>"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM artist_days; DELETE FROM artist_snapshots");
    for (const auto& [date, data] : c.snapshots)
      exec(std::string("INSERT INTO artist_snapshots(date, data) VALUES('") + date + "', '" + data + "')");
    auto r = tick("2026-12-02", c.habit);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
    EXPECT_EQ(snapshot("2026-12-02"), c.today_snapshot) << c.habit;
    if (std::string(c.today_snapshot) != "<null>") {
      EXPECT_EQ(count("SELECT dirty FROM artist_snapshots WHERE date='2026-12-02'"), 1);
    }
  }
  // The lower-case habit is its own key; ticked twice, it counts once.
  ASSERT_EQ(tick("2026-12-02", "released"), true);
  ASSERT_EQ(tick("2026-12-02", "released"), false);
  EXPECT_EQ(snapshot("2026-12-02"), R"({"date":"2026-12-02","releases":8})");
}

// The day is written before the releases are counted, and an error in the count does not undo it.
// The caller gets the error although the tick is stored.
TEST_F(ArtistDaysTest, FailedReleaseCountKeepsTheTick) {
  // A snapshot that is not JSON makes the release query fail inside SQLite.
  exec("INSERT INTO artist_snapshots(date, data) VALUES('2026-11-01', 'oops')");
  auto r = tick("2026-12-03", "released");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(count("SELECT json_extract(data,'$.released') FROM artist_days WHERE date='2026-12-03'"), 1);
}

// In a merge, null removes a field, here followers, while 0 is an ordinary value and is stored.
// Fields not named stay, and a date passed in gives way to the row's own key.
TEST_F(ArtistDaysTest, SnapshotMergeAndPlainHelpers) {
  exec(R"(INSERT INTO artist_snapshots(date, data) VALUES('2026-12-04', '{"followers":10,"plays":5}'))");
  {
    auto c = lib->conn.lock();
    ASSERT_TRUE(artist::set_snapshot_fields_db(*c, "2026-12-04",
                                               Json{{"followers", nullptr}, {"date", "x"}, {"likes", 0}}));
  }
  EXPECT_EQ(snapshot("2026-12-04"), R"({"date":"2026-12-04","likes":0,"plays":5})");
  for (const char* t : {"null", "42", "", "[1]", "\"s\""}) EXPECT_EQ(artist::obj(t), Json::object()) << t;
  // The last part of the path is replaced by sync, so a bare file name gives a relative folder.
  EXPECT_EQ(artist::sync_dir("/data/app/events.jsonl"), std::filesystem::path("/data/app/sync"));
  EXPECT_EQ(artist::sync_dir("events.jsonl"), std::filesystem::path("sync"));
  testing::ZoneScope tz("Pacific/Kiritimati");  // +14: the local date is often not the UTC one
  EXPECT_EQ(artist::today(), local::key(local::day_of(now_ms())));
}

}  // namespace
}  // namespace keldrin

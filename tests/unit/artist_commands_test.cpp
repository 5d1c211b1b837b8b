// The artist screen's commands through the real table, and the daily shorts count.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "artist/artist.h"
#include "command_fixture.h"
#include "content/shorts.h"
#include "core/local_time.h"
#include "zone_scope.h"

namespace keldrin {
namespace {
namespace fs = std::filesystem;

// The open isn't checked, so a missing file reads as an empty string. Binary mode keeps the bytes
// as they are on disk.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class ArtistCommandTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The folder is worked out from the library's events path, so the base class has to set up
    // `lib` first.
    sync = artist::sync_dir(lib->events_path);
  }
  std::string text(const std::string& query) {
    auto c = lib->conn.lock();
    auto r = c->query_text(query);
    EXPECT_TRUE(r) << r.error();
    return r && *r ? **r : "<none>";
  }
  // Goes straight to the settings table rather than through a command, so it adds nothing to the
  // list that changes() reads. A test that doesn't call it runs with sync off, as the fresh
  // database shows.
  void switch_on() { sql("INSERT OR REPLACE INTO settings(key, value) VALUES('tavolin_sync', 'true')"); }
  // Picks the artist-changed payloads out of the app's events in the order given there. Comparing
  // the whole list therefore checks the number of announcements along with what they say.
  std::vector<Json> changes() {
    std::vector<Json> out;
    for (auto& e : app.events())
      if (e.event == "artist-changed") out.push_back(e.payload);
    return out;
  }
  fs::path sync;
};

TEST_F(ArtistCommandTest, AFreshDatabaseAnswersTheDefaults) {
  Json s = ok("artist_state");
  EXPECT_EQ(s["config"], (Json{{"goalIncome", 1000},
                               {"goalListeners", 10000},
                               {"goalReleases", 100},
                               {"goalSPL", 5},
                               {"payoutPer1k", 3.75},
                               {"reelsPerDay", 1}}));
  EXPECT_EQ(s["days"], Json::object());
  EXPECT_EQ(s["snapshots"], Json::array());
  EXPECT_EQ(s["lastPullAt"], nullptr);
  EXPECT_EQ(s["pending"], 0);
  EXPECT_EQ(s["posts"], 0);
  EXPECT_EQ(s["sync"], false);
  EXPECT_EQ(s["today"], local::key(local::today()));
  EXPECT_TRUE(s["studio"].is_object());
  EXPECT_TRUE(s["studio"]["game"].is_object());
  // Nine keys are checked above, so this fails as soon as a key is added to the state without
  // being checked here.
  EXPECT_EQ(s.size(), 9u);
  // Reading the state has no side effects to the outside: no event and no push file.
  EXPECT_TRUE(changes().empty());
  EXPECT_FALSE(fs::exists(sync / "push.json"));
}

TEST_F(ArtistCommandTest, ASetDayIsPushedAndAnnouncedOnce) {
  switch_on();
  EXPECT_EQ(ok("artist_set_day", {{"date", "2026-06-01"}, {"data", {{"reels", 2}}}}), nullptr);
  auto doc = parse_json(slurp(sync / "push.json"));
  ASSERT_TRUE(doc);
  // The dump has its keys in sorted order, so a plain text comparison works. The caller sent only
  // "reels"; the date has been put into the data as well. base_updated_at is null for a day that
  // was first stored here.
  EXPECT_EQ(dump((*doc)["writes"][0]),
            R"({"base_updated_at":null,"check":true,"collection":"days","data":{"date":"2026-06-01","reels":2},"doc_id":"2026-06-01","op":"set"})");
  // The push ends with an entry for the "hub" collection, after the changed documents, so
  // writes[0] above is the day itself.
  EXPECT_EQ((*doc)["writes"].back()["collection"], "hub");
  EXPECT_FALSE(fs::exists(sync / "push.json.tmp"));
  // Storing and pushing together give one event, not one for each step.
  EXPECT_EQ(changes(), (std::vector<Json>{Json{{"local", true}}}));
  EXPECT_EQ(ok("artist_state")["sync"], true);
}

TEST_F(ArtistCommandTest, TheStateReadsWhatIsStored) {
  // A stored config is returned as it is and not filled up from the defaults: with one key stored,
  // one key comes back. A last_pull_at that isn't a number reads as null and doesn't fail the
  // command.
  sql(R"(INSERT INTO artist_meta(key, value) VALUES('config', '{"reelsPerDay":3}'), ('last_pull_at', 'abc'))");
  Json s = ok("artist_state");
  EXPECT_EQ(s["config"], (Json{{"reelsPerDay", 3}}));
  EXPECT_EQ(s["lastPullAt"], nullptr);

  sql("UPDATE artist_meta SET value='1780308000000' WHERE key='last_pull_at'");
  {
    // The lock lives in this block so that it is released before the statements and commands that
    // follow. One transaction covers all 540 inserts, which spares a commit for each row.
    auto c = lib->conn.lock();
    ASSERT_TRUE(c->exec("BEGIN"));
    auto day = c->prepare("INSERT INTO artist_days(date, data, dirty) VALUES(?1, '{}', ?2)");
    auto snap = c->prepare("INSERT INTO artist_snapshots(date, data, dirty) VALUES(?1, ?2, ?3)");
    ASSERT_TRUE(day && snap);
    const local::Date first = local::Date{date::year{2025} / 1 / 1};
    // 410 days from 2025-01-01, ten more than the state returns. The two dirty ones are the
    // oldest, 2025-01-01 and 2025-01-02, so they fall outside the returned range.
    for (int i = 0; i < 410; ++i) {
      // The statement is used again for the next row and has to be reset before new values are
      // bound.
      day->reset();
      ASSERT_TRUE(day->bind_all(local::key(first + date::days(i)), std::int64_t{i < 2 ? 1 : 0}));
      ASSERT_TRUE(day->run());
    }
    // 130 snapshots, again ten more than are returned, with the oldest one dirty. The data carries
    // the date itself because the checks below read it from the returned objects.
    for (int i = 0; i < 130; ++i) {
      snap->reset();
      const std::string date = local::key(first + date::days(i));
      ASSERT_TRUE(snap->bind_all(date, R"({"date":")" + date + "\"}", std::int64_t{i == 0 ? 1 : 0}));
      ASSERT_TRUE(snap->run());
    }
    ASSERT_TRUE(c->exec("COMMIT"));
  }
  sql("INSERT INTO artist_meta(key, value) VALUES('config_dirty', '1')");
  s = ok("artist_state");
  EXPECT_EQ(s["lastPullAt"], 1780308000000);
  // The newest 120 snapshots come back as a list, newest first: 130 rows numbered 0 to 129 leave
  // 129 down to 10.
  ASSERT_EQ(s["snapshots"].size(), 120u);
  EXPECT_EQ(s["snapshots"][0]["date"], "2025-05-10");  // day 129
  EXPECT_EQ(s["snapshots"][119]["date"], "2025-01-11");  // day 10
  // The days come back as an object keyed by date, limited to the newest 400: rows 10 to 409. Row
  // 10 is 2025-01-11, and 2025-01-10 is the first one left out.
  ASSERT_EQ(s["days"].size(), 400u);
  EXPECT_TRUE(s["days"].contains("2025-01-11"));
  EXPECT_FALSE(s["days"].contains("2025-01-10"));
  // The three dirty rows were all cut from the lists above, yet they count. Pending must come from
  // the tables, not from the rows that are returned.
  EXPECT_EQ(s["pending"], 4);  // two days, one snapshot, the goals
}

TEST_F(ArtistCommandTest, SettingTheGoalsStoresThemWholeAndPushesEachTime) {
  switch_on();
  EXPECT_EQ(ok("artist_set_config", {{"config", {{"reelsPerDay", 2}, {"goalSPL", 1}}}}), nullptr);
  const std::string first_at = text("SELECT value FROM artist_meta WHERE key='config_local_at'");
  // The stored text has its keys sorted, not in the order they were sent.
  EXPECT_EQ(text("SELECT value FROM artist_meta WHERE key='config'"), R"({"goalSPL":1,"reelsPerDay":2})");
  const std::string first_push = slurp(sync / "push.json");
  // The times are compared with a strict "less than" below. Without the pause both writes could
  // fall into the same millisecond and the test would fail now and then.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // An empty object replaces both goals; it is not merged into them. It also counts as a stored
  // config, so the state answers {} and doesn't go back to the defaults.
  EXPECT_EQ(ok("artist_set_config", {{"config", Json::object()}}), nullptr);
  EXPECT_EQ(ok("artist_state")["config"], Json::object());
  EXPECT_LT(std::stoll(first_at), std::stoll(text("SELECT value FROM artist_meta WHERE key='config_local_at'")));
  EXPECT_EQ(text("SELECT value FROM artist_meta WHERE key='config_dirty'"), "1");
  const std::string second_push = slurp(sync / "push.json");
  EXPECT_NE(first_push, second_push);
  // The emptied goals still go out as a write of their own. Leaving them out would keep the old
  // goals alive on the other side.
  EXPECT_EQ((*parse_json(second_push))["writes"][0]["data"], Json::object());
  EXPECT_EQ(changes().size(), 2u);
  // Only an object is a goal setting.
  EXPECT_FALSE(error("artist_set_config", {{"config", Json::array()}}).empty());
}

TEST_F(ArtistCommandTest, SnapshotFieldsMergeAndNullRemovesOne) {
  EXPECT_EQ(ok("artist_set_snapshot", {{"date", "2026-06-01"}, {"fields", {{"releases", 3}, {"followers", 9}}}}),
            nullptr);
  // A null takes the field out of the stored data instead of being stored as null. "followers"
  // isn't named in this call and keeps its 9.
  EXPECT_EQ(ok("artist_set_snapshot", {{"date", "2026-06-01"}, {"fields", {{"releases", nullptr}}}}), nullptr);
  // The query joins the dirty flag onto the data, so the 1 after the closing brace is the flag.
  EXPECT_EQ(text("SELECT data || dirty FROM artist_snapshots"), R"({"date":"2026-06-01","followers":9}1)");
}

TEST_F(ArtistCommandTest, WithTheSwitchOffWritesAreStoredAndAnnouncedButNotPushed) {
  fs::create_directories(sync);
  {
    // The temporary stream is closed at the end of this statement, so the write time read next is
    // final.
    std::ofstream(sync / "push.json") << "{\"old\":true}";
  }
  const auto before = fs::last_write_time(sync / "push.json");
  EXPECT_EQ(ok("artist_set_day", {{"date", "2026-06-01"}, {"data", {{"reels", 1}}}}), nullptr);
  EXPECT_EQ(ok("artist_set_snapshot", {{"date", "2026-06-01"}, {"fields", {{"a", 1}}}}), nullptr);
  EXPECT_EQ(ok("artist_set_config", {{"config", {{"a", 1}}}}), nullptr);
  // One day, one snapshot and the goals. With sync off the changes stay marked, ready for a later
  // push.
  EXPECT_EQ(ok("artist_state")["pending"], 3);
  EXPECT_EQ(slurp(sync / "push.json"), "{\"old\":true}");
  // The same contents could also come from a rewrite; the unchanged write time rules that out.
  EXPECT_EQ(fs::last_write_time(sync / "push.json"), before);
  EXPECT_EQ(changes().size(), 3u);
}

TEST_F(ArtistCommandTest, HostileDaysStayRowsInTheTable) {
  switch_on();
  // The folder has to exist before the path with ".." is looked up, because the system can't walk
  // back out of a missing folder.
  fs::create_directories(sync);
  const fs::path outside = sync / ".." / ".." / "x";
  // Something named x may already lie there on the machine running the test. So the test compares
  // before and after instead of demanding that nothing is there.
  const bool was_there = fs::exists(outside);
  EXPECT_EQ(ok("artist_set_day", {{"date", "../../x"}, {"data", {{"reels", 1}}}}), nullptr);
  // The date is taken as a plain key and stored letter for letter, without being checked for the
  // form of a date.
  EXPECT_EQ(text("SELECT COUNT(*) FROM artist_days WHERE date='../../x'"), "1");
  EXPECT_EQ(fs::exists(outside), was_there);
  EXPECT_FALSE(fs::exists(sync / "x"));

  // As deep as the dispatcher takes: "data" 255 levels, 256 with the arguments object.
  Json deep = 1;
  // Starts from the number 1 and wraps it 255 times, which gives 255 nested objects.
  for (int i = 0; i < 255; ++i) deep = Json{{"k", deep}};
  EXPECT_EQ(ok("artist_set_day", {{"date", "2026-06-02"}, {"data", deep}}), nullptr);
  // One more wrapping makes 256 levels of data and 257 with the arguments, one over the limit. The
  // call is refused and no row appears.
  EXPECT_FALSE(error("artist_set_day", {{"date", "2026-06-03"}, {"data", Json{{"k", deep}}}}).empty());
  EXPECT_EQ(text("SELECT COUNT(*) FROM artist_days WHERE date='2026-06-03'"), "0");

  // A string of 5 MiB (5 << 20 is 5,242,880 characters) is stored and pushed like any other value.
  EXPECT_EQ(ok("artist_set_day", {{"date", "2026-06-04"}, {"data", {{"big", std::string(5 << 20, 'a')}}}}), nullptr);
  // Read without our depth limit: the deep day sits inside the file's own levels.
  Json doc = Json::parse(slurp(sync / "push.json"), nullptr, false);
  // The parse was told not to throw, so bad JSON shows up as a discarded value.
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_EQ(doc["writes"].size(), 4u);  // three days and the summary
}

TEST_F(ArtistCommandTest, TheStateCountsTheDaysShorts) {
  // The posts below name variants that don't exist, which the foreign keys would refuse.
  sql("PRAGMA foreign_keys=OFF");
  const std::int64_t now = now_ms();
  sql("INSERT INTO c_posts(variant_id, platform, post_type, status, published_at_utc) VALUES(1, 'youtube', 'short', "
      "'published', " + std::to_string(now - 1000) + "), (2, 'instagram', 'reel', 'published', " +
      std::to_string(now - 2000) + ")");
  Json s = ok("artist_state");
  // Today is taken from the answer, so the check uses the same day as the command did, even if the
  // date has changed since.
  const std::string today = s["today"];
  // Both went out today unless the test ran across midnight.
  if (local::key(local::day_of(now - 2000)) == today) {
    // A short and a reel on different platforms go into the same number. No day was stored
    // beforehand: the state does the counting itself before it answers.
    EXPECT_EQ(s["days"][today]["reels"], 2);
    EXPECT_EQ(s["posts"], 2);
  }
  EXPECT_TRUE(changes().empty());  // the state never announces
}

// Tests the counting functions directly on a library of its own, without the command table, so
// that the test can choose the value of "now".
class ShortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = Library::open(dir.path() / "data");
    ASSERT_TRUE(l) << l.error();
    lib = *l;
    exec("PRAGMA foreign_keys=OFF");
  }
  // A failing ASSERT leaves this helper but not the test that called it; the test goes on and ends
  // as failed.
  void exec(const std::string& sql) {
    auto c = lib->conn.lock();
    auto r = c->exec(sql);
    ASSERT_TRUE(r) << r.error() << "\n" << sql;
  }
  // The same time goes into the schedule and the publication. With scheduled_only the publication
  // time stays NULL and the schedule is the only time the post has.
  void post(int variant, const char* type, std::int64_t at, const char* status = "published",
            bool scheduled_only = false) {
    exec(fmt::format(
        "INSERT INTO c_posts(variant_id, platform, post_type, status, scheduled_at_utc, published_at_utc) "
        "VALUES({}, 'instagram', '{}', '{}', {}, {})",
        variant, type, status, at, scheduled_only ? std::string("NULL") : std::to_string(at)));
  }
  TempDir dir;
  std::shared_ptr<Library> lib;
};

TEST_F(ShortsTest, CountsEachVersionOnceOnTheDayItFirstWentOut) {
  // Set before anything is counted, because the days are local days: the same moments could fall
  // on other dates in another zone.
  testing::ZoneScope tz("America/New_York");
  // 2026-06-10 12:00 in New York (16:00 UTC).
  constexpr std::int64_t now = 1781107200000;
  constexpr std::int64_t hour = 3'600'000, window = 72 * hour;
  post(1, "reel", now - hour);                   // today
  post(2, "short", now - 2 * hour, "published", true);  // today, time from the schedule
  post(3, "trial_reel", now - 25 * hour);        // yesterday, first out
  post(3, "post", now - 3 * hour);               // the same version again today: not counted
  post(4, "story", now - hour);                  // never counts
  post(5, "reel", now - hour, "scheduled");      // not out yet
  post(6, "post", now - window);                 // exactly 72 h back: counts (2026-06-07)
  post(7, "reel", now - window - 1);             // 1 ms more: out of the window
  post(8, "reel", now - 50 * hour);              // 2026-06-08, 10:00 New York
  {
    auto c = lib->conn.lock();
    auto days = content::shorts_per_day(*c, now);
    ASSERT_TRUE(days) << days.error();
    // By day: version 6 on the 7th, version 8 on the 8th, version 3 on the 9th by its earlier
    // post, and versions 1 and 2 on the 10th. Versions 4, 5 and 7 don't appear.
    EXPECT_EQ(*days, (std::map<std::string, std::int64_t>{
                         {"2026-06-07", 1}, {"2026-06-08", 1}, {"2026-06-09", 1}, {"2026-06-10", 2}}));
    // This day already holds 5 while the posts give 1. The count must not lower it, as the check
    // further down shows.
    ASSERT_TRUE(c->exec(R"(INSERT INTO artist_days(date, data) VALUES('2026-06-09', '{"reels":5}'))"));
    auto r = content::count_shorts(*c, now);
    ASSERT_TRUE(r) << r.error();
    // The result tells whether a day was changed. The second run finds the same numbers already
    // stored and reports false, so a caller can skip work when nothing is new.
    EXPECT_TRUE(*r);
    auto again = content::count_shorts(*c, now);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
  auto c = lib->conn.lock();
  // The cast is there because the helper reads text and the number in the JSON is an integer.
  EXPECT_EQ(**c->query_text("SELECT CAST(json_extract(data,'$.reels') AS TEXT) FROM artist_days WHERE date='2026-06-09'"), "5");
  EXPECT_EQ(**c->query_text("SELECT CAST(json_extract(data,'$.reels') AS TEXT) FROM artist_days WHERE date='2026-06-10'"), "2");
  EXPECT_EQ(**c->query_text("SELECT CAST(json_extract(data,'$.reels') AS TEXT) FROM artist_days WHERE date='2026-06-07'"), "1");

  // Without the table the count must come back as an error that names it, not as zero shorts.
  ASSERT_TRUE(c->exec("DROP TABLE c_posts"));
  auto broken = content::count_shorts(*c, now);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("c_posts"), std::string::npos) << broken.error();
}

}  // namespace
}  // namespace keldrin

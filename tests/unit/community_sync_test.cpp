// The stats sync against the loopback stand-in: what reaches the profile, the day rows and the
// events, what is remembered, how hiding, failures, overlapping runs and the background thread
// behave.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "community_fixture.h"
#include "core/local_time.h"

using namespace keldrin;
using fakes::Community;

namespace {

// Seeds the local database with studio work and finished songs, runs the stats sync and checks
// what was sent and what was remembered. A full run reads the profile's hide flags, patches the
// profile, upserts the day rows and posts events if there are any; the announced record and sync
// time are kept only after those succeed. The rules for announcements, social counts and hiding
// are also tested by direct calls, without the network. The last tests cover runs that overlap and
// the background thread, which has to be stopped before the fixture goes away.
constexpr std::int64_t kDay = 86'400'000;

class CommunitySync : public keldrin::testing::CommunityCommandTest {
 protected:
  // A failed ASSERT can leave a test early with the thread still running, so it is stopped before
  // the base class takes the fixture down. Tests that stop it themselves cause a second stop()
  // here.
  void TearDown() override {
    community::stop();
    CommunityCommandTest::TearDown();
  }
  // The member's own profile row, with a hide value or none.
  void profile(Json hide = nullptr) {
    // With no argument the hide key is absent from the row altogether, which differs from a stored
    // null.
    Json row = {{"id", fake.user_id}, {"handle", "beat_maker"}};
    if (!hide.is_null()) row["hide"] = hide;
    fake.set_rows("profiles", Json::array({row}));
  }
  // A day of studio work on one song `ago` days back, and that song finished today (a finish
  // counts only beside work on its song).
  void studio(int ago, int minutes) {
    // OR IGNORE lets a test call this for several days while song 1 is inserted once.
    sql("INSERT OR IGNORE INTO songs(id, name, folder, group_key, created_at) VALUES(1, 'Halo', '/m/Halo', 'Halo', 1)");
    // Work is placed at local noon and moved back in whole 24-hour steps. A clock change in
    // between shifts it to 11:00 or 13:00, still on the intended date.
    sql("INSERT INTO events(id, type, at, song_id, data) VALUES('s" + std::to_string(ago) + "', 'session_ended', " +
        std::to_string(local::midnight(local::today()) + 12 * 3'600'000 - ago * kDay) + ", 1, '{\"minutes\":" +
        std::to_string(minutes) + "}')");
  }
  // Placed at 13:00 today on song 1, which studio() inserts, so call studio(0, ...) as well if the
  // finish is to count.
  void finished(const std::string& id) {
    sql("INSERT INTO events(id, type, at, song_id, data) VALUES('" + id + "', 'song_finished', " +
        std::to_string(local::midnight(local::today()) + 13 * 3'600'000) + ", 1, '{}')");
  }
  // An empty result means the key was never stored, which is how tests see that a run remembered
  // nothing.
  std::optional<Json> setting(const std::string& key) {
    auto c = lib->conn.lock();
    return community::get(*c, key);
  }
  // Compares the path without its query and keeps the order of arrival.
  std::vector<Community::Seen> to(const std::string& method, const std::string& path) {
    std::vector<Community::Seen> out;
    for (auto& s : fake.seen())
      if (s.method == method && s.path == path) out.push_back(s);
    return out;
  }
};

TEST_F(CommunitySync, FirstRunPublishesWithTheHiddenGroupsBlankedAndAnnouncesOnce) {
  sign_in();
  // Only a real true hides a group, so "yes" leaves the songs visible while hours are blanked.
  profile({{"hours", true}, {"songs", "yes"}, {"calendar", true}});
  studio(0, 90);
  studio(3, 45);
  finished("f1");
  sql("INSERT INTO artist_snapshots(date, data) VALUES('" + local::key(local::today()) + "', '{\"tiktok\":800}')");

  EXPECT_EQ(ok("community_sync"), Json({{"synced", true}}));
  const std::string uid = fake.user_id;
  // The order matters: the hide flags must be known before anything is published, and events go
  // last.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /rest/v1/profiles?id=eq." + uid + "&select=id,hide",
                                              "PATCH /rest/v1/profiles?id=eq." + uid,
                                              "POST /rest/v1/daily_stats?on_conflict=user_id,day",
                                              "POST /rest/v1/events"}));
  auto seen = fake.seen();
  EXPECT_FALSE(seen[1].has("Prefer"));
  auto patch = Json::parse(seen[1].body);
  std::vector<std::string> keys;
  for (auto& [k, v] : patch.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"best_streak", "last_active", "level", "posts", "socials", "songs_finished",
                                            "songs_released", "streak", "studio_minutes", "title", "total_xp"}));
  // 135 minutes were recorded, but the hidden hours go out as 0.
  EXPECT_EQ(patch["studio_minutes"], 0);
  EXPECT_EQ(patch["songs_finished"], 1);
  EXPECT_EQ(patch["socials"], Json({{"tiktok", 800}}));
  EXPECT_EQ(patch["last_active"], local::key(local::today()));

  // Merging on user and day lets a later run overwrite a day's row without adding another.
  EXPECT_EQ(seen[2].header("Prefer"), "resolution=merge-duplicates");
  auto days = Json::parse(seen[2].body);
  ASSERT_EQ(days.size(), 2u);
  for (auto& d : days) {
    EXPECT_EQ(d["studio_minutes"], 0) << d;
    EXPECT_EQ(d["user_id"], uid);
    // Hiding the hours blanks the minutes only; the XP earned by them is still published.
    EXPECT_GT(d["xp"].get<int>(), 0);
  }
  // Day rows run from oldest to newest, so index 1 is today, where the song was finished.
  EXPECT_EQ(days[1]["songs_finished"], 1);

  const Json level = patch["level"], title = patch["title"];
  // A first run announces only that the member joined, even though a song was finished.
  EXPECT_EQ(seen[3].body, dump(Json::array({{{"data", {{"level", level}, {"title", title}}}, {"kind", "joined"}, {"user_id", uid}}})));
  // The finished song is already counted in the record, so the next run does not announce it as
  // new. Work today and three days ago is no streak of 3, so the milestone is 0.
  EXPECT_EQ(setting("community_posted"), Json({{"level", level}, {"songs_finished", 1}, {"songs_released", 0},
                                               {"streak_milestone", 0}, {"user_id", uid}}));
  auto synced = setting("community_synced_at");
  ASSERT_TRUE(synced && synced->is_number_integer());
  EXPECT_NEAR(synced->get<double>(), static_cast<double>(now_ms()), 60'000.0);

  // Nothing new: the same profile and days, no events; the backend merged the days.
  fake.clear();
  EXPECT_EQ(ok("community_sync"), Json({{"synced", true}}));
  // The same three requests as before, without the events POST.
  EXPECT_EQ(sent().size(), 3u);
  EXPECT_EQ(fake.count("POST", "/rest/v1/events"), 0);
  EXPECT_EQ(fake.rows("daily_stats").size(), 2u);
  EXPECT_EQ(fake.rows("events").size(), 1u);
  // The PATCH carries no hide key, so the member's choices outlive the sync.
  EXPECT_EQ(fake.rows("profiles")[0]["hide"]["calendar"], true);
}

TEST_F(CommunitySync, AnnouncementsFollowTheStoredRecord) {
  const std::string me = "me";
  auto summary = [](std::int64_t level, std::int64_t streak, std::int64_t finished, std::int64_t released) {
    return Json{{"level", level}, {"streak", streak}, {"songs_finished", finished}, {"songs_released", released},
                {"title", "T"}};
  };
  auto posted = [&](std::int64_t level, std::int64_t milestone, std::int64_t finished, std::int64_t released,
                    std::string who = "me") {
    return Json{{"level", level}, {"songs_finished", finished}, {"songs_released", released},
                {"streak_milestone", milestone}, {"user_id", who}};
  };
  auto ev = [&](std::string kind, Json data) { return Json{{"data", data}, {"kind", kind}, {"user_id", me}}; };
  // The milestone here is the value that must be remembered afterwards, not the one announced.
  struct Case {
    std::string name;
    Json posted, summary, events;
    std::int64_t milestone;
  };
  // One event covers a whole jump: from 7 to a streak of 35 announces 30 and skips 14. A broken
  // streak lowers the stored milestone silently, so 30 with a streak of 3 becomes 3, and reaching
  // 7 later is announced again. A record belonging to another member is treated as a first run.
  // Where stored numbers are missing or are text, level and songs stay quiet, but a streak of 8
  // still announces 7.
  const std::vector<Case> cases = {
      {"first run, streak 40", nullptr, summary(4, 40, 2, 1), Json::array({ev("joined", {{"level", 4}, {"title", "T"}})}), 30},
      {"stored 7, streak 35", posted(4, 7, 2, 1), summary(4, 35, 2, 1), Json::array({ev("streak", {{"days", 30}})}), 30},
      {"stored 30, streak 3", posted(4, 30, 2, 1), summary(4, 3, 2, 1), Json::array(), 3},
      {"stored 3, streak 7", posted(4, 3, 2, 1), summary(4, 7, 2, 1), Json::array({ev("streak", {{"days", 7}})}), 7},
      {"streak broken to 0", posted(4, 30, 2, 1), summary(4, 0, 2, 1), Json::array(), 0},
      {"songs 4 to 6", posted(4, 0, 4, 1), summary(4, 0, 6, 1),
       Json::array({ev("song_finished", {{"count", 2}, {"total", 6}})}), 0},
      {"songs 4 to 3", posted(4, 0, 4, 1), summary(4, 0, 3, 1), Json::array(), 0},
      {"level 5 to 7", posted(5, 0, 2, 1), summary(7, 0, 2, 1), Json::array({ev("level_up", {{"level", 7}, {"title", "T"}})}), 0},
      {"all at once", posted(5, 7, 2, 1), summary(6, 14, 3, 3),
       Json::array({ev("level_up", {{"level", 6}, {"title", "T"}}), ev("streak", {{"days", 14}}),
                    ev("song_finished", {{"count", 1}, {"total", 3}}), ev("song_released", {{"count", 2}, {"total", 3}})}),
       14},
      {"another member's record", posted(9, 30, 2, 1, "someone else"), summary(4, 35, 5, 5),
       Json::array({ev("joined", {{"level", 4}, {"title", "T"}})}), 30},
      {"record without numbers", Json{{"user_id", "me"}, {"level", "5"}}, summary(6, 8, 5, 5),
       Json::array({ev("streak", {{"days", 7}})}), 7},
      {"summary without level", posted(1, 0, 0, 0), Json{{"title", "T"}}, Json::array(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = community::announce(c.posted, c.summary, me);
    EXPECT_EQ(got.events, c.events);
    EXPECT_EQ(got.posted["streak_milestone"], c.milestone);
    EXPECT_EQ(got.posted["user_id"], me);
    // The stored level follows the summary even when nothing is announced, and a summary without a
    // level is recorded as 1.
    EXPECT_EQ(got.posted["level"], c.summary.value("level", Json(1)));
  }
}

TEST_F(CommunitySync, SignedOutOrWithoutAProfileNothingIsWritten) {
  // Signed out is not an error: the answer is false with no reason, and no request is made.
  EXPECT_EQ(ok("community_sync"), Json({{"synced", false}}));
  EXPECT_TRUE(fake.seen().empty());

  sign_in();
  studio(0, 30);
  EXPECT_EQ(ok("community_sync"), Json({{"reason", "no profile"}, {"synced", false}}));
  // Signed in but without a profile row, the run ends after the first GET, so the studio day stays
  // unpublished.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /rest/v1/profiles?id=eq." + fake.user_id + "&select=id,hide"}));
  EXPECT_FALSE(setting("community_posted"));
  EXPECT_FALSE(setting("community_synced_at"));
}

TEST_F(CommunitySync, AFailedStepStopsTheRunAndTheNextRunSendsTheSameEvents) {
  sign_in();
  profile();
  studio(0, 30);
  // Events are the last request, so the profile and day rows have already gone out when this
  // fails.
  fake.script("POST /rest/v1/events", Community::Answer::with(500, R"({"message":"events are down"})"));
  EXPECT_EQ(error("community_sync"), "events are down");
  EXPECT_FALSE(setting("community_posted"));
  EXPECT_FALSE(setting("community_synced_at"));
  // Kept to compare with the retry. Since the failed run stored no record, the next one works from
  // the same starting point and must build the same body.
  const std::string first = to("POST", "/rest/v1/events").at(0).body;

  fake.unscript("POST /rest/v1/events");
  fake.clear();
  EXPECT_EQ(ok("community_sync"), Json({{"synced", true}}));
  EXPECT_EQ(to("POST", "/rest/v1/events").at(0).body, first);
  EXPECT_TRUE(setting("community_synced_at"));

  // An earlier step failing stops before the later ones.
  fake.script("PATCH /rest/v1/profiles", Community::Answer::with(403, R"({"message":"not yours"})"));
  fake.clear();
  EXPECT_EQ(error("community_sync"), "not yours");
  // Only the GET and the refused PATCH; the day rows and events are not attempted.
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(CommunitySync, SocialCountsTakeTheNewestNumberOfTheLastWeek) {
  const auto today = local::today();
  auto snap = [&](int ago, const std::string& data) {
    sql("INSERT INTO artist_snapshots(date, data) VALUES('" + local::key(today - date::days(ago)) + "', '" + data + "')");
  };
  // Fractions round half away from zero: 1234.5 becomes 1235 and -2.5 becomes -3. "many" is no
  // number, so facebook falls back to the 90 from three days ago.
  snap(0, R"({"instagram":1234.5,"facebook":"many","youtube":-2.5})");
  // instagram already has a newer value, so 1100 is passed over. 1e30 does not fit the integer
  // type and is held at its maximum.
  snap(3, R"({"instagram":1100,"tiktok":800,"facebook":90,"youtubeViews28":1e30})");
  // A snapshot that cannot be parsed is skipped and does not stop older ones from being read.
  snap(5, "not json");
  snap(10, R"({"youtube":5000,"tiktok":1})");
  {
    auto c = lib->conn.lock();
    EXPECT_EQ(community::live_socials(*c), Json({{"instagram", 1235},
                                                 {"facebook", 90},
                                                 {"tiktok", 800},
                                                 {"youtube", -3},
                                                 {"youtube_views_28d", std::numeric_limits<std::int64_t>::max()}}));
  }
  sql("DELETE FROM artist_snapshots");
  // Eight days is outside the window, and with no other snapshot the result is an empty object.
  snap(8, R"({"instagram":5})");
  auto c = lib->conn.lock();
  EXPECT_EQ(community::live_socials(*c), Json::object());
}

TEST_F(CommunitySync, HidingBlanksOnlyTrueFlagsAndAddsNothing) {
  const Json record = {{"studio_minutes", 5}, {"songs_finished", 2}, {"posts", 3}, {"socials", {{"tiktok", 1}}}, {"xp", 9}};
  struct Case {
    Json hide, want;
  };
  // A hide value that is no object changes nothing, and neither do 1 or "true". Hidden numbers
  // become 0 and hidden socials an empty object; xp stays in every case.
  const std::vector<Case> cases = {
      {nullptr, record},
      {Json::array({"hours"}), record},
      {{{"hours", 1}, {"songs", "true"}}, record},
      {{{"hours", true}, {"posts", true}},
       {{"studio_minutes", 0}, {"songs_finished", 2}, {"posts", 0}, {"socials", {{"tiktok", 1}}}, {"xp", 9}}},
      {{{"songs", true}, {"socials", true}},
       {{"studio_minutes", 5}, {"songs_finished", 0}, {"posts", 3}, {"socials", Json::object()}, {"xp", 9}}},
  };
  for (const auto& c : cases) {
    // apply_hide edits its argument in place, so each case starts from a fresh copy.
    Json r = record;
    community::apply_hide(r, c.hide);
    EXPECT_EQ(r, c.want) << c.hide;
  }
  // With every flag set, fields the record lacks must not appear as zeros.
  Json day = {{"day", "2026-01-01"}, {"xp", 4}};
  community::apply_hide(day, {{"hours", true}, {"songs", true}, {"posts", true}, {"socials", true}});
  EXPECT_EQ(day, Json({{"day", "2026-01-01"}, {"xp", 4}}));
}

TEST_F(CommunitySync, OverlappingRunsAnnounceOnce) {
  sign_in();
  profile();
  studio(0, 30);
  // Holding the first GET for a second keeps one run busy while the others arrive.
  fake.slow("GET /rest/v1/profiles", std::chrono::seconds(1));
  auto a = app.send("community_sync");
  auto b = app.send("community_sync");
  // No initial delay and an hour between runs, so the thread adds exactly one run to the two
  // commands.
  community::start(app, std::chrono::milliseconds(0), std::chrono::hours(1));
  for (auto* f : {&a, &b}) {
    ASSERT_EQ(f->wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = f->get();
    ASSERT_TRUE(r) << r.error();
  }
  // The thread's run is the third hide GET.
  for (int i = 0; i < 300 && fake.count("PATCH", "/rest/v1/profiles") < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  community::stop();
  // All three runs did their full work, but only the first found no record. If two had read the
  // empty record at once, both would have posted "joined".
  EXPECT_EQ(fake.count("PATCH", "/rest/v1/profiles"), 3);
  EXPECT_EQ(fake.count("POST", "/rest/v1/events"), 1);
  EXPECT_EQ(fake.rows("events").size(), 1u);
}

TEST_F(CommunitySync, TheThreadRunsOnlyWithASession) {
  // Signed out: turns pass and nothing is asked.
  community::start(app, std::chrono::milliseconds(5), std::chrono::milliseconds(20));
  // 300 ms is many times the 5 ms delay and 20 ms period, so an unwanted request would have had
  // time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  community::stop();
  EXPECT_TRUE(fake.seen().empty());

  // Signed in with short periods: runs repeat until stopped.
  sign_in();
  profile();
  community::start(app, std::chrono::milliseconds(5), std::chrono::milliseconds(20));
  // Polls for up to ten seconds instead of trusting a fixed sleep, so a slow machine does not fail
  // the test.
  for (int i = 0; i < 500 && fake.count("GET", "/rest/v1/profiles") < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  community::stop();
  // Counted after stop() so that no run can still add to it; ten more periods then pass, and the
  // number must not move.
  const int runs = fake.count("GET", "/rest/v1/profiles");
  EXPECT_GE(runs, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(fake.count("GET", "/rest/v1/profiles"), runs);
}

TEST_F(CommunitySync, TheFirstRunComesTwentySecondsAfterStart) {
  sign_in();
  profile();
  const auto started = std::chrono::steady_clock::now();
  // Uses the default timing, which the other tests override, so this one really takes about twenty
  // seconds.
  community::start(app);
  std::optional<std::chrono::steady_clock::duration> first;
  // The 30-second limit leaves first empty if no run comes, and the ASSERT below then fails once
  // the thread is stopped.
  while (std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
    if (fake.count("GET", "/rest/v1/profiles") > 0) {
      first = std::chrono::steady_clock::now() - started;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  community::stop();
  ASSERT_TRUE(first);
  // Polling every 50 ms adds little to the measured time, so a result from 17 to 23 seconds
  // passes.
  EXPECT_NEAR(std::chrono::duration<double>(*first).count(), 20.0, 3.0);
  EXPECT_EQ(fake.count("GET", "/rest/v1/profiles"), 1);
}

}  // namespace

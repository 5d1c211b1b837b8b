// Backfill proposals: one version onto the networks it misses, and many versions a few a day,
// through the command table on a real library file and through the loopback program.
#include <gtest/gtest.h>

#include <absl/time/clock.h>

#include <chrono>
#include <future>

#include "command_fixture.h"
#include "content/local_time.h"
#include "content/settings.h"
#include "core/process.h"
#include "test_util.h"
#include "web_process.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using testing::CommandTest;
using testing::WebProcess;

// Three videos whose versions are to be backfilled, and a fourth whose posts only take times.
constexpr const char* kStore = R"sql(
INSERT INTO c_videos(id, source_path, status, created_at) VALUES
  (1, '/v/one.mp4', 'posted', 0), (2, '/v/two.mp4', 'posted', 0), (3, '/v/three.mp4', 'posted', 0), (4, '/v/four.mp4', 'posted', 0);
INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES
  (11, 1, 1, 'Night drive' || char(10) || '#techno'), (12, 1, 2, 'Second cut'), (13, 1, 3, 'Third cut'),
  (21, 2, 1, 'Two'), (31, 3, 1, 'Three'), (41, 4, 1, 'Four');
)sql";

// 2030-05-01 18:00 and 20:00 in New York (EDT).
constexpr std::int64_t k18 = 1903903200000, k20 = k18 + 7'200'000;

// Each test gets the command fixture's library with kStore already in it, so a case only has to
// set its settings and posts. Variant ids are the video id times ten plus the version number (13
// is version 3 of video 1), and the checks below compute one from the other; new rows must keep
// that pattern.
class BackfillTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    sql(kStore);
  }
  // In New York unless a case says otherwise.
  void settings(Json values) {
    // Values is a copy, so filling in the zone leaves the case table untouched. The expected local
    // times assume New York, where k18 is 22:00 UTC.
    if (!values.contains("tz")) values["tz"] = "America/New_York";
    // The lock is held only until this helper returns, so the command that follows can take the
    // connection itself.
    auto c = lib->conn.lock();
    ASSERT_TRUE(content::put_setting(*c, "content", values));
  }
  void posts(const std::string& values) {
    // Earlier rows go first, so cases sharing one test never see each other's posts. With no
    // values the INSERT would have an empty VALUES list and fail, hence the check.
    sql("DELETE FROM c_posts;");
    if (!values.empty())
      sql("INSERT INTO c_posts(variant_id, platform, post_type, status, scheduled_at_utc) VALUES " + values);
  }
  // Counts over everything the app has recorded since the test began, so one check after a loop
  // covers all of its cases.
  std::size_t changed() {
    std::size_t n = 0;
    for (auto& e : app.events()) n += e.event == "content-changed";
    return n;
  }
  // "network type" of each row.
  static std::vector<std::string> shape(const Json& plan) {
    // Keeps the order of the plan, so comparing with a plain vector also checks the order of the
    // networks.
    std::vector<std::string> out;
    for (auto& r : plan) out.push_back(r["platform"].get<std::string>() + " " + r["post_type"].get<std::string>());
    return out;
  }
};

TEST_F(BackfillTest, OneVersionGoesWhereItIsNotLive) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    Json settings;
    std::string posts;
    std::int64_t variant;
    // Null and an empty array are different requests: null leaves the choice to the settings,
    // while an empty array names no network and so yields no rows.
    Json networks;  // null: no list
    V expected;
  };
  const Json plain = {{"post_slots", "18:00"}, {"fb_main", false}};
  // With fb_main on and no list, Facebook is proposed only together with Instagram: a version live
  // nowhere gets both, and one already on Instagram gets neither.
  const Json fb = {{"post_slots", "18:00"}, {"fb_main", true}};
  // With meta_manual the unlisted request drops both Instagram and Facebook, but a list that names
  // them still gets them.
  const Json manual = {{"post_slots", "18:00"}, {"fb_main", true}, {"meta_manual", true}};
  // Mixes published and scheduled posts because both count as live. The draft case further down
  // shows that draft, failed and removed posts do not, and that one published YouTube post
  // outweighs a removed one.
  const std::string everywhere =
      "(11,'instagram','reel','published',NULL), (11,'facebook','reel','scheduled',1), (11,'tiktok','post','published',NULL),"
      " (11,'youtube','short','scheduled',2)";
  const Case cases[] = {
      {"live on all four, no list", fb, everywhere, 11, nullptr, {}},
      {"live on all four, all named", fb, everywhere, 11, {"instagram", "facebook", "tiktok", "youtube"}, {}},
      {"only live networks named", plain, "(11,'tiktok','post','published',NULL)", 11, {"tiktok"}, {}},
      {"candidate order, not list order", plain, "", 11, {"youtube", "tiktok"}, {"tiktok post", "youtube short"}},
      {"names are exact", plain, "", 11, {"TikTok"}, {}},
      {"an empty list", fb, "", 11, Json::array(), {}},
      {"extras and duplicates", plain, "", 11, {"youtube", "myspace", "youtube"}, {"youtube short"}},
      {"a list ignores the switches", manual, "", 11, {"instagram", "facebook"}, {"instagram reel", "facebook reel"}},
      {"by hand on Meta", manual, "", 11, nullptr, {"tiktok post", "youtube short"}},
      {"Facebook page, live on Instagram", fb, "(11,'instagram','reel','published',NULL)", 11, nullptr,
       {"tiktok post", "youtube short"}},
      {"Facebook page, live nowhere", fb, "", 11, nullptr,
       {"instagram reel", "facebook reel", "tiktok post", "youtube short"}},
      {"no Facebook page", plain, "", 11, nullptr, {"instagram reel", "tiktok post", "youtube short"}},
      {"a later version is a plain reel", plain, "", 13, nullptr, {"instagram reel", "tiktok post", "youtube short"}},
      {"a draft is not live", plain,
       "(11,'tiktok','post','draft',NULL), (11,'instagram','reel','failed',NULL), (11,'youtube','short','removed',NULL),"
       " (11,'youtube','short','published',NULL)",
       11, nullptr, {"instagram reel", "tiktok post"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings(c.settings);
    posts(c.posts);
    Json args = {{"variantId", c.variant}, {"startDate", "2030-05-01"}};
    // The argument is left out altogether for null, so the case covers a missing key and not a
    // null value.
    if (!c.networks.is_null()) args["networks"] = c.networks;
    Json plan = ok("content_backfill_plan", args);
    EXPECT_EQ(shape(plan), c.expected);
    for (auto& r : plan) {
      // There is one post time a day and no case puts a post near it on a network still to be
      // filled, so every row lands on the start day.
      EXPECT_EQ(r["local"], "2030-05-01T18:00");
      EXPECT_EQ(r["variant_id"], c.variant);
      // Holds only for versions of video 1, where 11 gives 1 and 13 gives 3. A case with variant
      // 21 would need another formula.
      EXPECT_EQ(r["variant_no"], c.variant - 10);
      // The exact count makes an added or lost field fail here; the web test at the end names all
      // seven.
      EXPECT_EQ(r.size(), 7u);
      EXPECT_TRUE(r["caption"].is_string() && r["yt_title"].is_string());
    }
  }
  // A plan is only a proposal, so none of the runs above may announce a change.
  EXPECT_EQ(changed(), 0u);
  // Unknown versions and impossible dates come back as error texts, not as empty plans. Month 13
  // has the right digits but is no date.
  EXPECT_EQ(error("content_backfill_plan", {{"variantId", 99}, {"startDate", "2030-05-01"}}), "Query returned no rows");
  EXPECT_EQ(error("content_backfill_plan", {{"variantId", 11}, {"startDate", "2026-13-01"}}), "bad start date");
}

TEST_F(BackfillTest, OneVersionTakesTheFirstFreeTime) {
  // With a single time a day, a taken time can only be avoided by moving to the next day, which
  // makes the shift easy to see.
  settings({{"post_slots", "18:00"}});
  // Another video's post on TikTok takes the start day; the version's own draft there does not.
  posts("(41,'tiktok','post','scheduled'," + std::to_string(k18) + "), (12,'youtube','short','draft'," +
        std::to_string(k18 + 86'400'000) + ")");
  // Both rows move although only TikTok is taken, since one version gets one time for all its
  // networks. 2 May is then accepted even though version 12, of the same video, has a YouTube
  // draft at exactly that instant.
  Json plan = ok("content_backfill_plan", {{"variantId", 11}, {"startDate", "2030-05-01"}, {"networks", {"tiktok", "youtube"}}});
  ASSERT_EQ(plan.size(), 2u);
  for (auto& r : plan) EXPECT_EQ(r["local"], "2030-05-02T18:00");
  // Only the planner's spacing applies on YouTube: alone it keeps the start day.
  plan = ok("content_backfill_plan", {{"variantId", 11}, {"startDate", "2030-05-01"}, {"networks", {"youtube"}}});
  // The TikTok post no longer matters once TikTok is not asked for, so the same start date now
  // gives 1 May.
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0]["local"], "2030-05-01T18:00");
}

TEST_F(BackfillTest, ManyVersionsAFewADay) {
  using V = std::vector<std::string>;  // "variant local network type"
  struct Case {
    const char* what;
    std::string posts;
    // Here the list is required, and its order is the order of a version's rows: facebook,
    // youtube, instagram, tiktok come back just so. Repeats stay too, unlike in the single-version
    // plan, which merges them and uses its own order.
    Json ids, networks;
    // Limits how many versions share a day, not how many rows: two versions on two networks make
    // four rows on 1 May. Values below 1 act as 1, and INT64_MAX must not be used in arithmetic
    // that could overflow.
    std::int64_t per_day;
    V expected;
  };
  const std::string s18 = std::to_string(k18), s20 = std::to_string(k20);
  // Versions are placed in the order given and time only moves forward. In the pushed case version
  // 11 needs TikTok, where both times on 1 May are taken, so it goes to 2 May; version 21 needs
  // only YouTube, free on 1 May, yet also lands on 2 May. Both may stand at 18:00 because they
  // share no network.
  const Case cases[] = {
      {"nothing to place", "", Json::array(), {"tiktok"}, 2, {}},
      {"per day 0 counts as 1", "", {11, 21, 31}, {"tiktok"}, 0,
       {"11 2030-05-01T18:00 tiktok post", "21 2030-05-02T18:00 tiktok post", "31 2030-05-03T18:00 tiktok post"}},
      {"a negative per day counts as 1", "", {11, 21}, {"youtube"}, -3,
       {"11 2030-05-01T18:00 youtube short", "21 2030-05-02T18:00 youtube short"}},
      {"two a day, spaced on shared networks", "", {11, 21, 31}, {"tiktok", "facebook"}, 2,
       {"11 2030-05-01T18:00 tiktok post", "11 2030-05-01T18:00 facebook reel", "21 2030-05-01T20:00 tiktok post",
        "21 2030-05-01T20:00 facebook reel", "31 2030-05-02T18:00 tiktok post", "31 2030-05-02T18:00 facebook reel"}},
      {"a version live everywhere uses no place", "(11,'tiktok','post','published',NULL)", {11, 21, 31}, {"tiktok"}, 1,
       {"21 2030-05-01T18:00 tiktok post", "31 2030-05-02T18:00 tiktok post"}},
      {"only the networks it misses, duplicates kept", "(11,'youtube','short','scheduled',1)", {11}, {"youtube", "tiktok", "tiktok"}, 1,
       {"11 2030-05-01T18:00 tiktok post", "11 2030-05-01T18:00 tiktok post"}},
      {"pushed to a later day, the next follow, never back",
       "(41,'tiktok','post','scheduled'," + s18 + "), (41,'tiktok','post','scheduled'," + s20 + "), (11,'youtube','short','published',NULL),"
       " (21,'tiktok','post','published',NULL)",
       {11, 21}, {"tiktok", "youtube"}, 2, {"11 2030-05-02T18:00 tiktok post", "21 2030-05-02T18:00 youtube short"}},
      {"an own draft does not block", "(12,'tiktok','post','draft'," + s18 + ")", {11}, {"tiktok"}, 2,
       {"11 2030-05-01T18:00 tiktok post"}},
      {"another video's draft blocks", "(41,'tiktok','post','draft'," + s18 + ")", {11}, {"tiktok"}, 2,
       {"11 2030-05-01T20:00 tiktok post"}},
      {"unless a planned video has one at that instant",
       "(41,'tiktok','post','draft'," + s18 + "), (31,'youtube','short','failed'," + s18 + ")", {11, 31}, {"tiktok"}, 2,
       {"11 2030-05-01T18:00 tiktok post", "31 2030-05-01T20:00 tiktok post"}},
      {"another video's scheduled post blocks", "(41,'tiktok','post','scheduled'," + s18 + "), (21,'tiktok','post','failed'," + s18 + ")",
       {21}, {"tiktok"}, 2, {"21 2030-05-01T18:00 tiktok post"}},
      {"post types", "", {11}, {"facebook", "youtube", "instagram", "tiktok"}, 1,
       {"11 2030-05-01T18:00 facebook reel", "11 2030-05-01T18:00 youtube short", "11 2030-05-01T18:00 instagram reel",
        "11 2030-05-01T18:00 tiktok post"}},
      {"the largest per day is only compared", "", {11, 21}, {"tiktok"}, INT64_MAX,
       {"11 2030-05-01T18:00 tiktok post", "21 2030-05-01T20:00 tiktok post"}},
  };
  // The gap of 120 minutes equals the distance between the two times (7,200,000 ms), and two
  // versions still fit on TikTok in one day, so a distance exactly equal to the gap is allowed.
  // With 121 the two-a-day case would no longer fit.
  settings({{"post_slots", "18:00, 20:00"}, {"min_gap_min", 120}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    posts(c.posts);
    Json plan = ok("content_backfill_bulk", {{"variantIds", c.ids}, {"networks", c.networks}, {"perDay", c.per_day},
                                             {"startDate", "2030-05-01"}});
    V got;
    for (auto& r : plan) {
      // One string per row puts variant, time, network and type into a single comparison, so a
      // failure prints the whole plan.
      got.push_back(std::to_string(r["variant_id"].get<std::int64_t>()) + " " + r["local"].get<std::string>() + " " +
                    r["platform"].get<std::string>() + " " + r["post_type"].get<std::string>());
      // Whole-number division takes off the version digit: 31 / 10 is 3.
      EXPECT_EQ(r["video_id"], r["variant_id"].get<std::int64_t>() / 10);
      // One field more than the single-version plan has; video_id is among them, as the rows here
      // can belong to several videos.
      EXPECT_EQ(r.size(), 8u);
    }
    EXPECT_EQ(got, c.expected);
  }
  // The last case stays placed: a planned video's scheduled post is not its draft.
  EXPECT_EQ(changed(), 0u);
}

TEST_F(BackfillTest, BulkErrorsAnswerNothingElse) {
  settings({{"post_slots", "18:00"}});
  posts("");
  // Network and count stay fixed so that only the ids or the date can be the cause of an error.
  auto bulk = [&](Json ids, const char* date = "2030-05-01") {
    return error("content_backfill_bulk", {{"variantIds", ids}, {"networks", {"tiktok"}}, {"perDay", 1}, {"startDate", date}});
  };
  // The date is checked even when there is nothing to place, and month and day need their leading
  // zeros.
  EXPECT_EQ(bulk(Json::array(), "2030-5-1"), "bad start date");
  // One unknown id fails the whole request; versions 11 and 21 get no partial plan.
  EXPECT_EQ(bulk({11, 99, 21}), "Query returned no rows");

  // Ten thousand ids, all but the first unknown: answered quickly.
  Json many = Json::array({11});
  // Adds ids 100000 to 109998, far above those in the store, for a list of ten thousand in all.
  for (int i = 0; i < 9'999; ++i) many.push_back(100'000 + i);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(bulk(many), "Query returned no rows");
  // Wall time with a wide margin: it catches work that grows steeply with the length of the list,
  // not small slowdowns.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));

  // A spacing that every time breaks: no day in 400 fits.
  settings({{"post_slots", "18:00"}, {"min_gap_min", 1'000'000'000}});
  posts("(41,'tiktok','post','scheduled',1)");
  EXPECT_EQ(bulk({11}), "Ran out of free times. Lower the spacing or add post times in Settings.");

  // A thousand networks with repeats: every repeat is a row, nothing breaks.
  settings({{"post_slots", "18:00"}});
  Json nets = Json::array();
  // Even positions give youtube and odd ones tiktok, so each appears 500 times.
  for (int i = 0; i < 1'000; ++i) nets.push_back(i % 2 ? "tiktok" : "youtube");
  Json plan = ok("content_backfill_bulk", {{"variantIds", {11}}, {"networks", nets}, {"perDay", 1}, {"startDate", "2030-05-01"}});
  // All rows belong to one version at one time, so the repeats must not count against each other's
  // spacing or against the limit of one a day.
  EXPECT_EQ(plan.size(), 1'000u);
}

// Runs the sqlite3 command-line tool as a second process, so it must be on the path. The timeout
// lets it wait up to five seconds for a lock while the program has the same file open. A failed
// run is recorded but does not stop the test, and the result is empty if the tool could not start.
std::string sqlite(const fs::path& db, const std::string& text) {
  auto out = process::run({"sqlite3", "-cmd", ".timeout 5000", db.string(), text});
  EXPECT_TRUE(out && out->exit_code == 0) << text;
  return out ? out->out : std::string();
}

// Through the loopback program: a version published on Instagram, proposed for TikTok and YouTube
// from tomorrow in the content zone; nothing is written and no event goes out.
TEST(BackfillWeb, MissingNetworksOfAPublishedVersion) {
  // Declared before the process so that it is destroyed after it; the directory must outlive the
  // program that works in it.
  TempDir home;
  WebProcess web(home, {{"KELDRIN_TEST_COMMANDS", "1"}});
  ASSERT_GT(web.port(), 0) << web.stderr_text();
  fs::path db;
  // Searches for the file by name, so the test does not depend on the folder layout under data.
  for (auto& e : fs::recursive_directory_iterator(home / "data"))
    if (e.path().filename() == "library.db") db = e.path();
  ASSERT_FALSE(db.empty());
  // Written straight into the file and not by a command, so no event of the program can stem from
  // the setup. The single post is what the count at the end relies on.
  sqlite(db, "INSERT INTO c_videos(id, source_path, created_at) VALUES (7, '/v/seven.mp4', 0);"
             "INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES (71, 7, 1, 'Seven' || char(10) || '#house');"
             "INSERT INTO c_posts(variant_id, platform, post_type, status, published_at_utc) VALUES (71, 'instagram', 'reel', 'published', 1)");

  // Tells the main thread that the event stream is open. Planning before that could miss an event,
  // and the final check would then pass for the wrong reason.
  std::promise<void> ready;
  // The stream blocks its reader until it ends, so it gets a thread of its own. It returns the
  // whole text it received for the check at the end.
  auto events = std::async(std::launch::async, [&] {
    auto c = web.client();
    std::string got;
    bool signalled = false;
    c.Get("/events", [&](const char* d, std::size_t n) {
      got.append(d, n);
      // The search runs over everything received so far, so a marker split between two chunks is
      // still found. It then keeps matching for every later chunk, and a second set_value would
      // throw, hence the flag.
      if (!signalled && got.find(": connected") != std::string::npos) signalled = true, ready.set_value();
      // Returning false ends the request, which lets the thread finish once the closing event has
      // arrived.
      return got.find("event: last") == std::string::npos;
    });
    return got;
  });
  ready.get_future().wait();

  // Tomorrow is taken in the content zone, not the machine's, since the two can be on different
  // dates. Starting today could fail late in the day, when the day's post times have passed.
  const absl::CivilDay tomorrow = absl::ToCivilDay(absl::Now(), content::zone_named("America/New_York")) + 1;
  auto [status, plan] = web.ipc("content_backfill_plan", {{"variantId", 71}, {"startDate", absl::FormatCivilTime(tomorrow)},
                                                          {"networks", {"youtube", "tiktok"}}});
  ASSERT_EQ(status, 200) << plan.dump();
  ASSERT_EQ(plan.size(), 2u);
  // The request named YouTube first; the answer keeps the planner's own order.
  EXPECT_EQ(plan[0]["platform"], "tiktok");
  EXPECT_EQ(plan[1]["platform"], "youtube");
  EXPECT_EQ(plan[0]["local"], plan[1]["local"]);
  // The default post time is not assumed, only the form: 2030-05-01T18:00 has 16 characters,
  // without seconds or zone.
  EXPECT_EQ(plan[0]["local"].get<std::string>().size(), 16u);
  for (auto& r : plan) {
    Json keys = Json::array();
    for (auto& [k, v] : r.items()) keys.push_back(k);
    // Comparing the full list catches an extra field as well as a missing one; the names stand in
    // alphabetical order.
    EXPECT_EQ(keys, Json({"caption", "local", "platform", "post_type", "variant_id", "variant_no", "yt_title"}));
  }
  // The title joins the first line and the hashtag, which the caption keeps on separate lines.
  EXPECT_EQ(plan[1]["yt_title"], "Seven #house");
  // Still just the Instagram post from the setup; the tool ends its output with a line break.
  EXPECT_EQ(sqlite(db, "SELECT COUNT(*) FROM c_posts"), "1\n");

  // Sent after the plan, so an event caused by the plan would already be in the stream when this
  // one closes it.
  ASSERT_EQ(web.ipc("test_emit", {{"event", "last"}, {"payload", nullptr}}).first, 200);
  EXPECT_EQ(events.get().find("event: content-changed"), std::string::npos);
}

}  // namespace
}  // namespace keldrin

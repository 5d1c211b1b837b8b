// Post analytics and account timelines pulled from the stand-in and written into the store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>
#include <sstream>

#include "mc_fixture.h"
#include "content/local_time.h"
#include "content/metricool.h"
#include "content/pulls.h"
#include "content/settings.h"
#include "core/fileio.h"
#include "fakes/metricool.h"
#include "library/settings.h"
#include "test_util.h"

using namespace keldrin;

namespace {

// 2026-06-01 16:00 UTC, 18:00 in Berlin.
constexpr std::int64_t kNow = 1'780'329'600'000;
constexpr std::int64_t kDay = 86'400'000;
// Paths without method or query: script needs GET and a space in front, and seen adds the question
// mark itself.
const std::string kIg = "/api/v2/analytics/reels/instagram";
const std::string kFb = "/api/v2/analytics/reels/facebook";
const std::string kTt = "/api/v2/analytics/posts/tiktok";

TEST(TimelineByDay, LaterEntryOfADayWins) {
  // May 30 gets 1, then 2.5, then -7 from a later series, and the last one stays. Dropped are the
  // date without a day, the value given as text and the entry with no dateTime. June 1 is missing
  // because its values member is an object and not a list, and the bare 3 is passed over. The
  // largest unsigned 64-bit number has to become a double directly; by way of a signed integer it
  // would turn into -1.
  const Json answer = Json::parse(R"([
    {"values":[{"dateTime":"2026-05-30T00:00:00","value":1},{"dateTime":"2026-05-30T12:00:00","value":2.5},
               {"dateTime":"2026-05","value":3},{"dateTime":"2026-05-31","value":"4"},{"value":5},
               {"dateTime":"2026-05-31T00:00:00","value":18446744073709551615}]},
    {"values":{"dateTime":"2026-06-01","value":6}},
    {"values":[{"dateTime":"2026-05-30","value":-7}]},
    3
  ])");
  EXPECT_EQ(content::timeline_by_day(answer),
            (std::map<std::string, double>{{"2026-05-30", -7}, {"2026-05-31", 18446744073709551615.0}}));
  EXPECT_TRUE(content::timeline_by_day(Json::object()).empty());
}

class MetricsSync : public keldrin::testing::McTest {
 protected:
  void SetUp() override {
    McTest::SetUp();
    seams.now = [this] { return now; };
    seams.youtube = [this](const content::Mc&, const Json&, std::string_view, std::int64_t from, std::int64_t,
                           std::int64_t, std::int64_t, std::string& debug) -> Result<std::vector<content::Stat>> {
      // The replaced pull sends no request, so the start of its window is kept here for the tests
      // to check.
      youtube_from = from;
      // Added before a possible failure, so a failed pull leaves its entries in the debug log too.
      for (int i = 0; i < 4; ++i) debug += "\n[youtube " + std::to_string(i) + "] GET /probe\nstatus 200\n";
      // Runs in the middle of a sync, which lets a test change the store under it.
      if (on_youtube) on_youtube();
      if (youtube_error) return fail(*youtube_error);
      return youtube;
    };
  }
  Result<Json> sync() { return content::sync_metrics(app, false, seams); }
  std::vector<fakes::Metricool::Seen> seen(const std::string& path) {
    std::vector<fakes::Metricool::Seen> out;
    // The question mark ends the path, so a longer path with the same beginning is not counted.
    for (auto& s : mc.seen())
      if (s.target.starts_with(path + "?")) out.push_back(s);
    return out;
  }
  std::string param(const fakes::Metricool::Seen& s, const std::string& key) {
    // A parameter that is missing and one that is empty both read as empty text.
    auto it = s.params.find(key);
    return it == s.params.end() ? "" : it->second;
  }
  std::int64_t scalar(const std::string& q) {
    auto c = lib->conn.lock();
    // A query that gives no value reads as -1, which no count can be.
    return c->query_int(q)->value_or(-1);
  }
  Json content_row() {
    auto c = lib->conn.lock();
    return content::raw_setting(*c, "content").value_or(Json(nullptr));
  }
  int count(std::string_view name) {
    int n = 0;
    for (auto& e : app.events()) n += e.event == name;
    return n;
  }
  // Requests carry local times, so expected bounds are turned into Berlin time, the zone these
  // requests name.
  static std::string local(std::int64_t ms) { return content::utc_ms_to_local(ms, "Europe/Berlin"); }

  content::MetricsSeams seams;
  std::int64_t now = kNow;
  std::int64_t youtube_from = 0;
  std::vector<content::Stat> youtube;
  std::optional<std::string> youtube_error;
  std::function<void()> on_youtube;
};

TEST_F(MetricsSync, ChunksOfThePullWindow) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> first_published;  // days before now
    std::size_t chunks;
    std::int64_t from;  // days before now
  };
  // With no publication the window starts 91 days back. Otherwise it starts a day before the first
  // one, 201 for 200, but no later than 46 days back, as the row with 10 shows. It ends a day
  // after now, so the spans are 92, 202 and 47 days; pieces of 30 days give the 4, 7 and 2 chunks
  // expected.
  const Case cases[] = {
      {"no publication", std::nullopt, 4, 91},
      {"first 200 days ago", 200, 7, 201},
      {"first 10 days ago", 10, 2, 46},
  };
  for (const auto& c : cases) {
    // The variants and posts have to go along with their video, because the next case inserts
    // variant 1 again.
    sql("DELETE FROM c_videos;");
    if (c.first_published)
      sql("INSERT INTO c_videos(id, source_path, created_at) VALUES(1, '/v/1', 0);"
          "INSERT INTO c_variants(id, video_id, variant_no) VALUES(1, 1, 1);"
          "INSERT INTO c_posts(variant_id, platform, post_type, status, published_at_utc) VALUES(1, 'tiktok', 'post',"
          " 'published', " + std::to_string(kNow - *c.first_published * kDay) + ");");
    // Forgets the requests of the case before, so that the chunks counted are those of this run.
    mc.clear();
    ASSERT_TRUE(sync()) << c.name;
    EXPECT_EQ(youtube_from, kNow - c.from * kDay) << c.name;
    for (const auto& path : {kIg, kFb, kTt}) {
      auto chunks = seen(path);
      ASSERT_EQ(chunks.size(), c.chunks) << c.name << " " << path;
      EXPECT_EQ(param(chunks.front(), "from"), local(kNow - c.from * kDay)) << c.name;
      // Each chunk starts at the very time the one before it ends, which leaves no gap for an item
      // to fall into.
      for (std::size_t i = 1; i < chunks.size(); ++i)
        EXPECT_EQ(param(chunks[i], "from"), param(chunks[i - 1], "to")) << c.name;
      EXPECT_EQ(param(chunks.back(), "to"), local(kNow + kDay)) << c.name;
      EXPECT_EQ(param(chunks.back(), "timezone"), "Europe/Berlin");
    }
  }
}

// Instagram items in the first chunk, one for each of the other networks.
void fill(fakes::Metricool& mc, std::vector<content::Stat>& youtube) {
  // With no posts stored the window is 91 days long: 80 days back lies in its first chunk, 5 days
  // back in a later one.
  const std::string early = content::utc_ms_to_local(kNow - 80 * kDay, "Europe/Berlin");
  const std::string late = content::utc_ms_to_local(kNow - 5 * kDay, "Europe/Berlin");
  // The reel ig1 comes twice with different views, so that a test can tell which of the two was
  // kept.
  mc.set_items(kIg, "publishedAt",
               {{{"reelId", "ig1"}, {"url", "https://ig/1"}, {"publishedAt", early}, {"views", 10}},
                {{"reelId", "ig1"}, {"url", "https://ig/1"}, {"publishedAt", early}, {"views", 11}},
                {{"reelId", "ig2"}, {"url", "https://ig/2"}, {"publishedAt", late}, {"views", 20}}});
  // Far from every Instagram reel, so it joins none and is never imported.
  const std::string mid = content::utc_ms_to_local(kNow - 20 * kDay, "Europe/Berlin");
  mc.set_items(kFb, "created", {{{"reelId", "fb1"}, {"created", mid}}});
  // The second item has no createTime, the field that dates a TikTok post.
  mc.set_items(kTt, "createTime", {{{"videoId", "tt1"}, {"createTime", late}}, {{"videoId", "tt-undated"}}});
  auto yt = [](const char* id, std::optional<std::int64_t> at) {
    content::Stat s;
    s.network = "youtube";
    s.id = id;
    s.url = std::string("https://www.youtube.com/watch?v=") + id;
    s.at = at;
    return s;
  };
  // The replaced pull returns all three whatever the window, so the sync itself has to leave out
  // yt2, which has no date, and yt3, which lies 200 days back and so before the 91 days.
  const content::Stat dated = yt("yt1", kNow - 5 * kDay), undated = yt("yt2", std::nullopt),
                      before = yt("yt3", kNow - 200 * kDay);
  youtube = {dated, undated, before};
}

TEST_F(MetricsSync, WhatEachNetworkCounts) {
  fill(mc, youtube);
  auto got = sync();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->at("errors"), Json::array());
  // Twice the same reel counts once; the undated TikTok item reaches the matcher (and is skipped
  // there), the undated and the too early YouTube items do not.
  EXPECT_EQ(got->at("networks"), Json::parse(R"({
    "facebook":{"added":0,"matched":0,"removed":0,"seen":1,"skipped":1},
    "instagram":{"added":2,"matched":0,"removed":0,"seen":2,"skipped":0},
    "tiktok":{"added":1,"matched":0,"removed":0,"seen":2,"skipped":1},
    "youtube":{"added":1,"matched":0,"removed":0,"seen":1,"skipped":0}})"));
  // Of the two entries for ig1 the first was kept, the one with 10 views and not 11.
  EXPECT_EQ(scalar("SELECT views FROM c_metrics m JOIN c_posts p ON p.id = m.post_id WHERE p.platform_media_id = 'ig1'"),
            10);
  EXPECT_EQ(content_row().at("stats_synced_at"), kNow);
  EXPECT_EQ(content_row().at("stats_backfilled"), true);
  // A second run within a minute refreshes the same rows.
  const std::int64_t rows = scalar("SELECT count(*) FROM c_metrics");
  // With the clock 30 seconds on, the count would double if each run added rows of its own.
  now = kNow + 30'000;
  ASSERT_TRUE(sync());
  EXPECT_EQ(scalar("SELECT count(*) FROM c_metrics"), rows);
}

TEST_F(MetricsSync, AFailedChunkDropsItsNetwork) {
  struct Case {
    const char* name;
    int chunk;
    fakes::Metricool::Answer answer;
    std::size_t requests;
    const char* error;
  };
  // Chunks are asked for in order and the first failure ends that network, so a failing third
  // chunk means 3 requests and a failing first chunk 1. The 429 is not tried again, although its
  // Retry-After names a wait.
  const Case cases[] = {
      {"third answers 500", 3, {.status = 500, .headers = {}, .body = R"({"message":"boom"})"}, 3,
       "instagram: Metricool 500 Internal Server Error: boom"},
      {"first answers 429", 1, {.status = 429, .headers = {{"Retry-After", "30"}}, .body = R"({"message":"slow down"})"},
       1, "instagram: Metricool 429 Too Many Requests: slow down"},
  };
  for (const auto& c : cases) {
    fakes::Metricool fresh_mc;  // fresh request counts
    sql("DELETE FROM c_videos;");
    settings({{"tz", "Europe/Berlin"}});
    {
      auto conn = lib->conn.lock();
      ASSERT_TRUE(content::put_setting(*conn, "mc_api_base", Json(fresh_mc.url())));
    }
    fill(fresh_mc, youtube);
    fresh_mc.fail_chunk(kIg, c.chunk, c.answer);
    auto got = sync();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->at("errors"), Json::array({c.error})) << c.name;
    EXPECT_FALSE(got->at("networks").contains("instagram")) << c.name;
    // The other three networks are still applied and reported.
    EXPECT_EQ(got->at("networks").size(), 3u) << c.name;
    std::size_t asked = 0;
    for (auto& s : fresh_mc.seen()) asked += s.target.starts_with(kIg + "?");
    EXPECT_EQ(asked, c.requests) << c.name;
    // In the first case two chunks had already answered, yet nothing of them is stored: a network
    // is applied only when all its chunks have arrived.
    EXPECT_EQ(scalar("SELECT count(*) FROM c_posts WHERE platform = 'instagram'"), 0) << c.name;
  }
}

TEST_F(MetricsSync, AllFourFailing) {
  fakes::Metricool::Answer down{.status = 503, .headers = {}, .body = R"({"message":"down"})"};
  for (const auto& path : {kIg, kFb, kTt}) mc.script("GET " + path, down);
  youtube_error = "Metricool returned no YouTube videos for these dates (details in content-debug.log)";
  // The flag starts as false to show that a run in which every network fails does not set it. The
  // time of the sync is recorded all the same.
  settings({{"tz", "Europe/Berlin"}, {"stats_backfilled", false}});
  auto got = sync();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->at("errors").size(), 4u);
  // The networks report in a fixed order with YouTube last, hence index 3 of the four errors.
  EXPECT_EQ(got->at("errors")[3], "youtube: " + *youtube_error);
  EXPECT_EQ(got->at("networks"), Json::object());
  EXPECT_EQ(content_row().at("stats_backfilled"), false);
  EXPECT_EQ(content_row().at("stats_synced_at"), kNow);
  EXPECT_TRUE(std::filesystem::exists(app.data_dir() / "content-debug.log"));
  EXPECT_EQ(count("content-changed"), 1);
  // The five timelines are asked for even though no network gave any posts.
  EXPECT_EQ(seen("/api/v2/analytics/timelines").size(), 5u);
}

TEST_F(MetricsSync, DebugLog) {
  ASSERT_TRUE(sync());
  auto text = read_file(app.data_dir() / "content-debug.log");
  ASSERT_TRUE(text);
  // The heading carries the local time, 18:00 in Berlin for 16:00 UTC. The blank line after it
  // comes from the line break that each entry of the replaced pull starts with.
  EXPECT_TRUE(text->starts_with("stats sync 2026-06-01T18:00:00\n\n[youtube 0] ")) << *text;
  std::size_t entries = 0;
  // Searching on from at + 1 steps past the match just counted; from at itself the loop would find
  // the same one forever.
  for (auto at = text->find("[youtube "); at != std::string::npos; at = text->find("[youtube ", at + 1)) ++entries;
  EXPECT_EQ(entries, 4u);
  EXPECT_EQ(text->find(mc.token), std::string::npos);
}

TEST_F(MetricsSync, ARowRemovedDuringTheRunHoldsOnlyWhatTheRunWrites) {
  fill(mc, youtube);
  // Deletes the row after the sync has started and before it records its result.
  on_youtube = [this] { sql("DELETE FROM settings WHERE key = 'content';"); };
  ASSERT_TRUE(sync());
  // Writing back a copy of the row read at the start would bring the time zone and ids back. The
  // run must add its two values to whatever the row holds at the end.
  EXPECT_EQ(content_row(), (Json{{"stats_backfilled", true}, {"stats_synced_at", kNow}}));
}

TEST_F(MetricsSync, FollowerTimelines) {
  // Values are rounded with halves going away from zero: 12.5 becomes 13, the -2.5 below becomes
  // -3, and 7.4999 becomes 7. For May 31 the later entry replaces the 1.
  mc.set_timeline("followers", "instagram",
                  Json::parse(R"([{"values":[{"dateTime":"2026-05-30T00:00:00","value":12.5},
                                             {"dateTime":"2026-05-31T00:00:00","value":1},
                                             {"dateTime":"2026-05-31T00:00:00","value":7.4999}]}])"));
  mc.set_timeline("pageFollows", "facebook", Json::parse(R"([{"values":[{"dateTime":"2026-05-30","value":-2.5}]}])"));
  // Views are summed and not kept by day: 100.25 and 0.5 make 100.75, stored as 101 under today's
  // date, June 1.
  mc.set_timeline("views", "youtube",
                  Json::parse(R"([{"values":[{"dateTime":"2026-05-20","value":100.25},{"dateTime":"2026-05-21","value":0.5}]}])"));
  auto got = sync();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->at("follower_days"), 4);
  // Requests are recorded in order: Instagram followers come first and YouTube views fifth. The
  // follower window runs from May 18 to June 1, 15 days with both ends counted.
  auto ig = seen("/api/v2/analytics/timelines")[0];
  EXPECT_EQ(ig.target,
            "/api/v2/analytics/timelines?from=2026-05-18T00:00:00&to=2026-06-01T23:59:59&timezone=Europe%2FBerlin"
            "&metric=followers&network=instagram&subject=account&userId=U&blogId=42");
  auto views = seen("/api/v2/analytics/timelines")[4];
  // May 5 to June 1 is 28 days with both ends counted, the span in the name youtubeViews28.
  EXPECT_EQ(param(views, "from"), "2026-05-05T00:00:00");
  EXPECT_EQ(param(views, "metric"), "views");
  // Held until the test ends, because the statement below reads through this connection.
  auto c = lib->conn.lock();
  auto st = c->prepare("SELECT date, data FROM artist_snapshots ORDER BY date");
  std::map<std::string, Json> snaps;
  while (*st->step()) snaps[st->text(0)] = Json::parse(st->text(1));
  EXPECT_EQ(snaps.at("2026-05-30"), Json::parse(R"({"date":"2026-05-30","facebook":-3,"instagram":13})"));
  EXPECT_EQ(snaps.at("2026-05-31"), Json::parse(R"({"date":"2026-05-31","instagram":7})"));
  EXPECT_EQ(snaps.at("2026-06-01"), Json::parse(R"({"date":"2026-06-01","youtubeViews28":101})"));
  // One event for the whole run, although three days were written.
  EXPECT_EQ(count("artist-changed"), 1);
}

TEST_F(MetricsSync, NoTimelineDataWritesNothing) {
  // A series with no values must not be stored as 0 views.
  mc.set_timeline("views", "youtube", Json::parse(R"([{"values":[]}])"));
  auto got = sync();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->at("follower_days"), 0);
  EXPECT_EQ(count("artist-changed"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM artist_snapshots"), 0);
}

TEST_F(MetricsSync, AnUnknownZoneGoesAsStoredAndTimelinesUseNewYork) {
  settings({{"tz", "Mars/Base"}});
  ASSERT_TRUE(sync());
  auto ig = seen(kIg);
  ASSERT_FALSE(ig.empty());
  // The post requests pass the stored name on, with its slash escaped, even though their times are
  // worked out in New York time.
  EXPECT_NE(ig[0].target.find("&timezone=Mars%2FBase&"), std::string::npos) << ig[0].target;
  // 16:00 UTC is noon in New York.
  EXPECT_EQ(param(ig.back(), "to"), "2026-06-02T12:00:00");
  // Here the zone named is the one the times are worked out in, so the unknown name does not reach
  // the timelines.
  auto timelines = seen("/api/v2/analytics/timelines");
  ASSERT_EQ(timelines.size(), 5u);
  for (auto& t : timelines) EXPECT_NE(t.target.find("&timezone=America%2FNew_York&"), std::string::npos) << t.target;
}

TEST_F(MetricsSync, TheCommand) {
  settings({{"user_id", ""}});
  // An empty user ID counts as missing and stops the command before it sends a request.
  EXPECT_EQ(error("content_sync_stats", {{"full", true}}),
            "Add your Metricool user ID and brand (blog) ID in Content → Settings.");
  EXPECT_TRUE(mc.seen().empty());
}

// Killed while it applies a large Instagram answer, the store stays whole and the next run ends
// where a clean one does.
TEST_F(MetricsSync, KilledDuringTheApplyTheNextRunEndsAsACleanOne) {
  // Enough items to make applying them the longest part of a run, which is where the kill has to
  // land.
  constexpr int kItems = 10000;
  // The items lie a minute apart from 60 days back; 10000 minutes are just under 7 days, so all of
  // them fall inside the window.
  std::vector<Json> items;
  for (int i = 0; i < kItems; ++i)
    items.push_back({{"reelId", "r" + std::to_string(i)},
                     {"url", "https://ig/" + std::to_string(i)},
                     {"content", "Clip number " + std::to_string(i)},
                     {"publishedAt", local(kNow - 60 * kDay + i * 60'000)},
                     {"views", i}});
  mc.set_items(kIg, "publishedAt", std::move(items));
  const auto data = app.data_dir();
  // A known text, so that after the kill an untouched log can be told from a new one.
  ASSERT_TRUE(write_file_atomic(data / "content-debug.log", "old log\n"));
  {
    auto c = lib->conn.lock();
    // Moves everything still in the write-ahead log into library.db. The copy below takes that one
    // file and would otherwise miss the latest rows.
    ASSERT_TRUE(c->exec("PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  const auto before = tmp / "before.db";
  // Taken before the first sync, so the killed run starts from the same state as the clean one.
  std::filesystem::copy_file(data / "library.db", before);
  auto metric_rows = [](const std::filesystem::path& db) {
    auto c = db::Connection::open(db);
    return c ? c->query_int("SELECT count(*) FROM c_metrics")->value_or(-1) : -1;
  };

  const auto t0 = std::chrono::steady_clock::now();
  // This run serves twice: its row count is the result to reach, and its duration decides when to
  // kill the other run.
  ASSERT_TRUE(sync());
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  const std::int64_t clean = metric_rows(data / "library.db");
  ASSERT_EQ(clean, kItems);

  TempDir copy;
  std::filesystem::copy_file(before, copy / "library.db");
  ASSERT_TRUE(write_file_atomic(copy / "content-debug.log", "old log\n"));
  // Most of a run is the Instagram apply: a moment inside the first run's first half lands in it.
  std::mt19937 rng(103);
  // The moment lies between one tenth and six tenths of the measured time: for a run of 1000000
  // microseconds, from 100000 to 600000. The fixed seed repeats the random number, but the moment
  // still follows the speed of the machine.
  ASSERT_TRUE(keldrin::testing::killed_during(
      copy.path(), [&](host::App& child) { (void)content::sync_metrics(child, false, seams); },
      std::chrono::microseconds(took.count() / 10 + rng() % (took.count() / 2 + 1))));

  {
    auto c = db::Connection::open(copy / "library.db");
    ASSERT_TRUE(c);
    // An imported item is a video with a variant and a post. A video lacking them would be half an
    // item, left by an apply that was cut off between its inserts.
    EXPECT_EQ(**c->query_int("SELECT count(*) FROM c_videos v WHERE NOT EXISTS (SELECT 1 FROM c_variants x JOIN "
                             "c_posts p ON p.variant_id = x.id WHERE x.video_id = v.id)"),
              0);
  }
  auto log = read_file(copy / "content-debug.log");
  ASSERT_TRUE(log);
  // The log is either still the old text or a complete new one, from its heading to the status
  // line of the last entry. A partly written file would fail here.
  if (*log != "old log\n") {
    EXPECT_TRUE(log->starts_with("stats sync 2026-06-01T18:00:00\n")) << *log;
    EXPECT_TRUE(log->ends_with("status 200\n")) << *log;
  }
  // A new app opens the store left by the killed run, as a restart of the program would.
  keldrin::testing::TestApp again;
  {
    auto reopened = Library::open(copy.path());
    ASSERT_TRUE(reopened);
    again.manage(*reopened);
    ASSERT_TRUE(content::sync_metrics(again, false, seams));
  }
  // The same count as after the clean run: items stored before the kill are not added twice, and
  // those it cut off are made up for.
  EXPECT_EQ(metric_rows(copy / "library.db"), clean);
}

}  // namespace

// The default posting plan of a video and the edited plan saved as drafts: through the command
// table on a real library file, through the loopback program, and under kill -9.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "command_fixture.h"
#include "content/plan.h"
#include "content/settings.h"
#include "core/process.h"
#include "test_util.h"
#include "web_process.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CommandTest;
using testing::WebProcess;

// Video 1 has versions 11 and 12, video 2 has version 21 as the stranger that saves to video 1
// must not touch. char(10) puts a real line break in the caption, so the hashtag stands on its own
// line.
constexpr const char* kVideo = R"sql(
INSERT INTO c_videos(id, source_path, status, created_at) VALUES (1, '/v/one.mp4', 'inbox', 0), (2, '/v/two.mp4', 'inbox', 0);
INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES
  (11, 1, 1, 'Night drive' || char(10) || '#techno'), (12, 1, 2, 'Second cut'), (21, 2, 1, 'Other video');
)sql";

// Seeds the two videos for each test and reads results straight from the tables, not through the
// commands under test. The helpers that touch the database hold the connection lock only for their
// own call, so a test can run a command right after one.
class ContentPlanTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    sql(kVideo);
  }
  // Lays the patch over the stored object key by key. Keys left out keep the value of an earlier
  // call in the same test, so a table of cases has to set each switch it depends on.
  void settings(Json patch) {
    auto c = lib->conn.lock();
    Json stored = content::raw_setting(*c, "content").value_or(Json::object());
    for (auto& [k, v] : patch.items()) stored[k] = v;
    // A failed assertion here leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(content::put_setting(*c, "content", stored));
  }
  // The posts of video 1 as (variant, platform, type, status, time, title), in id order.
  Json posts() {
    auto c = lib->conn.lock();
    // The join finds the video through the version, since the query has no video column on the
    // post to filter by. Ordering by id gives insertion order, which lets tests compare rows by
    // index.
    auto st = c->prepare(
        "SELECT p.variant_id, p.platform, p.post_type, p.status, p.scheduled_at_utc, p.yt_title, p.caption FROM c_posts p "
        "JOIN c_variants x ON x.id=p.variant_id WHERE x.video_id=1 ORDER BY p.id");
    // Index 4 is the time, with SQL NULL kept apart from 0 as JSON null; 5 is the title and 6 the
    // caption.
    Json out = Json::array();
    while (*st->step())
      out.push_back(Json::array({st->int64(0), st->text(1), st->text(2), st->text(3),
                                 st->is_null(4) ? Json() : Json(st->int64(4)), st->text(5), st->text(6)}));
    return out;
  }
  // A video without a readable status gives an empty string, which equals none of the expected
  // names.
  std::string video_status(int id = 1) {
    auto c = lib->conn.lock();
    return c->query_text("SELECT status FROM c_videos WHERE id=?1", std::int64_t{id})->value_or("");
  }
  // A running total since the test began, not the number since the last call; tests that need a
  // difference take the count before.
  std::size_t changed() {
    std::size_t n = 0;
    for (auto& e : app.events()) n += e.event == "content-changed";
    return n;
  }
  // The fields a client sends for one post. The empty title leaves it to the save to make one, and
  // the type is "reel" on every network unless a test changes it.
  static Json row(std::int64_t variant, std::string platform, std::string local, std::string caption = "Night drive") {
    return {{"variant_id", variant}, {"platform", platform}, {"local", local}, {"caption", caption},
            {"yt_title", ""}, {"post_type", "reel"}};
  }
  // (variant_no, platform, post_type) of each plan row.
  static Json shape(const Json& plan) {
    // Drops times and texts, so that two plans can be compared by which posts they hold and in
    // what order.
    Json out = Json::array();
    for (auto& r : plan) out.push_back({r["variant_no"], r["platform"], r["post_type"]});
    return out;
  }
};

// The table spells out three rules. meta_manual takes Instagram and Facebook out; fb_main adds
// Facebook; trial_to_tt_yt lets later versions go to TikTok and YouTube too, which they do anyway
// under meta_manual. Version 1 gets a normal Instagram reel, version 2 a trial reel. Example:
// false, false, false leaves version 2 with its trial reel alone, four rows in total.
TEST_F(ContentPlanTest, NetworksFollowTheSwitchesAndTheVersion) {
  using T = std::vector<std::tuple<int, const char*, const char*>>;
  struct Case {
    // Json rather than bool, because some cases store a string, a number or null in the switch.
    Json meta, fb, trial;
    T expected;
  };
  const Case cases[] = {
      {false, true, true, {{1, "instagram", "reel"}, {1, "facebook", "reel"}, {1, "tiktok", "post"}, {1, "youtube", "short"},
                           {2, "instagram", "trial_reel"}, {2, "facebook", "reel"}, {2, "tiktok", "post"}, {2, "youtube", "short"}}},
      {false, true, false, {{1, "instagram", "reel"}, {1, "facebook", "reel"}, {1, "tiktok", "post"}, {1, "youtube", "short"},
                            {2, "instagram", "trial_reel"}, {2, "facebook", "reel"}}},
      {false, false, true, {{1, "instagram", "reel"}, {1, "tiktok", "post"}, {1, "youtube", "short"},
                            {2, "instagram", "trial_reel"}, {2, "tiktok", "post"}, {2, "youtube", "short"}}},
      {false, false, false, {{1, "instagram", "reel"}, {1, "tiktok", "post"}, {1, "youtube", "short"},
                             {2, "instagram", "trial_reel"}}},
      // By hand on the two Meta networks: TikTok and YouTube only, whatever the others say.
      {true, true, true, {{1, "tiktok", "post"}, {1, "youtube", "short"}, {2, "tiktok", "post"}, {2, "youtube", "short"}}},
      {true, true, false, {{1, "tiktok", "post"}, {1, "youtube", "short"}, {2, "tiktok", "post"}, {2, "youtube", "short"}}},
      {true, false, false, {{1, "tiktok", "post"}, {1, "youtube", "short"}, {2, "tiktok", "post"}, {2, "youtube", "short"}}},
      // Only the JSON true counts as on.
      {false, "true", false, {{1, "instagram", "reel"}, {1, "tiktok", "post"}, {1, "youtube", "short"},
                              {2, "instagram", "trial_reel"}}},
      {"true", 1, nullptr, {{1, "instagram", "reel"}, {1, "tiktok", "post"}, {1, "youtube", "short"},
                            {2, "instagram", "trial_reel"}}},
  };
  for (const auto& c : cases) {
    // One slot a day, so that each version needs a day of its own and the expected times below
    // stay simple.
    settings({{"meta_manual", c.meta}, {"fb_main", c.fb}, {"trial_to_tt_yt", c.trial}, {"post_slots", "18:00"}});
    SCOPED_TRACE(c.meta.dump() + " " + c.fb.dump() + " " + c.trial.dump());
    Json plan = ok("content_default_plan", {{"videoId", 1}, {"startDate", "2030-05-01"}});
    // Built as an array of arrays in table order: the comparison checks the order of the rows as
    // well as their presence.
    Json want = Json::array();
    for (auto& [no, net, type] : c.expected) want.push_back({no, net, type});
    EXPECT_EQ(shape(plan), want);
    for (auto& r : plan) {
      // The networks of one version share a time; the second version falls on the day after the
      // start date.
      EXPECT_EQ(r["local"], r["variant_no"] == 1 ? "2030-05-01T18:00" : "2030-05-02T18:00");
      EXPECT_EQ(r["variant_id"], r["variant_no"] == 1 ? 11 : 12);
      // variant_id, variant_no, platform, local, caption, yt_title and post_type. A field added to
      // the rows has to be counted here.
      EXPECT_EQ(r.size(), 7u);
      // Checked on each network's row, not just on YouTube's.
      EXPECT_TRUE(r["yt_title"].is_string() && !r["yt_title"].get<std::string>().empty());
    }
  }
  // Asking for a plan is a pure read: it stores no post and announces no change.
  EXPECT_EQ(changed(), 0u);
  EXPECT_EQ(posts(), Json::array());
}

// The steps build on each other: each insert adds to the posts already there, and the plan shrinks
// from eight rows to four to none.
TEST_F(ContentPlanTest, WhichVersionsArePlanned) {
  settings({{"post_slots", "18:00"}});
  auto plan = [&](std::int64_t video) { return ok("content_default_plan", {{"videoId", video}, {"startDate", "2030-05-01"}}); };

  // A draft, failed or removed post does not take a version out.
  sql("INSERT INTO c_posts(variant_id, platform, post_type, status, scheduled_at_utc) VALUES"
      " (11, 'tiktok', 'post', 'draft', 1), (12, 'tiktok', 'post', 'failed', 1), (12, 'youtube', 'short', 'removed', 1)");
  // Two versions on four networks. With only the slot set, the defaults plan Facebook, and TikTok
  // and YouTube for the second version.
  EXPECT_EQ(plan(1).size(), 8u);

  // V1 live: V2 alone, planned as a later version on the start day.
  sql("INSERT INTO c_posts(variant_id, platform, post_type, status) VALUES (11, 'youtube', 'short', 'published')");
  // One published YouTube post takes version 1 out on all four networks, not just on YouTube.
  Json only_v2 = plan(1);
  ASSERT_EQ(only_v2.size(), 4u);
  EXPECT_EQ(only_v2[0]["platform"], "instagram");
  // The type follows the version number, not the place in the plan: version 2 stays a trial reel
  // though it is now planned first.
  EXPECT_EQ(only_v2[0]["post_type"], "trial_reel");
  for (auto& r : only_v2) EXPECT_EQ(r["local"], "2030-05-01T18:00");

  // A scheduled post counts like a published one, so version 2 drops out too and nothing is left
  // to plan.
  sql("INSERT INTO c_posts(variant_id, platform, post_type, status) VALUES (12, 'tiktok', 'post', 'scheduled')");
  EXPECT_EQ(plan(1), Json::array());
  // An unknown video gives an empty plan, not an error.
  EXPECT_EQ(plan(99), Json::array());

  // The date must be exactly year, month and day with leading zeros and must exist: a time part,
  // another order, 30 February, a single digit or a space at either end is refused.
  for (const char* bad : {"2026-06-01T00:00", "01-06-2026", "2026-02-30", "2026-6-1", " 2026-06-01", "", "2026-06-01 "})
    EXPECT_EQ(error("content_default_plan", {{"videoId", 1}, {"startDate", bad}}), "bad start date") << bad;
  EXPECT_EQ(changed(), 0u);
}

TEST_F(ContentPlanTest, CaptionsAndTitlesOfEachRow) {
  // The template is both what gets added to a caption and the pattern for finding such lines
  // already in it: "dm me now" matches it without the quoted keyword.
  settings({{"post_slots", "18:00"}, {"cta_template", "DM me \"{keyword}\""}});
  sql("INSERT INTO c_songs(id, title, dm_keyword, created_at) VALUES (5, 'Night', 'NIGHT', 0); UPDATE c_videos SET song_id=5 WHERE id=1;"
      "UPDATE c_variants SET caption='Night drive' || char(10) || 'dm me now' || char(10) || '#techno' WHERE id=11");
  Json plan = ok("content_default_plan", {{"videoId", 1}, {"startDate", "2030-05-01"}});
  ASSERT_GE(plan.size(), 4u);
  // The first four rows are version 1 on its four networks, the only ones whose caption was
  // changed above.
  for (int i = 0; i < 4; ++i) {
    const auto& r = plan[static_cast<std::size_t>(i)];
    const std::string net = r["platform"];
    const std::string caption = r["caption"];
    EXPECT_EQ(caption.find("dm me now"), std::string::npos) << net;  // the pattern's lines go
    // One comparison covers both directions: the call to action must be there on Instagram and
    // Facebook and absent elsewhere. The search is case-sensitive, so "Night drive" does not count
    // as the keyword.
    EXPECT_EQ(caption.find("NIGHT") != std::string::npos, net == "instagram" || net == "facebook") << caption;
    // The title joins the first caption line with the hashtag line and leaves out the line between
    // them.
    EXPECT_EQ(r["yt_title"], "Night drive #techno") << net;
  }
}

TEST_F(ContentPlanTest, LocalTimesInTheContentZone) {
  struct Case {
    const char* zone;
    const char* local;
    std::int64_t utc;
  };
  // Checked by hand: 02:30 on 8 March does not exist, reads as 03:30 EDT and is 07:30 UTC. 01:30
  // on 1 November comes twice, and the earlier, still EDT, is 05:30 UTC. Lord Howe skips only half
  // an hour, yet 02:15 still moves a whole hour to 03:15 at UTC+11, 16:15 UTC the day before. The
  // last row shows that outer spaces are accepted and seconds kept.
  const Case cases[] = {
      {"America/New_York", "2026-03-08T02:30", 1772955000000},  // skipped: read an hour on
      {"America/New_York", "2026-11-01T01:30", 1793511000000},  // repeated: the earlier
      {"Australia/Lord_Howe", "2026-10-04T02:15", 1791044100000},
      {"America/New_York", " 2026-07-01 09:05:30 ", 1782911130000},
  };
  for (const auto& c : cases) {
    settings({{"tz", c.zone}});
    ok("content_save_plan", {{"videoId", 1}, {"posts", {row(11, "tiktok", c.local)}}});
    auto p = posts();
    // Still one post in every round, since each save replaces the draft of the round before.
    ASSERT_EQ(p.size(), 1u) << c.local;
    EXPECT_EQ(p[0][4], c.utc) << c.zone << " " << c.local;
  }
}

// A save is all or nothing. The state is set up so that each kind of partial work would show: a
// deleted draft, a replaced failed post, a new row or a changed video status.
TEST_F(ContentPlanTest, RefusedRowsLeaveThePlanAsItWas) {
  settings({{"tz", "America/New_York"}});
  ok("content_save_plan", {{"videoId", 1}, {"posts", {row(11, "tiktok", "2030-01-01T10:00"), row(12, "youtube", "2030-01-02T10:00")}}});
  // The save above made the video "planned"; back at "inbox", a refused save that still touched
  // the status would be seen.
  sql("UPDATE c_posts SET status='failed' WHERE platform='youtube'; UPDATE c_videos SET status='inbox' WHERE id=1");
  const Json before = posts();
  // Taken after the valid save, whose own event must not count against the refused ones.
  const auto events = changed();
  Json good = row(11, "instagram", "2030-02-01T10:00");
  Json odd = row(11, "tiktok", "2030-02-01T10:00");
  struct Case {
    Json bad;
    std::string text;
  };
  Json empty_caption = row(11, "tiktok", "2030-02-01T10:00", "  ");
  // A version id must be a JSON integer, so 1.5 and "11" count as missing. Platform names are
  // case-sensitive, and one that is not a string is reported as an empty name. A missing time
  // reads as an empty one.
  const Case cases[] = {
      {[&] { Json r = odd; r["variant_id"] = 1.5; return r; }(), "variant missing"},
      {[&] { Json r = odd; r["variant_id"] = "11"; return r; }(), "variant missing"},
      {[&] { Json r = odd; r.erase("variant_id"); return r; }(), "variant missing"},
      {row(21, "tiktok", "2030-02-01T10:00"), "That variant isn't part of this video."},
      {row(11, "TikTok", "2030-02-01T10:00"), "unknown platform TikTok"},
      {[&] { Json r = odd; r["platform"] = 7; return r; }(), "unknown platform "},
      {row(11, "tiktok", "2026-02-30T10:00"), "Bad time \"2026-02-30T10:00\""},
      {[&] { Json r = odd; r.erase("local"); return r; }(), "Bad time \"\""},
      {empty_caption, "Every post needs a caption (the first line is the TikTok title)."},
  };
  for (const auto& c : cases) {
    // The bad row stands between good ones: a save that wrote rows as it went would already have
    // stored the first when it met the second.
    EXPECT_EQ(error("content_save_plan", {{"videoId", 1}, {"posts", {good, c.bad, good}}}), c.text) << c.bad.dump();
    EXPECT_EQ(posts(), before) << c.bad.dump();
    EXPECT_EQ(video_status(), "inbox") << c.bad.dump();
  }
  EXPECT_EQ(changed(), events);
}

TEST_F(ContentPlanTest, SavingReplacesOnlyTheUnsentPosts) {
  settings({{"tz", "America/New_York"}});
  // For video 1, posts 1 and 2 are already scheduled and must stay, while drafts 3, 4 and 5 must
  // go. Post 6 is a draft of the other video.
  sql("INSERT INTO c_posts(id, variant_id, platform, post_type, status, scheduled_at_utc) VALUES"
      " (1, 11, 'instagram', 'reel', 'scheduled', 5), (2, 12, 'tiktok', 'post', 'scheduled', 6),"
      " (3, 11, 'tiktok', 'post', 'draft', 7), (4, 12, 'youtube', 'short', 'draft', 8), (5, 12, 'facebook', 'reel', 'draft', 9),"
      " (6, 21, 'tiktok', 'post', 'draft', 10)");
  const std::string long_title(120, 'T');
  Json yt = row(12, "youtube", "2030-01-02T10:00", "Second cut");
  // Spaces around a title longer than the limit tell the order of the two steps: cutting first
  // would leave 98 letters, trimming first leaves 100.
  yt["yt_title"] = "  " + long_title + "  ";
  Json tt = row(11, "tiktok", "2030-01-01T10:00", "Night drive\n#techno");
  tt.erase("post_type");
  ok("content_save_plan", {{"videoId", 1}, {"posts", {tt, yt}}});
  Json p = posts();
  // The two scheduled posts come first by id, then the two new drafts.
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0][3], "scheduled");
  EXPECT_EQ(p[1][3], "scheduled");
  // No post type: "reel"; no title on a TikTok row: the caption's.
  EXPECT_EQ(Json({p[2][0], p[2][1], p[2][2], p[2][3], p[2][4], p[2][5]}),
            Json({11, "tiktok", "reel", "draft", 1893510000000, "Night drive #techno"}));
  // Trimmed, then cut to 100 characters.
  EXPECT_EQ(p[3][5], std::string(100, 'T'));
  EXPECT_EQ(p[3][3], "draft");
  EXPECT_EQ(video_status(), "planned");
  // One event for the whole save, however many rows it replaced.
  EXPECT_EQ(changed(), 1u);
  {
    // The inner block gives the lock back before the helpers below ask for it.
    auto c = lib->conn.lock();
    EXPECT_EQ(**c->query_int("SELECT COUNT(*) FROM c_posts WHERE variant_id=21"), 1);  // another video's draft stays
  }

  // An empty plan still plans an inbox video; a scheduled video keeps its status.
  sql("UPDATE c_videos SET status='inbox' WHERE id=1");
  ok("content_save_plan", {{"videoId", 1}, {"posts", Json::array()}});
  // The empty plan removed the two drafts and left the two scheduled posts.
  EXPECT_EQ(posts().size(), 2u);
  EXPECT_EQ(video_status(), "planned");
  sql("UPDATE c_videos SET status='scheduled' WHERE id=1");
  ok("content_save_plan", {{"videoId", 1}, {"posts", {row(11, "tiktok", "2030-01-01T10:00")}}});
  EXPECT_EQ(video_status(), "scheduled");
  // Three accepted saves so far, the empty one included.
  EXPECT_EQ(changed(), 3u);
}

// Killed at any moment of a run of 200-row saves, the video's unsent posts are one whole plan.
TEST(ContentPlanCrash, UnsentPostsAreAlwaysOneWholePlan) {
  TempDir tmp;
  // Every row of one plan carries the same caption, and the tag differs from save to save within a
  // round. Rows of two plans mixed together would therefore show as two distinct captions.
  auto plan = [](int tag) {
    std::vector<Json> rows;
    for (int i = 0; i < 200; ++i)
      rows.push_back({{"variant_id", 11 + i % 2}, {"platform", i % 2 ? "tiktok" : "youtube"},
                      {"local", fmt::format("2030-01-{:02}T{:02}:00", 1 + i % 28, i % 24)},
                      {"caption", fmt::format("Plan {}", tag)}, {"yt_title", ""}});
    return rows;
  };
  {
    // The block closes this library before the first fork, because an SQLite connection must not
    // be carried into a child process.
    auto lib = Library::open(tmp / "data");
    ASSERT_TRUE(lib);
    auto c = (*lib)->conn.lock();
    ASSERT_TRUE(c->exec(kVideo));
    // A complete plan is in place before the first round, so even a child killed before its first
    // save finishes leaves 200 rows to count.
    ASSERT_TRUE(content::save_plan(*c, 1, plan(0)));
  }
  // A fixed seed gives the same waits on each run, though where a kill lands still depends on the
  // machine.
  std::mt19937 rng(54);
  for (int round = 1; round <= 50; ++round) {
    // The pipe tells the parent when the child has opened the library; without it the kill could
    // land during the opening and test no save at all.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      auto lib = Library::open(tmp / "data");
      // _exit, not exit: the child must not run the parent's exit handlers or flush its copied
      // buffers. The codes tell a failed open from a failed write.
      if (!lib) ::_exit(2);
      testing::TestApp app;
      app.manage(*lib);
      for (int i = 0;; ++i) {
        // Written once, just before the first save, so that the wait in the parent starts when the
        // saving does.
        if (i == 0 && ::write(ready[1], "r", 1) != 1) ::_exit(3);
        (void)content::content_save_plan(app, **lib, 1, plan(round * 1000 + i));
      }
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so a child that dies early gives end of file and a
    // failed assertion here, not a wait without end.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "round " << round;
    ::close(ready[0]);
    // Up to 60 ms, so that the kills spread over different points of the saves.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Proves the child was still saving: one that had exited by itself would make the round
    // worthless.
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;
    // A fresh connection, as after a restart: SQLite discards the unfinished transaction the
    // killed process left behind.
    auto c = db::Connection::open(tmp / "data" / "library.db");
    ASSERT_TRUE(c);
    // Fewer or more than 200 would mean that the old plan was removed without the new one, or that
    // both stayed.
    EXPECT_EQ(**c->query_int("SELECT COUNT(*) FROM c_posts WHERE status IN ('draft','failed')"), 200) << "round " << round;
    EXPECT_EQ(**c->query_int("SELECT COUNT(DISTINCT caption) FROM c_posts"), 1) << "round " << round;
  }
}

// Runs the sqlite3 shell beside the program under test, waiting up to five seconds for its locks.
// Returns the printed rows, each ending in a line break. A failure is recorded with EXPECT because
// ASSERT cannot be used in a function that returns a value.
std::string sqlite(const fs::path& db, const std::string& text) {
  auto out = process::run({"sqlite3", "-cmd", ".timeout 5000", db.string(), text});
  EXPECT_TRUE(out && out->exit_code == 0) << text;
  return out ? out->out : std::string();
}

// Through the loopback program in another system zone: the plan across the spring change, saved
// as it stands; then a post of another video keeps the default plan away from its time.
TEST(ContentPlanWeb, DefaultPlanSavedAsItStands) {
  TempDir home;
  // The process runs in Tokyo time while the content zone is New York, so a step that used the
  // system zone would give times hours away from those expected.
  WebProcess web(home, {{"TZ", "Asia/Tokyo"}, {"KELDRIN_TEST_COMMANDS", "1"}});
  ASSERT_GT(web.port(), 0) << web.stderr_text();
  fs::path db;
  // Found by name, so the test does not depend on where below the data folder the library is
  // placed.
  for (auto& e : fs::recursive_directory_iterator(home / "data"))
    if (e.path().filename() == "library.db") db = e.path();
  ASSERT_FALSE(db.empty());
  sqlite(db, "INSERT INTO settings(key, value) VALUES('content', '{\"tz\":\"America/New_York\",\"post_slots\":\"18:00\"}')"
             " ON CONFLICT(key) DO UPDATE SET value=excluded.value;"
             "INSERT INTO c_videos(id, source_path, created_at) VALUES (7, '/v/seven.mp4', 0);"
             "INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES (71, 7, 1, 'One'), (72, 7, 2, 'Two'), (73, 7, 3, 'Three');");

  std::promise<void> ready;
  // Get keeps its thread for as long as the stream is open, so the listener runs beside the test
  // and hands over all it heard at the end.
  auto events = std::async(std::launch::async, [&] {
    auto c = web.client();
    std::string got;
    bool signalled = false;
    c.Get("/events", [&](const char* d, std::size_t n) {
      // Text is collected before it is searched, because a marker may be split between two chunks.
      got.append(d, n);
      // The flag is needed: the marker stays in the collected text, and setting a promise twice
      // throws.
      if (!signalled && got.find(": connected") != std::string::npos) signalled = true, ready.set_value();
      // Returning false closes the stream, which the "last" event sent at the end of the test
      // brings about.
      return got.find("event: last") == std::string::npos;
    });
    return got;
  });
  // Nothing is saved until the listener is connected; otherwise its event could pass unheard.
  ready.get_future().wait();

  auto [status, plan] = web.ipc("content_default_plan", {{"videoId", 7}, {"startDate", "2027-03-13"}});
  ASSERT_EQ(status, 200) << plan.dump();
  Json shape = Json::array(), locals = Json::array();
  for (auto& r : plan) {
    // Packs version and network into one number, so 202 is version 2 on Facebook. The list then
    // checks completeness and order at once.
    shape.push_back(r["variant_no"].get<int>() * 100 + (r["platform"] == "instagram" ? 1 : r["platform"] == "facebook" ? 2 : r["platform"] == "tiktok" ? 3 : 4));
    // One network is enough for the times, as it has one row per version.
    if (r["platform"] == "instagram") locals.push_back(r["local"]);
    EXPECT_EQ(r["post_type"], r["platform"] == "instagram" ? (r["variant_no"] == 1 ? "reel" : "trial_reel")
                              : r["platform"] == "facebook" ? "reel" : r["platform"] == "tiktok" ? "post" : "short");
  }
  EXPECT_EQ(shape, Json({101, 102, 103, 104, 201, 202, 203, 204, 301, 302, 303, 304}));
  EXPECT_EQ(locals, Json({"2027-03-13T18:00", "2027-03-14T18:00", "2027-03-15T18:00"}));

  ASSERT_EQ(web.ipc("content_save_plan", {{"videoId", 7}, {"posts", plan}}).first, 200);
  // 18:00 in New York on three days. The first two lie 82,800 seconds apart, 23 hours, because the
  // clocks go forward on 14 March 2027; the next two lie 24 hours apart.
  EXPECT_EQ(sqlite(db, "SELECT DISTINCT scheduled_at_utc || ' ' || status FROM c_posts ORDER BY 1"),
            "1804978800000 draft\n1805061600000 draft\n1805148000000 draft\n");
  // Three versions on four networks.
  EXPECT_EQ(sqlite(db, "SELECT COUNT(*) FROM c_posts"), "12\n");
  EXPECT_EQ(sqlite(db, "SELECT status FROM c_videos WHERE id=7"), "planned\n");

  // Another video's scheduled Instagram post at 18:30 New York time on day D: V1 moves to 16:00.
  sqlite(db, "UPDATE settings SET value='{\"tz\":\"America/New_York\",\"post_slots\":\"18:00, 16:00\"}' WHERE key='content';"
             "INSERT INTO c_videos(id, source_path, created_at) VALUES (8, '/v/eight.mp4', 0);"
             "INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES (81, 8, 1, 'Eight');"
             "INSERT INTO c_posts(variant_id, platform, post_type, status, scheduled_at_utc) VALUES (71, 'instagram', 'reel', 'scheduled', 1819837800000)");
  // 1819837800000 is 2027-09-01T18:30 in New York (EDT).
  auto [s2, spaced] = web.ipc("content_default_plan", {{"videoId", 8}, {"startDate", "2027-09-01"}});
  ASSERT_EQ(s2, 200) << spaced.dump();
  ASSERT_FALSE(spaced.empty());
  // The 18:00 slot is half an hour from the other video's post, so the version takes the second
  // slot of the same day. Every network moves with it, although only Instagram had the clash.
  for (auto& r : spaced) EXPECT_EQ(r["local"], "2027-09-01T16:00");

  // Sent last, so that each event before it is already in the listener's text when the stream
  // closes.
  ASSERT_EQ(web.ipc("test_emit", {{"event", "last"}, {"payload", nullptr}}).first, 200);
  std::string got = events.get();
  std::size_t n = 0;
  for (auto at = got.find("event: content-changed"); at != std::string::npos; at = got.find("event: content-changed", at + 1)) ++n;
  // Only the save raised an event; the two default plans did not.
  EXPECT_EQ(n, 1u) << got;
}

}  // namespace
}  // namespace keldrin

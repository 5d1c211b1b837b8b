// Winning videos: the rule over small stores (median, peers, rate, the 7-day and 60-day edges,
// the settings), its faults, the hand flag through the command table, and the flag set at start-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "command_fixture.h"
#include "content/start.h"
#include "content/watch.h"
#include "content/winners.h"
#include "core/clock.h"

namespace keldrin {
namespace {

using namespace std::chrono_literals;
using testing::CommandTest;

// Times here are in milliseconds. Sixty days is 5,184,000,000 of them, more than 32 bits hold, so
// these constants must stay 64-bit.
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kWeek = 7 * kDay;
constexpr std::int64_t kSpan = 60 * kDay;
constexpr std::int64_t kNow = 1'800'000'000'000;
// The candidate's first publication in most rows: exactly 7 days before now.
constexpr std::int64_t kPub = kNow - kWeek;

// One version of a video of its own, with one post and one metrics row.
struct Version {
  double views;
  double ss = 1000;  // shares plus saves: by default no obstacle
  std::int64_t at = kPub;
  const char* status = "published";
};

// Tests of the rule fill the tables with store(), set or drop the "content" row with settings(),
// run the rule at a fixed time with flag() and read the outcome with flagged().
class WinnersTest : public CommandTest {
 protected:
  // Lays out the versions as videos 1, 2, …; the first is the candidate of the row.
  void store(const std::vector<Version>& versions) {
    // Children go before parents, so no row is left pointing at a missing one. Clearing first lets
    // a test call store() again with ids starting at 1.
    sql("DELETE FROM c_metrics; DELETE FROM c_posts; DELETE FROM c_variants; DELETE FROM c_videos;");
    auto c = lib->conn.lock();
    std::int64_t id = 0;
    for (const auto& v : versions) {
      ++id;
      ASSERT_TRUE(
          c->execute("INSERT INTO c_videos(id, source_path, created_at) VALUES(?1, '/v/' || ?1, 0)", id));
      ASSERT_TRUE(
          c->execute("INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES(?1, ?1, 1, 'c')", id));
      ASSERT_TRUE(
          c->execute("INSERT INTO c_posts(id, variant_id, platform, post_type, status, published_at_utc) "
                     "VALUES(?1, ?1, 'tiktok', "
                     "'post', ?2, ?3)",
                     id, std::string(v.status), v.at));
      // Saves stay 0 and shares carry the whole sum, so the rate is ss / views: {100, 2} gives
      // 0.02.
      ASSERT_TRUE(c->execute(
          "INSERT INTO c_metrics(post_id, captured_at_utc, views, shares, saves) VALUES(?1, 1, ?2, ?3, 0)",
          id, v.views, v.ss));
    }
  }
  void settings(const std::string& json) {
    sql("DELETE FROM settings WHERE key='content';");
    // With no row at all the rule uses its defaults, 1.5 for winner_mult and 0.012 for winner_ss.
    if (json.empty()) return;
    auto c = lib->conn.lock();
    ASSERT_TRUE(c->execute("INSERT INTO settings(key, value) VALUES('content', ?1)", json));
  }
  Result<std::int64_t> flag(std::int64_t now = kNow) {
    auto c = lib->conn.lock();
    return content::flag_winners(*c, now);
  }
  // The flagged videos, in id order, as "1 3".
  std::string flagged() {
    auto c = lib->conn.lock();
    // The inner query sorts before group_concat joins. With no flagged video group_concat yields
    // NULL, which becomes "" on return.
    auto st =
        c->prepare("SELECT group_concat(id, ' ') FROM (SELECT id FROM c_videos WHERE winner=1 ORDER BY id)");
    EXPECT_TRUE(st);
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    return st->opt_text(0).value_or("");
  }
  int changed_events() {
    int n = 0;
    for (auto& e : app.events()) n += e.event == "content-changed" && e.payload.is_null();
    return n;
  }
};

// Peers 10..50 published with the candidate: with it, the median is the upper middle.
std::vector<Version> around(double candidate, double ss = 1000) {
  // With 60 the sorted views are 10 20 30 40 50 60; the fourth is 40 and 1.5 × 40 is 60, so 60
  // wins and 59 does not. The peer at 50 is video 6, which also wins once winner_mult is 1.2 and
  // the bar is 48.
  return {{candidate, ss}, {10}, {20}, {30}, {40}, {50}};
}

TEST_F(WinnersTest, TheRule) {
  struct Case {
    const char* what;
    std::vector<Version> versions;
    const char* settings;  // the "content" row; empty: none
    const char* want;      // the flagged videos
  };
  // Five versions are the fewest that can give a winner: views 1000 10 10 10 10 have the median
  // 10, so 15 is needed. Taking one peer out of such a row, by date, status or zero views, leaves
  // four and no winner, which is how the rows tell whether a peer counts. The unreadable
  // winner_mult values are paired with views that expose a wrong reading: "1.0x" taken as 1.0
  // would flag 59, and an infinite factor would flag nothing where 60 must win.
  const Case cases[] = {
      {"median 40 of six, 60 reaches 1.5 times it", around(60), "", "1"},
      {"59 falls short", around(59), "", ""},
      {"four peers, the candidate included, are too few", {{1000}, {10}, {10}, {10}}, "", ""},
      {"a rate of 0.01 is under 0.012", {{100, 1}, {10}, {10}, {10}, {10}}, "", ""},
      {"a rate of 0.02 reaches it", {{100, 2}, {10}, {10}, {10}, {10}}, "", "1"},
      {"published exactly 7 days ago", {{1000}, {10}, {10}, {10}, {10}}, "", "1"},
      {"1 ms short of 7 days",
       {{1000, 1000, kPub + 1}, {10, 0, kPub + 1}, {10, 0, kPub + 1}, {10, 0, kPub + 1}, {10, 0, kPub + 1}},
       "",
       ""},
      {"a peer exactly 60 days before counts", {{1000}, {10}, {10}, {10}, {10, 0, kPub - kSpan}}, "", "1"},
      {"a peer 1 ms earlier does not", {{1000}, {10}, {10}, {10}, {10, 0, kPub - kSpan - 1}}, "", ""},
      {"a peer published after the candidate does not",
       {{1000}, {10}, {10}, {10}, {10, 0, kPub + 1}},
       "",
       ""},
      {"a peer of no views does not", {{1000}, {10}, {10}, {10}, {0}}, "", ""},
      {"a removed-only peer does not", {{1000}, {10}, {10}, {10}, {10, 0, kPub, "removed"}}, "", ""},
      {"a removed-only candidate is none",
       {{1000, 1000, kPub, "removed"}, {10}, {10}, {10}, {10}, {10}},
       "",
       ""},
      {"a candidate of no views is none", {{0, 5}, {0}, {0}, {0}, {0}}, "", ""},
      {"winner_mult 2 is read", around(60), R"({"winner_mult":"2"})", ""},
      {"winner_mult as a JSON number: the peer at 50 wins too", around(59), R"({"winner_mult":1.2})", "1 6"},
      {"winner_mult empty: 1.5", around(60), R"({"winner_mult":""})", "1"},
      {"winner_mult empty: 1.5, 59 short", around(59), R"({"winner_mult":""})", ""},
      {"winner_mult letters: 1.5", around(59), R"({"winner_mult":"abc"})", ""},
      {"winner_mult nan: 1.5", around(59), R"({"winner_mult":"nan"})", ""},
      {"winner_mult inf: 1.5", around(60), R"({"winner_mult":"inf"})", "1"},
      {"winner_mult half a number: 1.5", around(59), R"({"winner_mult":"1.0x"})", ""},
      {"winner_mult with a plus", around(59), R"({"winner_mult":"+1.2"})", "1 6"},
      {"winner_ss missing: 0.012", {{100, 1}, {10}, {10}, {10}, {10}}, R"({"winner_mult":"1.5"})", ""},
      {"winner_ss 0.005 lets 0.01 win", {{100, 1}, {10}, {10}, {10}, {10}}, R"({"winner_ss":"0.005"})", "1"},
      {"winner_ss letters: 0.012", {{100, 1}, {10}, {10}, {10}, {10}}, R"({"winner_ss":"1%"})", ""},
  };
  for (const auto& c : cases) {
    store(c.versions);
    settings(c.settings);
    auto n = flag();
    ASSERT_TRUE(n) << c.what << ": " << n.error();
    EXPECT_EQ(flagged(), c.want) << c.what;
    const std::string want = c.want;
    EXPECT_EQ(*n, want.empty() ? 0 : std::ranges::count(want, ' ') + 1) << c.what;
  }
}

// Peers are whatever versions went out in the window, of any video: the count is of videos, not
// versions; a flagged video is not counted again; a flag cleared by hand comes back.
TEST_F(WinnersTest, CountsVideosOnceAndSetsAClearedFlagAgain) {
  // The sorted views 10 10 10 10 1000 1000 have the upper middle 10, so versions 1 and 6 pass 15.
  // Moving version 6 to video 1 makes them two wins of one video. Video 2 does not win by its
  // views; its flag is set beforehand to show that it stays.
  store({{1000}, {10}, {10}, {10}, {10}, {1000}});
  sql("UPDATE c_variants SET video_id=1 WHERE id=6; UPDATE c_videos SET winner=1 WHERE id=2;");
  auto n = flag();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1) << "two winning versions of video 1";
  EXPECT_EQ(flagged(), "1 2") << "a flag is never cleared by the rule";

  n = flag();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);

  ok("content_set_winner", {{"videoId", 1}, {"winner", false}});
  EXPECT_EQ(flagged(), "2");
  n = flag();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(flagged(), "1 2");
}

TEST_F(WinnersTest, FaultsEndTheRunKeepingEarlierFlags) {
  // Videos 1 and 2 both win; the update of video 2 is refused.
  store({{1000}, {1000}, {10}, {10}, {10}});
  // RAISE(ABORT) undoes the refused statement alone, so the flag already set on video 1 stays.
  // That needs video 1 to be updated first, in a statement of its own.
  sql("CREATE TRIGGER keep2 BEFORE UPDATE OF winner ON c_videos WHEN NEW.id=2 BEGIN SELECT RAISE(ABORT, "
      "'video 2 stays'); "
      "END;");
  auto n = flag();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "video 2 stays");
  EXPECT_EQ(flagged(), "1");

  sql("DROP TABLE c_metrics");
  n = flag();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "no such table: c_metrics");
}

TEST_F(WinnersTest, TheHandFlag) {
  store({{10}, {10}});
  sql("UPDATE c_videos SET winner=1 WHERE id=1");
  struct Case {
    std::int64_t video;
    bool winner;
    const char* want;
  };
  // The rows run in order on one store, so each want builds on the row before. Id 99 has no video:
  // the call still succeeds and no flag changes.
  const Case cases[] = {{1, false, ""}, {2, true, "2"}, {2, true, "2"}, {99, true, "2"}, {2, false, ""}};
  int events = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(ok("content_set_winner", {{"videoId", c.video}, {"winner", c.winner}}), Json(nullptr));
    EXPECT_EQ(flagged(), c.want) << c.video << " " << c.winner;
    EXPECT_EQ(changed_events(), ++events) << "one event for each call, an unknown id too";
  }

  // A row trigger fires just for rows that are updated, so the next call must name a video that
  // exists.
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON c_videos BEGIN SELECT RAISE(ABORT, 'not now'); END;");
  EXPECT_EQ(error("content_set_winner", {{"videoId", 1}, {"winner", true}}), "not now");
  EXPECT_EQ(changed_events(), events) << "a refusal emits nothing";
  EXPECT_EQ(flagged(), "");
}

// The content start-up flags a qualifying video with no command called.
TEST_F(WinnersTest, StartUpFlags) {
  auto content_watch = std::make_shared<Mutex<content::ContentWatch>>();
  app.manage(content_watch);
  // start() is handed no fixed time, so the rows follow the real clock and stand a full day clear
  // of the 7-day edge.
  const std::int64_t now = now_ms();
  store({{1000, 1000, now - 8 * kDay},
         {10, 0, now - 9 * kDay},
         {10, 0, now - 9 * kDay},
         {10, 0, now - 9 * kDay},
         {10, 0, now - 9 * kDay}});
  settings(R"({"watch_since":0})");
  std::promise<void> done;
  content::StartSeams seams = content::default_seams();
  // Takes the place of the loop's wait and signals that the first round is over. A promise accepts
  // one value and a second set_value would throw, so returning false must end the loop.
  seams.sleep = [&done](std::chrono::seconds) {
    done.set_value();
    return false;
  };
  content::start(app, seams);
  ASSERT_EQ(done.get_future().wait_for(15s), std::future_status::ready);
  std::this_thread::sleep_for(20ms);  // past the loop's last statement
  EXPECT_EQ(flagged(), "1");
  content_watch->lock()->held.reset();
  auto until = std::chrono::steady_clock::now() + 15s;
  // Gives background scans up to 15 s to end before the fixture goes away; nothing is checked
  // here.
  while (content::scan_inbox_busy() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
}

}  // namespace
}  // namespace keldrin

// The companion exchange through the real keldrin-web, as a user's machine runs it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "core/clock.h"
#include "core/process.h"
#include "web_process.h"

namespace keldrin {
namespace {
namespace fs = std::filesystem;

// Runs the real keldrin-web process in a temporary home and judges it by what it leaves there:
// rows in library.db, files in the sync folder and events on the stream. Each test first starts
// the program once so that the database exists, then prepares settings or pull files from outside
// and starts it again. Covered are the way out, from a command to push.json, and the way in, from
// pull files to artist_days. The last two tests kill the process at varying moments and check that
// no waiting or answered record is lost.
fs::path data_dir(const TempDir& home) { return home.path() / "data" / "com.varnel.keldrin"; }

void sqlite(const TempDir& home, const std::string& sql) {
  auto r = process::run({"sqlite3", (data_dir(home) / "library.db").string(), sql});
  // An ASSERT in a helper leaves just the helper: a failed statement marks the test as failed, but
  // the test's next lines still run.
  ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error());
}

TEST(ArtistWeb, RecordedSessionReachesThePushFile) {
  TempDir home;
  {
    testing::WebProcess first(home);  // creates the database
    ASSERT_FALSE(first.line().empty());
  }
  // Written between the two starts, while no instance runs, so the second one finds the setting
  // from its beginning.
  sqlite(home, "INSERT INTO settings(key, value) VALUES('tavolin_sync', 'true')");
  testing::WebProcess web(home);
  const std::int64_t now = now_ms();
  // The session spans 1'800'000 ms and its single step spent the same time, so the push must
  // report 1'800'000 / 60'000 = 30 minutes.
  auto [status, body] =
      web.ipc("lib_record_session", {{"rec",
                                      {{"id", "s1"},
                                       {"song", "Night Drive"},
                                       {"startedAt", now - 1'800'000},
                                       {"endedAt", now},
                                       {"steps", Json::array({{{"spent", 1'800'000}}})}}}});
  ASSERT_EQ(status, 200) << body;
  const fs::path sync = data_dir(home) / "sync";
  // Read without polling: the push file has to be complete by the time the command has answered.
  std::ifstream f(sync / "push.json");
  std::stringstream s;
  s << f.rdbuf();
  auto doc = parse_json(s.str());
  ASSERT_TRUE(doc) << s.str();
  const Json& last = (*doc)["writes"].back();
  EXPECT_EQ(last["collection"], "hub");
  EXPECT_EQ(last["data"]["lastSession"]["minutes"], 30);
  EXPECT_EQ(last["data"]["lastSession"]["song"], "Night Drive");
  EXPECT_FALSE(fs::exists(sync / "push.json.tmp"));
}


std::string query(const TempDir& home, const std::string& sql) {
  auto r = process::run({"sqlite3", (data_dir(home) / "library.db").string(), sql});
  // EXPECT because ASSERT needs a void function. sqlite3 ends each row with a newline, so the
  // expected texts carry one too.
  EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error());
  return r ? r->out : std::string();
}

TEST(ArtistWeb, WaitingPullFilesAreReadAtStartAndAFifoHoldsNothingUp) {
  TempDir home;
  {
    testing::WebProcess first(home);
    ASSERT_FALSE(first.line().empty());
  }
  const fs::path sync = data_dir(home) / "sync";
  fs::create_directories(sync);
  std::ofstream(sync / "pull-0001.json")
      << R"({"days":[{"id":"2026-06-01","data":{"reels":3},"updatedAt":"2026-06-01T10:00:00Z"}]})";
  ASSERT_EQ(::mkfifo((sync / "pull-f.json").c_str(), 0600), 0);
  // A start that blocked on the FIFO would never announce itself.
  testing::WebProcess web(home);
  ASSERT_FALSE(web.line().empty()) << web.stderr_text();
  auto [status, body] = web.ipc("lib_list");
  EXPECT_EQ(status, 200) << body;
  // The pulled row is not dirty, and both stamps are the record's own updatedAt in milliseconds,
  // not the time of the pull.
  EXPECT_EQ(query(home, "SELECT data, dirty, remote_updated_at, local_updated_at FROM artist_days"),
            "{\"reels\":3}|0|1780308000000|1780308000000\n");
  EXPECT_NE(query(home, "SELECT value FROM artist_meta WHERE key='last_pull_at'"), "");
  EXPECT_TRUE(fs::exists(sync / "processed" / "pull-0001.json"));
  // The refused file leaves the folder like the one that was read.
  EXPECT_TRUE(fs::is_fifo(sync / "processed" / "pull-f.json"));
  web.stop();
  EXPECT_NE(web.stderr_text().find("pull-f.json: not a regular file"), std::string::npos) << web.stderr_text();
}

// The running program: a pull file moved into the sync folder is read within the watch's quiet
// time and announced once on /events.
TEST(ArtistWeb, AMovedInPullFileIsAnnouncedOnTheEventStream) {
  TempDir home;
  {
    testing::WebProcess first(home);
    ASSERT_FALSE(first.line().empty());
  }
  sqlite(home, "INSERT INTO settings(key, value) VALUES('tavolin_sync', 'true')");
  testing::WebProcess web(home, {{"KELDRIN_TEST_COMMANDS", "1"}});
  ASSERT_FALSE(web.line().empty()) << web.stderr_text();
  std::promise<void> ready;
  auto events = std::async(std::launch::async, [&] {
    auto c = web.client();
    std::string got;
    bool signalled = false;
    c.Get("/events", [&](const char* d, std::size_t n) {
      got.append(d, n);
      // The whole text is searched each time, since a marker may arrive split over two chunks. The
      // flag is needed because setting a promise twice throws.
      if (!signalled && got.find(": connected") != std::string::npos) signalled = true, ready.set_value();
      return got.find("event: last") == std::string::npos;
    });
    return got;
  });
  // Without this wait the announcement could go out before the stream is being read.
  ready.get_future().wait();

  const fs::path sync = data_dir(home) / "sync";
  // Written outside the watched folder and then renamed into it, so the file appears there
  // complete.
  std::ofstream(home.path() / "pull-0009.json")
      << R"({"days":[{"id":"2026-06-09","data":{"reels":9},"updatedAt":"2026-06-09T10:00:00Z"}]})";
  fs::rename(home.path() / "pull-0009.json", sync / "pull-0009.json");
  // Polls for about 5 s plus the queries' own time. Running out is not reported here; the checks
  // below then fail.
  for (int i = 0; i < 100 && query(home, "SELECT COUNT(*) FROM artist_days") != "1\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the run's own moves bring no second one
  ASSERT_EQ(web.ipc("test_emit", {{"event", "last"}, {"payload", nullptr}}).first, 200);
  const std::string got = events.get();
  EXPECT_NE(got.find("event: artist-changed\ndata: {\"pulled\":1}"), std::string::npos) << got;
  // First and last occurrence at the same place means exactly one announcement.
  EXPECT_EQ(got.find("event: artist-changed"), got.rfind("event: artist-changed")) << got;
  EXPECT_TRUE(fs::exists(sync / "processed" / "pull-0009.json"));
}

TEST(ArtistWeb, AKilledStartLosesNoPulledRecord) {
  TempDir home;
  {
    testing::WebProcess first(home);
    ASSERT_FALSE(first.line().empty());
  }
  const fs::path sync = data_dir(home) / "sync";
  fs::create_directories(sync);
  // Each record carries its number in both id and data: pull-007.json holds day-007 with n 7, so a
  // mixed-up row is noticed.
  for (int i = 0; i < 200; ++i)
    std::ofstream(sync / fmt::format("pull-{:03}.json", i))
        << fmt::format(R"({{"days":[{{"id":"day-{:03}","data":{{"n":{}}},"updatedAt":""}}]}})", i, i);
  // The fixed seed repeats the same delays on each run, between 100 and 1599 ms.
  std::mt19937 rng(7);
  // Killed at random moments of its start, which reads the files before it announces itself.
  for (int round = 0; round < 4; ++round) {
    const std::string after = fmt::format("{}ms", 100 + rng() % 1500);
    testing::WebProcess web(home, {}, {}, {"timeout", "-s", "KILL", after});
    web.wait();
  }
  testing::WebProcess web(home);
  ASSERT_FALSE(web.line().empty()) << web.stderr_text();
  // Rebuilds the expected data from the date: substr from the 5th character of day-007 gives 007,
  // the cast makes it 7, and the row must hold {"n":7}.
  EXPECT_EQ(query(home, "SELECT COUNT(*) FROM artist_days WHERE date LIKE 'day-%' AND data = '{\"n\":' || "
                        "CAST(substr(date, 5) AS INTEGER) || '}'"),
            "200\n");
  EXPECT_EQ(query(home, "SELECT COUNT(*) FROM artist_days"), "200\n");
}

TEST(ArtistWeb, KilledWhileSettingDaysKeepsEveryAnsweredDayAndAWholePushFile) {
  TempDir home;
  {
    testing::WebProcess first(home);
    ASSERT_FALSE(first.line().empty());
  }
  sqlite(home, "INSERT INTO settings(key, value) VALUES('tavolin_sync', 'true')");
  const fs::path push = data_dir(home) / "sync" / "push.json";
  std::mt19937 rng(11);
  int answered = 0;
  for (int round = 0; round < 6 && answered < 300; ++round) {
    testing::WebProcess web(home);
    ASSERT_FALSE(web.line().empty()) << web.stderr_text();
    // After each restart: the file parses and every day answered so far is stored.
    if (fs::exists(push)) {
      std::ifstream f(push);
      std::stringstream s;
      s << f.rdbuf();
      EXPECT_TRUE(parse_json(s.str())) << "round " << round;
    }
    // (A call cut off before its answer may have been stored too: only answered ones are owed.)
    EXPECT_EQ(query(home, fmt::format("SELECT COUNT(*) FROM artist_days WHERE date < '2026-01-{:03}'", answered)),
              std::to_string(answered) + "\n");
    const pid_t pid = web.pid();
    std::thread killer;
    // The last round has no killer, so it can finish the 300 days however far the earlier ones
    // came.
    if (round < 5)
      killer = std::thread([pid, wait = std::chrono::milliseconds(200 + rng() % 1500)] {
        std::this_thread::sleep_for(wait);
        ::kill(pid, SIGKILL);
      });
    while (answered < 300) {
      // Three digits make text order equal number order, which the date comparison above relies
      // on: with 42 answered it counts 000 to 041 and leaves out a stored but unanswered 042.
      auto [status, body] = web.ipc("artist_set_day", {{"date", fmt::format("2026-01-{:03}", answered)},
                                                       {"data", {{"reels", answered}}}});
      // The counter stays, so the next round sends the same day again; the final count shows that
      // a repeat adds no second row.
      if (status != 200) break;
      ++answered;
    }
    // A thread still joinable at its destruction would terminate the test program.
    if (killer.joinable()) killer.join();
  }
  EXPECT_EQ(answered, 300);
  EXPECT_EQ(query(home, "SELECT COUNT(*) FROM artist_days"), "300\n");
}

}  // namespace
}  // namespace keldrin

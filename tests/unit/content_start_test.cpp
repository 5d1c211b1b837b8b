// The content side's start with the program and its background loop: the inbox's starting point,
// the fold at start, the pulls' schedule, and the lock left free during a pull; then the real
// loopback program from a fresh data folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "command_fixture.h"
#include "content/start.h"
#include "content/watch.h"
#include "core/clock.h"
#include "core/process.h"
#include "web_process.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CommandTest;

// The folders come first, because an ofstream creates only the file. The temporary stream closes
// at the end of its statement, so the bytes are written out before the caller goes on.
void write(const fs::path& p, const std::string& bytes = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A synced Instagram post of the hook at 18:00 and a tracked version with its TikTok post.
constexpr const char* kFoldable = R"sql(
INSERT INTO c_videos(id, source_path, created_at) VALUES(1, '/v/1.mp4', 0);
INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES(1, 1, 1, 'Nobody talks about how the drop hits');
INSERT INTO c_posts(id, variant_id, platform, post_type, status, published_at_utc) VALUES(10, 1, 'tiktok', 'post', 'published', 1903888800000);
INSERT INTO c_videos(id, source_path, imported, created_at) VALUES(101, 'metricool:1:1', 1, 0);
INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES(101, 101, 1, 'nobody talks about how the drop hits');
INSERT INTO c_posts(id, variant_id, platform, post_type, caption, status, published_at_utc)
  VALUES(101, 101, 'instagram', 'reel', 'Nobody talks about how the drop hits #techno', 'published', 1903888800000);
INSERT INTO c_metrics(post_id, captured_at_utc, views) VALUES(101, 1, 10);
)sql";

class StartTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    app.manage(content_watch);
  }
  void TearDown() override {
    // The watcher goes first, so that it starts no new scan while the wait below counts the
    // running ones down. The base TearDown must come after both, since a scan may still be using
    // the library.
    content_watch->lock()->held.reset();
    auto until = std::chrono::steady_clock::now() + 15s;
    while (content::scan_inbox_busy() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    CommandTest::TearDown();
  }
  std::string text(const std::string& query) {
    auto c = lib->conn.lock();
    auto r = c->query_text(query);
    EXPECT_TRUE(r) << r.error();
    return r && *r ? **r : std::string("<none>");
  }
  // Seams whose loop ends at its first wait; `wait_loop` returns once it has.
  content::StartSeams ending_seams(std::int64_t now) {
    // The promise is shared because the sleep callback outlives this function and a promise cannot
    // be copied. A second `set_value` would throw, so returning false at the first wait has to end
    // the loop.
    auto done = std::make_shared<std::promise<void>>();
    loop_done = done->get_future();
    content::StartSeams s = content::default_seams();
    s.sleep = [done](std::chrono::seconds) {
      done->set_value();
      return false;
    };
    s.now = [now] { return now; };
    return s;
  }
  // The future becomes ready inside the sleep callback, while the loop's thread still has to
  // return from it; hence the short pause. A failed ASSERT leaves only this helper.
  void wait_loop() {
    ASSERT_EQ(loop_done.wait_for(15s), std::future_status::ready);
    std::this_thread::sleep_for(20ms);  // past its last statement
  }
  std::string stored() { return text("SELECT value FROM settings WHERE key='content'"); }

  std::shared_ptr<Mutex<content::ContentWatch>> content_watch = std::make_shared<Mutex<content::ContentWatch>>();
  std::future<void> loop_done;
};

TEST_F(StartTest, TheInboxStartingPoint) {
  struct Case {
    const char* what;
    const char* before;  // the stored text; null: no row
    const char* after;
  };
  // The presence of the key decides, not its value: a stored null stays null, while an array or
  // broken text gives way to a fresh object. The last case checks that an accented letter, a
  // nested null and a float come through unchanged beside the new key.
  const Case cases[] = {
      {"no row", nullptr, R"({"watch_since":1234})"},
      {"a start before", R"({"watch_since":99})", R"({"watch_since":99})"},
      {"null is present", R"({"watch_since":null})", R"({"watch_since":null})"},
      {"not an object", "[1]", R"({"watch_since":1234})"},
      {"not JSON", "{oops", R"({"watch_since":1234})"},
      {"other keys kept", R"({"a":"x é","b":[1,{"c":null}],"d":2.5,"token_saved":true})",
       R"({"a":"x é","b":[1,{"c":null}],"d":2.5,"token_saved":true,"watch_since":1234})"},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM settings WHERE key='content';");
    if (c.before) {
      auto conn = lib->conn.lock();
      ASSERT_TRUE(conn->execute("INSERT INTO settings(key, value) VALUES('content', ?1)", std::string(c.before)));
    }
    content::start(app, ending_seams(1234));
    wait_loop();
    EXPECT_EQ(stored(), c.after) << c.what;
  }
}

// Stored null means threshold 0: an old export in the inbox comes in with the opening scan.
TEST_F(StartTest, NullStartingPointTakesOldFiles) {
  const fs::path dir = tmp / "exports";
  write(dir / "old.mp4");
  const std::int64_t ten_ago = now_ms() - 10'000;
  // Access and modification time, in whole seconds. The file is ten seconds older than the clock
  // handed to `start`, so a starting point of now would shut it out.
  struct timespec times[2] = {{ten_ago / 1000, 0}, {ten_ago / 1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old.mp4").c_str(), times, 0), 0);
  // `json('null')` stores a JSON null; a plain 'null' argument would become the string "null".
  sql("INSERT INTO settings(key, value) VALUES('content', json_object('watch_dir', '" + dir.string() +
      "', 'watch_since', json('null')));");
  content::start(app, ending_seams(now_ms()));
  wait_loop();
  // Read without polling: the opening scan has to finish before the loop reaches its first wait.
  EXPECT_EQ(text("SELECT COUNT(*) FROM c_videos"), "1");
  EXPECT_NE(stored().find(R"("watch_since":null)"), std::string::npos) << stored();
  EXPECT_TRUE(content_watch->lock()->held) << "the watcher is on";
}

TEST_F(StartTest, StartFoldsAndSurvivesAFailingFold) {
  sql(kFoldable);
  content::start(app, ending_seams(1));
  wait_loop();
  // Imported post 101 moves from its own version to tracked version 1, whose caption it shares
  // apart from the hashtag, and its video is deleted.
  EXPECT_EQ(text("SELECT variant_id FROM c_posts WHERE id=101"), "1");
  EXPECT_EQ(text("SELECT COUNT(*) FROM c_videos WHERE id=101"), "0");

  // The rows under the videos must go too, since `kFoldable` inserts the same ids again.
  sql("DELETE FROM c_videos;");
  // The trigger makes the fold fail when it deletes the imported video. Post 101 must then still
  // sit under version 101: the move and the delete stand or fall together.
  sql(std::string(kFoldable) +
      "CREATE TRIGGER no_delete BEFORE DELETE ON c_videos BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  content::start(app, ending_seams(2));
  wait_loop();
  EXPECT_EQ(text("SELECT variant_id FROM c_posts WHERE id=101"), "101");
  EXPECT_TRUE(call("content_state")) << "commands still answer";
}

// Thirteen cycles of the loop for each token value and with or without a scheduled post.
TEST_F(StartTest, WhichPullsRunInWhichCycle) {
  struct Case {
    const char* token;  // the stored `token_saved`, as JSON; null: absent
    bool scheduled;
    const char* runs;  // cycle and pull, in call order
  };
  // Each entry is the cycle's number with `s` for the status pull or `m` for the metrics pull.
  // Metrics run in cycles 1, 7 and 13, so every sixth, which at 1200 seconds a wait is two hours
  // apart, and they come before the status pull of the same cycle.
  const std::string all_status = "1s 2s 3s 4s 5s 6s 7s 8s 9s 10s 11s 12s 13s";
  const std::string both = "1m 1s 2s 3s 4s 5s 6s 7m 7s 8s 9s 10s 11s 12s 13m 13s";
  // Only the JSON value true counts as a saved token; the string "true" and the number 1 start no
  // pull. Without a scheduled post the status pull stays out, while metrics still run.
  const Case cases[] = {
      {nullptr, true, ""},   {nullptr, false, ""},          {"true", true, both.c_str()}, {"true", false, "1m 7m 13m"},
      {"\"true\"", true, ""}, {"\"true\"", false, ""},      {"1", true, ""},              {"1", false, ""},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM settings; DELETE FROM c_videos;");
    Json s = Json::object();
    if (c.token) s["token_saved"] = Json::parse(c.token);
    sql("INSERT INTO settings(key, value) VALUES('content', '" + s.dump() + "');");
    if (c.scheduled)
      sql("INSERT INTO c_videos(id, source_path, created_at) VALUES(1, '/v/1', 0);"
          "INSERT INTO c_variants(id, video_id, variant_no) VALUES(1, 1, 1);"
          "INSERT INTO c_posts(variant_id, platform, post_type, status) VALUES(1, 'tiktok', 'post', 'scheduled');");
    int cycle = 0;
    std::string runs;
    content::StartSeams seams = content::default_seams();
    seams.sleep = [&](std::chrono::seconds s) {
      EXPECT_EQ(s, 1200s);
      // The wait comes before the pulls, so cycle 1 follows the first sleep. The fourteenth call
      // returns false and ends the loop after thirteen cycles.
      return ++cycle <= 13;
    };
    // Failures and throws alike are dropped, and the loop goes on.
    seams.sync_metrics = [&](host::App&, bool full) -> Result<Json> {
      EXPECT_FALSE(full);
      runs += (runs.empty() ? "" : " ") + std::to_string(cycle) + "m";
      if (cycle == 1) throw std::runtime_error("network down");
      return fail("Metricool 500: boom");
    };
    seams.sync_status = [&](host::App&) -> Result<Json> {
      runs += (runs.empty() ? "" : " ") + std::to_string(cycle) + "s";
      // Odd cycles throw an int, which a handler for `std::exception` alone would let through.
      if (cycle % 2) throw 7;
      return Json(nullptr);
    };
    // Called directly on this thread, so the callbacks may capture locals by reference and `runs`
    // needs no lock.
    content::run_loop(app, seams);
    EXPECT_EQ(runs, c.runs) << (c.token ? c.token : "absent") << " scheduled " << c.scheduled;
  }
}

// A pull holds no lock: commands answer at once while one is under way.
TEST_F(StartTest, NoLockDuringAPull) {
  sql("INSERT INTO settings(key, value) VALUES('content', '{\"token_saved\":true}');");
  auto release = std::make_shared<std::promise<void>>();
  auto in_pull = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::promise<void>>();
  loop_done = ended->get_future();
  content::StartSeams seams = content::default_seams();
  auto cycles = std::make_shared<std::atomic<int>>(0);
  seams.sleep = [cycles, ended](std::chrono::seconds) {
    if (++*cycles == 1) return true;
    ended->set_value();
    return false;
  };
  seams.sync_metrics = [release, in_pull](host::App&, bool) -> Result<Json> {
    in_pull->set_value();
    // Holds the pull open until the test has asked its commands. The limit of 5 seconds frees the
    // thread if the test leaves before releasing it.
    release->get_future().wait_for(5s);
    return Json(nullptr);
  };
  auto pulling = in_pull->get_future();
  content::start(app, seams);
  ASSERT_EQ(pulling.wait_for(15s), std::future_status::ready);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(call("content_state"));
  EXPECT_TRUE(call("content_set_settings", Json{{"patch", Json{{"hashtags", "#techno"}}}}));
  // The pull can last 5 seconds, so a command waiting for a lock it held would go far beyond 100
  // ms. One command reads the store and the other writes it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  release->set_value();
  wait_loop();
}

// The real program from a fresh data folder: the starting point, a restart, the fold of a synced
// post seeded in between, and an export that comes in without a rescan.
TEST(StartWeb, FreshStartRestartAndALiveExport) {
  TempDir home;
  const fs::path exports = home / "exports";
  fs::create_directories(exports);
  fs::path db;
  // The two clock readings bracket the program's start, so the stored starting point has to fall
  // between them.
  const std::int64_t before = now_ms();
  std::int64_t since = 0;
  {
    testing::WebProcess web(home);
    ASSERT_GT(web.port(), 0) << web.stderr_text();
    const std::int64_t after = now_ms();
    for (auto& e : fs::recursive_directory_iterator(home / "data"))
      if (e.path().filename() == "library.db") db = e.path();
    ASSERT_FALSE(db.empty());
    auto row = process::run({"sqlite3", "-cmd", ".timeout 5000", db.string(), "SELECT value FROM settings WHERE key='content'"});
    ASSERT_TRUE(row && row->exit_code == 0);
    Json stored = Json::parse(row->out);
    ASSERT_EQ(stored.size(), 1u) << row->out;
    since = stored["watch_since"].get<std::int64_t>();
    EXPECT_GE(since, before);
    EXPECT_LE(since, after);
    EXPECT_EQ(web.stop(), 0) << "quits cleanly with the loop running";
  }
  // Written while the program is stopped, so the restart finds the rows at its fold. `json_set`
  // adds the folder and leaves `watch_since` as the first run stored it.
  auto seeded = process::run({"sqlite3", "-cmd", ".timeout 5000", db.string(),
                              std::string(kFoldable) + "UPDATE settings SET value=json_set(value, '$.watch_dir', '" +
                                  exports.string() + "') WHERE key='content';"});
  ASSERT_TRUE(seeded && seeded->exit_code == 0) << (seeded ? seeded->err : seeded.error());

  testing::WebProcess web(home);
  ASSERT_GT(web.port(), 0) << web.stderr_text();
  auto ask = [&](const std::string& q) {
    auto r = process::run({"sqlite3", "-cmd", ".timeout 5000", db.string(), q});
    return r && r->exit_code == 0 ? r->out : std::string("failed");
  };
  EXPECT_EQ(ask("SELECT json_extract(value, '$.watch_since') FROM settings WHERE key='content'"),
            std::to_string(since) + "\n");
  EXPECT_EQ(ask("SELECT variant_id FROM c_posts WHERE id=101"), "1\n");
  // Long after the opening scan: only the watcher can bring it in.
  std::this_thread::sleep_for(2s);
  write(exports / "live.mp4");
  auto until = std::chrono::steady_clock::now() + 20s;
  while (ask("SELECT COUNT(*) FROM c_videos WHERE source_path LIKE '%live.mp4'") != "1\n" &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ask("SELECT COUNT(*) FROM c_videos WHERE source_path LIKE '%live.mp4'"), "1\n");
  EXPECT_EQ(web.stop(), 0);
}

}  // namespace
}  // namespace keldrin

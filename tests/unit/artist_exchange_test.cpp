// The sync folder: pull files read at start-up and whenever one arrives, and their archive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "artist/artist.h"
#include "core/mutex.h"
#include "test_app.h"

namespace keldrin {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The temporary stream is flushed and closed when the statement ends, so the file is complete once
// this returns and can be renamed or read at once.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The data is pasted in as raw JSON, so the caller must pass a valid object. Without a third
// argument updatedAt is empty, which is accepted but is no valid time.
std::string day_doc(const std::string& date, const std::string& data, const std::string& at = "") {
  return R"({"id":")" + date + R"(","data":)" + data + R"(,"updatedAt":")" + at + "\"}";
}

// A directory is listed in no fixed order, so the names are sorted by their bytes: capitals come
// before small letters. Subfolders are listed too.
std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib = app.open_library();
    ASSERT_TRUE(lib);
    // Handed to the app before any start, since start() is given nothing but the app and its
    // watcher ends up in this object.
    app.manage(sync_watch);
    sync = artist::sync_dir(lib->events_path);
  }
  void TearDown() override {
    // The hook outlives the test object, and one test stores a lambda that holds `this`. Clearing
    // it keeps the next test from calling into a dead fixture.
    artist::before_watch_for_tests = nullptr;
    // The watcher's thread reaches the app: it ends first.
    sync_watch->lock()->watcher.reset();
  }
  void sql(const std::string& text) {
    auto c = lib->conn.lock();
    auto r = c->exec(text);
    ASSERT_TRUE(r) << r.error();
  }
  std::string text(const std::string& query) {
    auto c = lib->conn.lock();
    auto r = c->query_text(query);
    EXPECT_TRUE(r) << r.error();
    return r && *r ? **r : "<none>";
  }
  // A query without a value gives -1, which no row count can be.
  std::int64_t number(const std::string& query) {
    auto c = lib->conn.lock();
    auto r = c->query_int(query);
    EXPECT_TRUE(r) << r.error();
    return r && *r ? **r : -1;
  }
  void switch_on() { sql("INSERT OR REPLACE INTO settings(key, value) VALUES('tavolin_sync', 'true')"); }
  std::vector<Json> changes() {
    std::vector<Json> out;
    for (auto& e : app.events())
      if (e.event == "artist-changed") out.push_back(e.payload);
    return out;
  }
  // Runs the start on the app's main thread. The tests look at its results right afterwards, so
  // the call has to be finished when on_main returns.
  void start() {
    app.on_main([this] { artist::start(app); });
  }

  testing::TestApp app;
  std::shared_ptr<Library> lib;
  std::shared_ptr<Mutex<artist::SyncWatch>> sync_watch = std::make_shared<Mutex<artist::SyncWatch>>();
  fs::path sync;
};

TEST_F(ExchangeTest, StartUpReadsTheWaitingFileAndArchivesIt) {
  switch_on();
  fs::create_directories(sync);
  write(sync / "pull-0001.json",
        R"({"days":[{"id":"2026-06-01","data":{"reels":3},"updatedAt":"2026-06-01T10:00:00Z"}]})");
  start();
  // 10:00 UTC on 2026-06-01 is 1780308000000 ms. Both times are taken from the document and the
  // row is clean, so it isn't sent back as a change of our own.
  EXPECT_EQ(text("SELECT data || '|' || dirty || '|' || remote_updated_at || '|' || local_updated_at FROM artist_days"),
            R"({"reels":3}|0|1780308000000|1780308000000)");
  EXPECT_EQ(names(sync / "processed"), std::vector<std::string>{"pull-0001.json"});
  EXPECT_FALSE(fs::exists(sync / "pull-0001.json"));
  EXPECT_GT(std::stoll(text("SELECT value FROM artist_meta WHERE key='last_pull_at'")), 0);
  EXPECT_EQ(changes(), (std::vector<Json>{Json{{"pulled", 1}}}));
  // With sync on, the run ends with a fresh push file. A missing one would read as empty text,
  // which is not JSON.
  EXPECT_TRUE(parse_json(slurp(sync / "push.json")));
}

TEST_F(ExchangeTest, FailedFilesAreReportedAndMovedAndOnlyGoodCountsAreSent) {
  fs::create_directories(sync);
  // The trigger makes the database refuse one date. That gives a failure in a file that is itself
  // well formed, next to the malformed pull-2.json.
  sql("CREATE TRIGGER t BEFORE INSERT ON artist_days WHEN NEW.date='2026-01-03' BEGIN SELECT RAISE(ABORT,'x'); END");
  write(sync / "pull-1.json", R"({"days":[)" + day_doc("2026-01-01", "{}") + "," + day_doc("2026-01-02", "{}") + "]}");
  write(sync / "pull-2.json", R"({"days":null})");
  write(sync / "pull-3.json", R"({"days":[)" + day_doc("2026-01-03", "{}") + "]}");
  ::testing::internal::CaptureStderr();
  artist::ingest_dir(app);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("sync: couldn't ingest " + (sync / "pull-2.json").string() + ": bad pull file: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("sync: couldn't ingest " + (sync / "pull-3.json").string() + ": "), std::string::npos) << err;
  // Two lines for two failed files: the good one is not mentioned, and its reading isn't stopped
  // by the others.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  // Failed files leave the folder as well. If they stayed, each later run would read and report
  // them again.
  EXPECT_EQ(names(sync), (std::vector<std::string>{"processed"}));
  EXPECT_EQ(names(sync / "processed"), (std::vector<std::string>{"pull-1.json", "pull-2.json", "pull-3.json"}));
  // One event for the whole run, with the two days of pull-1.json; the failed files add nothing.
  EXPECT_EQ(changes(), (std::vector<Json>{Json{{"pulled", 2}}}));
}

TEST_F(ExchangeTest, FilesGoInByteOrderOfTheirNames) {
  fs::create_directories(sync);
  // Without valid times the later file simply replaces the day: the survivor shows the order.
  write(sync / "pull-2.json", R"({"days":[)" + day_doc("2026-06-01", R"({"from":2})") + "]}");
  write(sync / "pull-10.json", R"({"days":[)" + day_doc("2026-06-01", R"({"from":10})") + "]}");
  artist::ingest_dir(app);
  // By bytes "pull-10" comes before "pull-2", because '1' is less than '2'. So pull-2.json is read
  // last and its day survives, although 10 is the larger number.
  EXPECT_EQ(text("SELECT data FROM artist_days"), R"({"from":2})");
  EXPECT_EQ(changes(), (std::vector<Json>{Json{{"pulled", 2}}}));
}

TEST_F(ExchangeTest, WithoutAPullFileNothingHappensNotEvenALock) {
  switch_on();
  fs::create_directories(sync);
  // Each name misses the pattern by one thing: a capital letter, an extra ending, the case of the
  // extension, or a letter in front.
  for (const char* name : {"Pull-1.json", "pull-1.json.tmp", "pull-1.JSON", "xpull-1.json"}) write(sync / name, "{}");
  fs::create_directories(sync / "processed" / "pull-old.json");
  std::optional<decltype(lib->conn.lock())> held(lib->conn.lock());  // a run that locked would wait here
  // The run needs a thread of its own, because this one is holding the connection.
  auto run = std::async(std::launch::async, [this] { artist::ingest_dir(app); });
  const bool finished = run.wait_for(5s) == std::future_status::ready;
  // The lock is released before get(): a run that did wait for it could then finish, and the test
  // would fail instead of hanging.
  held.reset();
  run.get();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(changes().empty());
  EXPECT_FALSE(fs::exists(sync / "push.json"));
  EXPECT_EQ(names(sync),
            (std::vector<std::string>{"Pull-1.json", "processed", "pull-1.JSON", "pull-1.json.tmp", "xpull-1.json"}));
}

TEST_F(ExchangeTest, TheArchiveKeepsThirtyNewestNamesAndItsFolders) {
  const fs::path processed = sync / "processed";
  // A folder with a matching name that sorts after all the files.
  fs::create_directories(processed / "pull-zzz.json");
  for (int i = 0; i < 40; ++i) write(processed / fmt::format("pull-{:02}.json", i), "{}");
  artist::prune(processed);
  std::vector<std::string> expected;
  // The folder takes one of the thirty places, so 29 files remain: numbers 11 to 39. The two-digit
  // names make byte order and number order the same.
  for (int i = 11; i < 40; ++i) expected.push_back(fmt::format("pull-{:02}.json", i));
  expected.push_back("pull-zzz.json");
  EXPECT_EQ(names(processed), expected);

  // Two thousand waiting files: one run, one event, thirty left.
  fs::remove_all(processed);
  for (int i = 0; i < 2'000; ++i) write(sync / fmt::format("pull-{:05}.json", i), "{}");
  artist::ingest_dir(app);
  // An empty object is a valid pull file with nothing in it. The run still announces itself, with
  // a count of zero.
  EXPECT_EQ(changes(), (std::vector<Json>{Json{{"pulled", 0}}}));
  EXPECT_EQ(names(sync), std::vector<std::string>{"processed"});
  auto left = names(processed);
  ASSERT_EQ(left.size(), 30u);
  // 2000 files less the 30 kept puts the oldest survivor at number 1970.
  EXPECT_EQ(left.front(), "pull-01970.json");
}

TEST_F(ExchangeTest, AFifoDoesNotHoldUpTheStart) {
  fs::create_directories(sync);
  // Opening a FIFO for reading normally blocks until a writer comes, which would stop the start
  // for good.
  ASSERT_EQ(::mkfifo((sync / "pull-f.json").c_str(), 0600), 0);
  ::testing::internal::CaptureStderr();
  auto run = std::async(std::launch::async, [this] { start(); });
  const bool finished = run.wait_for(5s) == std::future_status::ready;
  if (!finished) {
    // Let the blocked reader go so that the test can end.
    const int fd = ::open((sync / "pull-f.json").c_str(), O_WRONLY | O_NONBLOCK);
    // The non-blocking open succeeds only if a reader is waiting. Closing it again gives that
    // reader the end of the file.
    if (fd >= 0) ::close(fd);
  }
  run.get();
  // The capture ends before the ASSERT below, which may leave the test early.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(finished);
  EXPECT_NE(err.find("pull-f.json: not a regular file"), std::string::npos) << err;
  // It is moved to the archive as a FIFO, so it was renamed there and not read or copied.
  EXPECT_TRUE(fs::is_fifo(sync / "processed" / "pull-f.json"));
}

TEST_F(ExchangeTest, TheWatcherReadsArrivingFilesOnceEach) {
  switch_on();
  start();
  // The start writes a push file even when no pull file is waiting. Its time is the mark for the
  // comparison below.
  ASSERT_TRUE(fs::exists(sync / "push.json"));
  const auto first_push = fs::last_write_time(sync / "push.json");
  EXPECT_TRUE(changes().empty());
  // File times can be coarse; the pause makes sure that a second push gets a later one.
  std::this_thread::sleep_for(20ms);

  // Written under a name that doesn't match and then renamed, so the watcher can't meet a
  // half-written pull file.
  write(sync / ".t", R"({"days":[)" + day_doc("2026-06-02", R"({"reels":1})", "2026-06-02T10:00:00Z") + "]}");
  const auto dropped = std::chrono::steady_clock::now();
  fs::rename(sync / ".t", sync / "pull-0002.json");
  auto e = app.wait_for_event("artist-changed", 5s);
  ASSERT_TRUE(e);
  // The wait allows 5 s but the run must take less than 2 s, so a slow watcher fails here with its
  // measured time.
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 2s);
  EXPECT_EQ(e->payload, (Json{{"pulled", 1}}));
  EXPECT_EQ(text("SELECT data FROM artist_days WHERE date='2026-06-02'"), R"({"reels":1})");
  EXPECT_TRUE(fs::exists(sync / "processed" / "pull-0002.json"));
  // Checked right after the event arrives, so the new push must be on disk by then.
  EXPECT_GT(fs::last_write_time(sync / "push.json"), first_push);
  // The run's own moves and its push bring no second run.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(changes().size(), 1u);
}

TEST_F(ExchangeTest, AFileDroppedWhileTheWatchIsInstalledIsReadAtStartUp) {
  artist::before_watch_for_tests = [this] {
    // The hook creates the folder itself and so doesn't depend on whether the start has got that
    // far.
    fs::create_directories(sync);
    write(sync / "pull-gap.json", R"({"days":[)" + day_doc("2026-06-03", R"({"reels":4})") + "]}");
  };
  start();
  // No later file and no wait: the start itself has read it.
  EXPECT_EQ(text("SELECT data FROM artist_days WHERE date='2026-06-03'"), R"({"reels":4})");
  EXPECT_EQ(changes(), (std::vector<Json>{Json{{"pulled", 1}}}));
}

TEST_F(ExchangeTest, LostEventsStillLeadToTheFolder) {
  fs::create_directories(sync);
  write(sync / "pull-5.json", R"({"days":[)" + day_doc("2026-06-05", "{}") + "]}");
  // A batch of other names leaves the file waiting, an error too.
  artist::on_sync_batch(app, std::vector<fswatch::Event>{{(sync / "push.json").string(), false},
                                                          {(sync / "processed").string(), false}});
  artist::on_sync_batch(app, fail("watch failed"));
  EXPECT_TRUE(changes().empty());
  // Here the event names the folder itself, with its flag set, and not a file. That must lead to a
  // look through the folder, which finds the file that has been waiting since before the first
  // batch.
  artist::on_sync_batch(app, std::vector<fswatch::Event>{{sync.string(), true}});
  EXPECT_EQ(changes(), (std::vector<Json>{Json{{"pulled", 1}}}));
  EXPECT_EQ(number("SELECT COUNT(*) FROM artist_days"), 1);
}

}  // namespace
}  // namespace keldrin

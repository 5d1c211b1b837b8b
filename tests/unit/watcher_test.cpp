/*
 * Checks the folder watcher in two ways: a table test runs the path rule alone, and the fixture
 * tests work on real folders below a temporary directory. Roots and export folders are stored in
 * the library database, so a test writes them first and then calls restart, after which the
 * watcher follows the new list. From there a file change leads to a debounced scan, which ends in
 * a library-changed event. The tests wait for that event and for the library to be idle before
 * they read the tables, because the scan runs beside them.
 */
#include "library/watcher.h"

#include <cstdlib>
#include <fstream>

#include "library/scan.h"
#include "proc_counts.h"
#include "command_fixture.h"
#include "scan_fixture.h"

using namespace keldrin;
using namespace scanfx;
using namespace std::chrono_literals;

namespace {

class WatcherTest : public keldrin::testing::CommandTest {
 protected:
  // Replaces the whole list, as the upsert overwrites an earlier value. It takes effect with the
  // next restart(). A failed ASSERT here leaves only this helper, and the calling test goes on.
  void set_export_dirs(const Json& dirs) {
    auto c = lib->conn.lock();
    ASSERT_TRUE(
        c->execute("INSERT INTO settings(key, value) VALUES('bounce_dirs', ?1) ON CONFLICT(key) DO UPDATE "
                   "SET value=excluded.value",
                   dirs.dump()));
  }
  void restart() { watcher::restart(app); }
  bool held() { return watch->lock()->held != nullptr; }
};

}  // namespace

TEST(WatcherRule, WhichChangesAskForAScan) {
  struct Case {
    const char* path;
    // The rows pin down that extensions match in any case, while the folder name Backup must match
    // exactly, and that a bare ".wav" does not count as audio.
    bool scan;
  } cases[] = {
      {"/m/Song.als", true},
      {"/m/Song.ALS", true},
      {"/m/Song.als.tmp", false},
      {"/m/Project/Backup/x.tmp", true},
      {"/m/Project/backup/x.tmp", false},
      {"/m/Backup", true},
      {"/m/Exports/Mix.WAV", true},
      {"/m/Exports/mix.aiff", true},
      {"/m/Exports/.wav", false},
      {"/m/Exports/notes.txt", false},
      {"/m/als", false},
  };
  for (const auto& c : cases) EXPECT_EQ(watcher::triggers_scan(c.path), c.scan) << c.path;
}

TEST_F(WatcherTest, NothingToWatchHoldsNoWatcherAndAMissingRootIsReported) {
  restart();
  EXPECT_FALSE(held());

  auto music = tmp / "music";
  fs::create_directories(music);
  add_root(*lib, tmp / "missing");
  add_root(*lib, music);
  ::testing::internal::CaptureStderr();
  restart();
  auto err = ::testing::internal::GetCapturedStderr();
  // The whole text is compared, so the existing root must add no line of its own.
  EXPECT_EQ(err, "can't watch " + (tmp / "missing").string() + ": No such file or directory (os error 2)\n");
  EXPECT_TRUE(held());

  // The other root is watched all the same.
  write_set(music / "Song.als", set_xml(120));
  ASSERT_TRUE(wait_count(app, "library-changed", 1, 20s));
  ASSERT_TRUE(wait_idle(*lib));
  EXPECT_EQ(count(*lib, "SELECT COUNT(*) FROM sets"), 1);
}

TEST_F(WatcherTest, ASetInANewDeepSubfolderIsFoundWithoutACommand) {
  auto music = tmp / "music";
  fs::create_directories(music);
  add_root(*lib, music);
  restart();
  // None of these five levels exists when the watcher starts, so it has to follow folders created
  // later.
  auto deep = music / "2025" / "Spring" / "Night Drive Project" / "Stems" / "Alt";
  write_set(deep / "Night Drive 4.als", set_xml(128));
  ASSERT_TRUE(wait_count(app, "library-changed", 1, 20s));
  ASSERT_TRUE(wait_idle(*lib));
  EXPECT_EQ(count(*lib, "SELECT COUNT(*) FROM sets"), 1);
  EXPECT_EQ(payloads(app, "library-changed")[0]["sets"], 1);
}

TEST_F(WatcherTest, AHundredQuickChangesGiveOneScan) {
  auto music = tmp / "music";
  // The ten sets are written before the watcher starts, so just the hundred rewrites below can set
  // it off.
  for (int i = 0; i < 10; ++i) write_set(music / fmt::format("P{}", i) / "Song.als", set_xml(120));
  add_root(*lib, music);
  restart();
  for (int i = 0; i < 100; ++i) write_set(music / fmt::format("P{}", i % 10) / "Song.als", set_xml(100 + i));
  ASSERT_TRUE(wait_count(app, "library-changed", 1, 20s));
  // Well past the debounce: still one.
  std::this_thread::sleep_for(4s);
  ASSERT_TRUE(wait_idle(*lib));
  EXPECT_EQ(payloads(app, "library-changed").size(), 1u);
  EXPECT_EQ(payloads(app, "library-changed")[0]["sets"], 10);
}

TEST_F(WatcherTest, ExportFoldersAreWatchedUnlessCoveredOrMissing) {
  auto music = tmp / "music";
  auto exports = tmp / "Exports";
  fs::create_directories(music / "Bounces");
  fs::create_directories(exports);
  add_root(*lib, music);
  // The entries are a folder outside the root, one the root already covers, one that does not
  // exist, and a number where a path belongs.
  set_export_dirs(
      Json::array({exports.string(), (music / "Bounces").string(), (tmp / "nowhere").string(), 7}));
  ::testing::internal::CaptureStderr();
  restart();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // the missing one is left out, not tried

  std::ofstream(exports / "Mix.WAV") << "RIFF";
  ASSERT_TRUE(wait_count(app, "library-changed", 1, 20s));
  ASSERT_TRUE(wait_idle(*lib));

  // A change that is neither a set, a backup nor audio asks for nothing.
  std::ofstream(exports / "notes.txt") << "hi";
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(payloads(app, "library-changed").size(), 1u);
}

TEST_F(WatcherTest, AHundredRestartsLeakNoThreadOrDescriptor) {
  auto music = tmp / "music";
  for (int i = 0; i < 5; ++i) fs::create_directories(music / fmt::format("P{}/Backup", i));
  fs::create_directories(tmp / "Exports");
  add_root(*lib, music);
  set_export_dirs(Json::array({(tmp / "Exports").string()}));
  restart();
  auto running = proc_counts();
  for (int i = 0; i < 100; ++i) restart();
  EXPECT_EQ(proc_counts(), running);
  EXPECT_TRUE(held());
  // The counts are read straight after this, so dropping the watcher must have ended its thread
  // and closed its descriptors by the time reset returns.
  watch->lock()->held.reset();
  auto stopped = proc_counts();
  EXPECT_EQ(stopped.first, running.first - 2);    // the inotify and the wake-up descriptors
  EXPECT_EQ(stopped.second, running.second - 1);  // the event thread
}

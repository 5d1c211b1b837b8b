#include "platform/fswatch.h"

#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/process.h"
#include "proc_counts.h"
#include "test_util.h"

using namespace keldrin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Collects the batches a watcher delivers.
struct Batches {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<fswatch::Event>> got;

  fswatch::Handler handler() {
    return [this](const Result<std::vector<fswatch::Event>>& r) {
      ASSERT_TRUE(r) << r.error();
      std::lock_guard l(mu);
      got.push_back(*r);
      cv.notify_all();
    };
  }
  size_t count() {
    std::lock_guard l(mu);
    return got.size();
  }
  // Waits until some batch holds `path`.
  bool wait_for(const std::string& path, std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] {
      for (auto& b : got)
        for (auto& e : b)
          if (e.path == path) return true;
      return false;
    });
  }
};

void write(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }

std::unique_ptr<fswatch::DebouncedWatcher> start(Batches& b, const fs::path& dir, bool recursive,
                                                 std::chrono::milliseconds debounce = 100ms,
                                                 std::chrono::milliseconds cap = {}) {
  auto w = fswatch::DebouncedWatcher::create(debounce, b.handler(), cap);
  EXPECT_TRUE(w) << w.error();
  auto st = (*w)->watch(dir, recursive);
  EXPECT_TRUE(st) << st.error();
  (*w)->start();
  return std::move(*w);
}

}  // namespace

TEST(FsWatch, RecursiveWatchFollowsNewFoldersCreatedWithTheirFiles) {
  TempDir dir;
  fs::create_directories(dir / "old/inner");
  Batches b;
  auto w = start(b, dir.path(), true);

  write(dir / "old/inner/a.txt");
  EXPECT_TRUE(b.wait_for((dir / "old/inner/a.txt").string()));

  // The folders and the file appear faster than the watches can be placed; the new folders
  // are read once watched, so the file is reported either way.
  fs::create_directories(dir / "new/b/c/d/e");
  write(dir / "new/b/c/d/e/deep.als");
  EXPECT_TRUE(b.wait_for((dir / "new/b/c/d/e/deep.als").string()));

  // And the new folders are watched from now on.
  write(dir / "new/b/c/later.als");
  EXPECT_TRUE(b.wait_for((dir / "new/b/c/later.als").string()));

  // A folder moved in from outside gets watches too.
  TempDir outside;
  fs::create_directories(outside / "moved/sub");
  fs::rename(outside / "moved", dir / "moved");
  EXPECT_TRUE(b.wait_for((dir / "moved/sub").string()));
  write(dir / "moved/sub/after.als");
  EXPECT_TRUE(b.wait_for((dir / "moved/sub/after.als").string()));

  // One moved within the tree is reported under its new name.
  fs::rename(dir / "old", dir / "renamed");
  write(dir / "renamed/inner/b.txt");
  EXPECT_TRUE(b.wait_for((dir / "renamed/inner/b.txt").string()));
}

TEST(FsWatch, PlainWatchSeesOnlyTheFolderItself) {
  TempDir dir;
  fs::create_directories(dir / "sub");
  Batches b;
  auto w = start(b, dir.path(), false);
  write(dir / "sub/hidden.txt");
  fs::create_directories(dir / "made");
  write(dir / "made/also-hidden.txt");
  write(dir / "seen.txt");
  ASSERT_TRUE(b.wait_for((dir / "seen.txt").string()));
  std::this_thread::sleep_for(300ms);
  std::lock_guard l(b.mu);
  for (auto& batch : b.got)
    for (auto& e : batch) {
      EXPECT_NE(e.path, (dir / "sub/hidden.txt").string());
      EXPECT_NE(e.path, (dir / "made/also-hidden.txt").string());
    }
}

TEST(FsWatch, QuickChangesFoldIntoOneBatchOfDistinctPaths) {
  TempDir dir;
  Batches b;
  auto w = start(b, dir.path(), true, 400ms);
  for (int i = 0; i < 100; ++i) write(dir / fmt::format("f{}.txt", i % 10), std::to_string(i));
  ASSERT_TRUE(b.wait_for((dir / "f9.txt").string()));
  std::this_thread::sleep_for(800ms);
  std::lock_guard l(b.mu);
  ASSERT_EQ(b.got.size(), 1u);
  EXPECT_EQ(b.got[0].size(), 10u);
}

TEST(FsWatch, BusyFolderStillFiresWithinTheCap) {
  TempDir dir;
  Batches b;
  // Changes every 50 ms never leave 300 ms of quiet; the cap of 500 ms still delivers.
  auto w = start(b, dir.path(), true, 300ms, 500ms);
  auto until = std::chrono::steady_clock::now() + 1600ms;
  int i = 0;
  while (std::chrono::steady_clock::now() < until) {
    write(dir / "busy.txt", std::to_string(i++));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(b.count(), 2u);
}

TEST(FsWatch, MissingFolderIsAnErrorAndStopEndsEverything) {
  TempDir dir;
  auto before = proc_counts();
  {
    Batches b;
    auto w = fswatch::DebouncedWatcher::create(50ms, b.handler());
    ASSERT_TRUE(w);
    auto st = (*w)->watch(dir / "nope", true);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("No such file"), std::string::npos) << st.error();
  }
  for (int i = 0; i < 50; ++i) {
    Batches b;
    auto w = start(b, dir.path(), true);
    write(dir / "x.txt", std::to_string(i));
    if (i % 2) w->stop();  // the other half stop through the destructor
  }
  EXPECT_EQ(proc_counts(), before);
}

// Runs in a child process of its own: a fresh user namespace with room for three watches, so
// the per-user limit is reached without touching the machine's.
TEST(FsWatch, ChildOutOfWatches) {
  const char* root = std::getenv("KELDRIN_FSWATCH_CHILD");
  if (!root) GTEST_SKIP() << "runs only as the child of OutOfWatchesIsReportedAndTheRestIsWatched";
  if (::unshare(CLONE_NEWUSER) != 0) std::_Exit(77);
  { std::ofstream("/proc/sys/user/max_inotify_watches") << 3; }
  Batches b;
  auto w = start(b, root, true);
  // The root and two sub-folders fit; the rest cannot be watched, yet the root still reports.
  write(fs::path(root) / "top.als");
  ASSERT_TRUE(b.wait_for((fs::path(root) / "top.als").string()));
}

TEST(FsWatch, OutOfWatchesIsReportedAndTheRestIsWatched) {
  TempDir dir;
  for (int i = 0; i < 8; ++i) fs::create_directories(dir / fmt::format("d{}/e", i));
  ::setenv("KELDRIN_FSWATCH_CHILD", dir.path().c_str(), 1);
  auto out = process::run({"/proc/self/exe", "--gtest_filter=FsWatch.ChildOutOfWatches"});
  ::unsetenv("KELDRIN_FSWATCH_CHILD");
  ASSERT_TRUE(out) << out.error();
  if (out->exit_code == 77) GTEST_SKIP() << "no user namespaces here";
  EXPECT_EQ(out->exit_code, 0) << out->out << out->err;
  // One line for the pass that ran out, not one per folder.
  auto first = out->err.find("can't watch ");
  ASSERT_NE(first, std::string::npos) << out->err;
  EXPECT_EQ(out->err.find("can't watch ", first + 1), std::string::npos) << out->err;
  EXPECT_NE(out->err.find("No space left on device"), std::string::npos) << out->err;
}

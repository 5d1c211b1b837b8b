// The recent rebuild of studio time from saves, which the library scan runs with the database
// lock held: 2,000 sets in 200 project folders, each set with 10 Backup copies dated inside the
// rebuilt fortnight, and a save logged per set. Beside it, `find ROOTS -path '*/Backup/*.als'`
// over the same folders, and one day's rebuild (the live-time tracker's share).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/local_time.h"
#include "fixture.h"
#include "library/library.h"
#include "sessions/savetime.h"

namespace fs = std::filesystem;
using namespace keldrin;

// Creates one music tree and a matching database, then times two rebuilds of studio time against a
// find process over the same tree. The corpus is a static built on first use, before a timing loop
// starts, and its folder is removed when the static is destroyed. BM_FindBackups leaves its mean
// seconds in a global, and both rebuild benchmarks divide their own mean by it to report x_find.
// Registration order therefore matters: if find is filtered out, the global stays 0 and x_find is
// left out.
extern char** environ;

namespace {

constexpr int kFolders = 200;
constexpr int kPerFolder = 10;
constexpr int kCopies = 10;

double g_find_seconds = 0;

struct Corpus {
  fs::path root;
  std::shared_ptr<Library> lib;
  Corpus() {
    root = bench::temp_dir();
    auto l = bench::open_library(root / "data");
    if (!l) std::abort();
    lib = *l;
    const local::Date today = local::today();
    auto c = lib->conn.lock();
    // One transaction spans 200 songs, 2,000 sets and 2,000 events; without it each of the 4,200
    // inserts would commit on its own.
    if (!c->exec("BEGIN")) std::abort();
    for (int f = 0; f < kFolders; ++f) {
      fs::path dir = root / "music" / ("Project " + std::to_string(f));
      fs::create_directories(dir / "Backup");
      const std::int64_t song = f + 1;
      if (!c->execute("INSERT INTO songs(id, name, folder, group_key, created_at) VALUES(?1, ?2, ?3, ?2, 0)", song,
                      "Idea " + std::to_string(f), dir.string()))
        std::abort();
      for (int s = 0; s < kPerFolder; ++s) {
        const std::string name = "Idea " + std::to_string(f) + " " + std::to_string(s + 1);
        // Sets spread over today and the 14 days before it: folder 3, set index 4 gives 7 days
        // ago, folder 10, set index 5 wraps to today.
        const local::Date day = today - date::days((f + s) % 15);
        // Milliseconds: whole hours from 9 to 18 after the day's start, plus one second per
        // folder. Folder 3, set index 4 lands 13 hours and 3 seconds in, so sets of one index
        // don't share a time across folders.
        const std::int64_t mtime = savetime::day_bounds(day).start + (9 + s) * 3'600'000LL + f * 1000;
        std::ofstream(dir / (name + ".als")) << "x";
        if (!c->execute("INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, size, "
                        "first_seen) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, 0)",
                        (dir / (name + ".als")).string(), song, dir.string(), name + ".als", name, mtime,
                        mtime - 86'400'000) ||
            !c->execute("INSERT INTO events(id, type, at, song_id) VALUES(?1, 'set_saved', ?2, ?3)",
                        "save:" + name, mtime, song))
          std::abort();
        for (int k = 0; k < kCopies; ++k) {
          // Ten consecutive values modulo 15 never repeat, so a set's ten copies fall on ten
          // different days. The time in the name follows k as well, from 101500 to 191500.
          const local::Date d = today - date::days((f + s + k) % 15);
          std::ofstream(dir / "Backup" / (name + " [" + local::key(d) + " 1" + std::to_string(k) + "1500].als"))
              << "x";
        }
      }
    }
    if (!c->exec("COMMIT")) std::abort();
  }
  ~Corpus() { fs::remove_all(root); }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

void BM_FindBackups(benchmark::State& state) {
  auto& c = corpus();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string root = (c.root / "music").string();
  double wall = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // No shell is involved, so the asterisks reach find unexpanded. The arrays are writable
    // because argv takes char*, not const char*.
    char find[] = "find", path[] = "-path", pattern[] = "*/Backup/*.als";
    char* argv[] = {find, root.data(), path, pattern, nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "find", &fa, nullptr, argv, environ) != 0) std::abort();
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("find failed");
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  posix_spawn_file_actions_destroy(&fa);
  g_find_seconds = wall / static_cast<double>(state.iterations());
  state.counters["copies"] = kFolders * kPerFolder * kCopies;
}
BENCHMARK(BM_FindBackups)->Unit(benchmark::kMillisecond)->UseRealTime();

// The time the scan holds the lock for the rebuild: every statement of it runs under the lock.
void BM_RebuildRecentLockHeld(benchmark::State& state) {
  auto& c = corpus();
  double wall = 0;
  for (auto _ : state) {
    // The clock starts before the lock is taken, so any wait for it counts towards the figure.
    auto t0 = std::chrono::steady_clock::now();
    auto conn = c.lib->conn.lock();
    auto r = savetime::rebuild_recent(*conn, c.lib->events_path);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) state.SkipWithError(r.error().c_str());
  }
  const double per = wall / static_cast<double>(state.iterations());
  if (g_find_seconds > 0) state.counters["x_find"] = per / g_find_seconds;
  state.counters["sets"] = kFolders * kPerFolder;
}
BENCHMARK(BM_RebuildRecentLockHeld)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RebuildToday(benchmark::State& state) {
  auto& c = corpus();
  double wall = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto conn = c.lib->conn.lock();
    // Only part of the corpus is dated today: a set with (f + s) % 15 equal to 6 has its copy k =
    // 9 there, while one with remainder 3 has none.
    auto r = savetime::rebuild_day(*conn, c.lib->events_path, local::today());
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) state.SkipWithError(r.error().c_str());
  }
  const double per = wall / static_cast<double>(state.iterations());
  if (g_find_seconds > 0) state.counters["x_find"] = per / g_find_seconds;
}
BENCHMARK(BM_RebuildToday)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

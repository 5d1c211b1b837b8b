// The bounce scan, which runs with the database lock held, over a library of 5,000 sets (500
// project folders of 10 sets, one song each) and 2,000 exported files: 1,500 in an export folder
// with album sub-folders, 500 beside the sets. Half the files carry a set's exact name, half a
// song's name with words added, which only the later matching rules find. Measured: the first
// scan (every file new and matched), a rescan with nothing changed (every row matched again),
// and the walk of the export and set folders beside `find` over the same folders.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bounces/folders.h"
#include "bounces/scan.h"
#include "core/clock.h"
#include "fixture.h"
#include "library/library.h"

namespace fs = std::filesystem;
using namespace keldrin;

extern char** environ;

namespace {

constexpr int kFolders = 500;
constexpr int kPerFolder = 10;
constexpr int kExported = 1500;

double g_find_seconds = 0;

struct Corpus {
  fs::path root;
  std::shared_ptr<Library> lib;
  Corpus() {
    root = bench::temp_dir();
    auto l = bench::open_library(root / "data");
    if (!l) std::abort();
    lib = *l;
    const std::int64_t now = now_ms();
    auto c = lib->conn.lock();
    if (!c->exec("BEGIN")) std::abort();
    for (int f = 0; f < kFolders; ++f) {
      const fs::path dir = root / "music" / ("Track " + std::to_string(f) + " Project");
      fs::create_directories(dir);
      const std::string song = "Track " + std::to_string(f);
      if (!c->execute("INSERT INTO songs(id, name, folder, group_key, created_at) VALUES(?1, ?2, ?3, ?4, 0)", f + 1,
                      song, dir.string(), "track " + std::to_string(f)))
        std::abort();
      for (int s = 0; s < kPerFolder; ++s) {
        const std::string name = song + " v" + std::to_string(s + 1) + ".als";
        std::ofstream(dir / name) << "x";
        if (!c->execute("INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, size, "
                        "first_seen) VALUES(?1, ?2, ?3, ?4, ?5, ?6, 0, 1, 0)",
                        (dir / name).string(), f + 1, dir.string(), name, "track " + std::to_string(f),
                        std::int64_t{now - s * 60'000LL}))
          std::abort();
      }
      // One bounce beside the sets of each project.
      std::ofstream(dir / (song + " v2 bounce.wav")) << "RIFF";
    }
    const fs::path exports = root / "exports";
    for (int i = 0; i < kExported; ++i) {
      const int f = i % kFolders;
      const fs::path dir = i % 3 == 0 ? exports : exports / ("Album " + std::to_string(i % 7)) / "Mixes";
      fs::create_directories(dir);
      const std::string name = i % 2 ? "Track " + std::to_string(f) + " v" + std::to_string(i % kPerFolder + 1)
                                     : "Track " + std::to_string(f) + " final master " + std::to_string(i);
      std::ofstream(dir / (name + ".wav")) << "RIFF";
    }
    if (!c->exec("COMMIT")) std::abort();
    if (!bounces::set_setting(*c, "bounce_dirs", Json::array({exports.string()}))) std::abort();
  }
  ~Corpus() { fs::remove_all(root); }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

void BM_FindExportAndSetFolders(benchmark::State& state) {
  auto& c = corpus();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string exports = (c.root / "exports").string(), music = (c.root / "music").string();
  double wall = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    char find[] = "find", type[] = "-type", f[] = "f";
    char* argv[] = {find, exports.data(), music.data(), type, f, nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "find", &fa, nullptr, argv, environ) != 0) std::abort();
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("find failed");
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  posix_spawn_file_actions_destroy(&fa);
  g_find_seconds = wall / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FindExportAndSetFolders)->Unit(benchmark::kMillisecond)->UseRealTime();

// The export folders walked to depth 3 and the set folders listed flat, with the sets table read.
void BM_BounceWalk(benchmark::State& state) {
  auto& c = corpus();
  double wall = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto conn = c.lib->conn.lock();
    auto files = bounces::find_files(*conn);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!files) state.SkipWithError(files.error().c_str());
    n = files ? files->size() : 0;
  }
  const double per = wall / static_cast<double>(state.iterations());
  if (g_find_seconds > 0) state.counters["x_find"] = per / g_find_seconds;
  state.counters["files"] = static_cast<double>(n);
}
BENCHMARK(BM_BounceWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

double timed_scan(Corpus& c, benchmark::State& state) {
  auto t0 = std::chrono::steady_clock::now();
  auto conn = c.lib->conn.lock();
  auto r = bounces::scan(*conn, c.lib->events_path);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r) state.SkipWithError(r.error().c_str());
  return s;
}

void BM_BounceScanFirstLockHeld(benchmark::State& state) {
  auto& c = corpus();
  double wall = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto conn = c.lib->conn.lock();
      if (!conn->exec("DELETE FROM bounces; DELETE FROM events; DELETE FROM settings WHERE key='bounces_scanned_at'"))
        std::abort();
    }
    state.ResumeTiming();
    wall += timed_scan(c, state);
  }
  const double per = wall / static_cast<double>(state.iterations());
  if (g_find_seconds > 0) state.counters["x_find"] = per / g_find_seconds;
}
BENCHMARK(BM_BounceScanFirstLockHeld)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_BounceRescanLockHeld(benchmark::State& state) {
  auto& c = corpus();
  double wall = 0;
  for (auto _ : state) wall += timed_scan(c, state);
  const double per = wall / static_cast<double>(state.iterations());
  if (g_find_seconds > 0) state.counters["x_find"] = per / g_find_seconds;
}
BENCHMARK(BM_BounceRescanLockHeld)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

// Building a release pack whose stems folder holds 1 GiB of audio (16 stems of 64 MiB, plus a
// 16 MiB master), beside `cp -r` of the same stems folder in the same run. Each iteration writes
// into a fresh output folder; removing it is not timed. The data lives in the temporary folder
// and is deleted at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixture.h"
#include "release/release.h"

namespace fs = std::filesystem;
using namespace keldrin;

extern char** environ;

namespace {

constexpr int kStems = 16;
constexpr std::size_t kStemBytes = 64u << 20;
constexpr std::size_t kMasterBytes = 16u << 20;

double g_cp_seconds = 0;

void fill(const fs::path& p, std::size_t bytes, std::uint32_t seed) {
  // Incompressible-looking bytes, so no file system can store them as holes.
  std::string block(1u << 20, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : block) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  std::ofstream out(p, std::ios::binary);
  for (std::size_t done = 0; done < bytes; done += block.size())
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

struct Corpus {
  fs::path root;
  Json plan;
  Corpus() {
    root = bench::temp_dir();
    fs::create_directories(root / "src" / "Stems");
    fill(root / "src" / "master.wav", kMasterBytes, 99);
    for (int i = 0; i < kStems; ++i)
      fill(root / "src" / "Stems" / ("Artist - Song - " + std::to_string(i + 1) + " Stem.wav"), kStemBytes,
           static_cast<std::uint32_t>(i));
    plan = {{"title", "Song"},
            {"artist", "Artist"},
            {"master", (root / "src" / "master.wav").string()},
            {"stems", (root / "src" / "Stems").string()}};
  }
  ~Corpus() { fs::remove_all(root); }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

void BM_CpRecursiveStems(benchmark::State& state) {
  auto& c = corpus();
  std::string from = (c.root / "src" / "Stems").string(), to = (c.root / "cp-out").string();
  double wall = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    char cp[] = "cp", r[] = "-r";
    char* argv[] = {cp, r, from.data(), to.data(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) std::abort();
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("cp failed");
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    fs::remove_all(to);
    state.ResumeTiming();
  }
  g_cp_seconds = wall / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStems * kStemBytes));
}
BENCHMARK(BM_CpRecursiveStems)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ReleaseBuild(benchmark::State& state) {
  auto& c = corpus();
  fs::path out = c.root / "packs";
  double wall = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto built = release::build(c.plan, out, 0);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!built) state.SkipWithError(built.error().c_str());
    if (built && built->files.size() != kStems + 3) state.SkipWithError("wrong file count");
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  const double per = wall / static_cast<double>(state.iterations());
  if (g_cp_seconds > 0) state.counters["x_cp"] = per / g_cp_seconds;
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * (kStems * kStemBytes + kMasterBytes)));
}
BENCHMARK(BM_ReleaseBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

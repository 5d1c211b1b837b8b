// Building a release pack whose stems folder holds 1 GiB of audio (16 stems of 64 MiB, plus a
// 16 MiB master), beside `cp -r` of the same files (the master and the stems folder) in the same
// run. The two take turns, each round starting with the other one, and the ratio is of their
// medians. Each copy writes into a fresh output folder and starts after a `sync`; removing the
// copy and the `sync` are not timed. Ours does a
// little more than cp: the two metadata files, written whole and forced to disk, and the exchange
// of the hidden build folder. The data lives in the temporary folder and is deleted at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "release/release.h"

namespace fs = std::filesystem;
using namespace keldrin;

extern char** environ;

namespace {

constexpr int kStems = 16;
constexpr std::size_t kStemBytes = 64u << 20;
constexpr std::size_t kMasterBytes = 16u << 20;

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
      // Named as a mixer exports them: each stem keeps a name of its own in the pack.
      fill(root / "src" / "Stems" / ("Artist - Song - " + std::to_string(i + 1) + " Track " + char('A' + i) + ".wav"),
           kStemBytes, static_cast<std::uint32_t>(i));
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double cp_seconds(const fs::path& from, const fs::path& to) {
  auto t0 = std::chrono::steady_clock::now();
  std::string f = from.string(), t = to.string();
  char cp[] = "cp", r[] = "-r";
  char* argv[] = {cp, r, f.data(), t.data(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ReleaseBuildBesideCp(benchmark::State& state) {
  auto& c = corpus();
  const fs::path out = c.root / "packs", cp_out = c.root / "cp-out";
  std::vector<double> ours, peer;
  bool ours_first = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      // Neither side starts while the other's copy is still being written out.
      ::sync();
      if ((side == 0) == ours_first) {
        auto t0 = std::chrono::steady_clock::now();
        auto built = release::build(c.plan, out, 0);
        ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!built) state.SkipWithError(built.error().c_str());
        if (built && built->files.size() != kStems + 3) state.SkipWithError("wrong file count");
        fs::remove_all(out);
      } else {
        peer.push_back(cp_seconds(c.root / "src", cp_out));
        fs::remove_all(cp_out);
      }
    }
    ours_first = !ours_first;
  }
  state.counters["ours_ms"] = median(ours) * 1e3;
  state.counters["cp_ms"] = median(peer) * 1e3;
  state.counters["x_cp"] = median(ours) / median(peer);
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * (kStems * kStemBytes + kMasterBytes)));
}
BENCHMARK(BM_ReleaseBuildBesideCp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

}  // namespace

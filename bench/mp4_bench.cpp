// Reading the length of 200 videos made by ffmpeg (MP4 and MOV, the movie box last as ffmpeg
// writes it and first with "+faststart", some with a sound track), beside ffprobe asked for the
// same length of each file. `max_diff_ms` is the largest difference between the two answers,
// `over_0.05s` the number of files whose answers differ by more than 0.05 s.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "content/mp4.h"
#include "core/process.h"

namespace fs = std::filesystem;
using namespace keldrin;

namespace {

struct Files {
  fs::path dir;
  std::vector<std::string> paths;

  Files() {
    std::string tmpl = (fs::temp_directory_path() / "keldrin-mp4-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    constexpr int kCount = 200;
    paths.resize(kCount);
    std::vector<std::vector<std::string>> jobs;
    for (int i = 0; i < kCount; ++i) {
      const bool mov = i % 2, faststart = (i / 2) % 2, sound = (i / 4) % 2;
      // Lengths from 0.4 s to about 60 s, in steps that are not whole frames.
      const double seconds = 0.4 + (i * 7919 % 600) / 10.0 + (i % 3) * 0.033;
      paths[i] = (dir / fmt_name(i, mov)).string();
      std::vector<std::string> argv = {
          "ffmpeg",
          "-nostdin",
          "-v",
          "error",
          "-y",
          "-f",
          "lavfi",
          "-i",
          "testsrc=s=32x24:r=" + std::to_string(10 + i % 21) + ":d=" + std::to_string(seconds)};
      if (sound) argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=d=" + std::to_string(seconds)});
      argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
      if (sound) argv.insert(argv.end(), {"-c:a", "aac", "-shortest"});
      if (faststart) argv.insert(argv.end(), {"-movflags", "+faststart"});
      argv.push_back(paths[i]);
      jobs.push_back(std::move(argv));
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
      workers.emplace_back([&] {
        for (std::size_t j; (j = next++) < jobs.size();) {
          auto r = process::run(jobs[j]);
          if (!r || r->exit_code != 0) {
            std::fprintf(stderr, "ffmpeg failed: %s\n", r ? r->err.c_str() : r.error().c_str());
            std::exit(1);
          }
        }
      });
    for (auto& t : workers) t.join();
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static std::string fmt_name(int i, bool mov) {
    return "clip-" + std::to_string(i) + (mov ? ".mov" : ".mp4");
  }
};

const Files& files() {
  static Files f;
  return f;
}

std::vector<double> probe_all() {
  std::vector<double> out;
  for (const auto& p : files().paths) {
    auto r =
        process::run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", p});
    if (!r || r->exit_code != 0) return {};
    out.push_back(std::strtod(r->out.c_str(), nullptr));
  }
  return out;
}

void BM_Mp4Duration200(benchmark::State& state) {
  const auto& paths = files().paths;
  for (auto _ : state) {
    for (const auto& p : paths) {
      auto d = content::mp4_duration(p);
      if (!d) {
        state.SkipWithError(("no length for " + p).c_str());
        return;
      }
      benchmark::DoNotOptimize(d);
    }
  }
}

// One pass (ffprobe takes a good part of a second per file), then each answer beside ours.
void BM_Ffprobe200(benchmark::State& state) {
  const auto& paths = files().paths;
  std::vector<double> theirs;
  for (auto _ : state) {
    theirs = probe_all();
    if (theirs.size() != paths.size()) {
      state.SkipWithError("ffprobe failed");
      return;
    }
  }
  double worst = 0;
  int over = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    double diff = std::fabs(content::mp4_duration(paths[i]).value_or(-1) - theirs[i]);
    worst = std::max(worst, diff);
    over += diff > 0.05 + 1e-9;
  }
  state.counters["max_diff_ms"] = worst * 1000;
  state.counters["over_0.05s"] = over;
}

}  // namespace

BENCHMARK(BM_Mp4Duration200)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Ffprobe200)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// frame_text over 20 uncached renders (1440 x 2560, a white hook with an outline over a gradient or
// colour bars) beside a shell loop that runs the same two ffmpeg grabs and the tesseract program on
// each frame, then the same 20 files again from the cache. `ratio` is frame_text's wall time over
// the loop's (goal <= 0.8: the model is loaded once); `cached_share` the cached pass over the
// uncached one (goal < 0.01). One run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "content/frame_text.h"
#include "frame_clips.h"

namespace fs = std::filesystem;
using namespace keldrin;

namespace {

void BM_FrameTextBesideLoop(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "keldrin-frame-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  std::vector<std::string> clips;
  for (int i = 0; i < 20; ++i) {
    clips.push_back((dir / fmt::format("clip{}.mp4", i)).string());
    bench::render_hook_clip(clips.back(), i, {fmt::format("THIS DROP {}", i), fmt::format("HITS DIFFERENT {}", i)});
  }
  const auto argv = bench::grab_and_read_loop(dir, clips);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bench::must(argv);
    const double shell = bench::seconds_since(t0);

    auto reader = ocr::tesseract();
    Json cache = Json::object();
    t0 = std::chrono::steady_clock::now();
    for (const auto& c : clips) benchmark::DoNotOptimize(content::frame_text(cache, *reader, "/usr/bin/ffmpeg", c));
    const double uncached = bench::seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    for (const auto& c : clips) benchmark::DoNotOptimize(content::frame_text(cache, *reader, "/usr/bin/ffmpeg", c));
    const double cached = bench::seconds_since(t0);

    state.counters["shell_s"] = shell;
    state.counters["uncached_s"] = uncached;
    state.counters["cached_ms"] = cached * 1000;
    state.counters["ratio"] = uncached / shell;
    state.counters["cached_share"] = cached / uncached;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_FrameTextBesideLoop)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

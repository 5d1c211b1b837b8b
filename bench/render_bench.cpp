// One render of two hook versions by run_ffmpeg beside the same ffmpeg argument list run by hand
// (process::run), alternated over six rounds in one run (the side going first alternates too). `ratio` is run_ffmpeg's total wall
// time over the hand-run total: the streaming runner and its progress events should cost nothing
// next to the encode.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "content/ffmpeg.h"
#include "core/process.h"
#include "fixture.h"
#include <fmt/format.h>

namespace fs = std::filesystem;
using namespace keldrin;

namespace {

using bench::QuietApp;

void must(const std::string& cmd) {
  auto r = process::run({"sh", "-c", cmd});
  if (!r || r->exit_code != 0) throw std::runtime_error("failed: " + cmd);
}

void BM_RenderBesideHand(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "keldrin-render-bench-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  auto ffmpeg = content::ffmpeg_bin("ffmpeg");
  if (!ffmpeg) {
    state.SkipWithError("no ffmpeg");
    return;
  }
  const std::string src = (dir / "src.mp4").string();
  must(fmt::format("ffmpeg -v error -y -f lavfi -i testsrc2=s=1080x1920:r=30:d=8 -f lavfi -i sine=d=8 "
                   "-c:v libx264 -preset ultrafast -c:a aac -shortest '{}'",
                   src));
  std::vector<std::string> images;
  for (int i = 1; i <= 2; ++i) {
    images.push_back((dir / fmt::format("hook{}.png", i)).string());
    must(fmt::format("ffmpeg -v error -y -f lavfi -i \"color=c=black@0:s=720x1280,format=rgba,"
                     "geq=r=255:g=255:b=255:a='if(between(Y,{},{}),255,0)'\" -frames:v 1 '{}'",
                     200 * i, 200 * i + 120, images.back()));
  }
  Json settings{{"render_width", "1080"}, {"render_fps", "60"}};
  bench::QuietApp app(dir);
  double hand = 0, ours = 0;
  auto by_hand = [&] {
    std::vector<std::string> outs = {(dir / "a1.mp4").string(), (dir / "a2.mp4").string()};
    auto argv = content::ffmpeg_args(content::render_format(settings), src, images, outs);
    argv.insert(argv.begin(), *ffmpeg);
    auto t0 = std::chrono::steady_clock::now();
    auto r = process::run(argv);
    hand += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r || r->exit_code != 0) state.SkipWithError("hand run failed");
  };
  auto by_runner = [&] {
    fs::create_directories(dir / "work");
    std::vector<std::string> outs = {(dir / "b1.mp4").string(), (dir / "b2.mp4").string()};
    auto t0 = std::chrono::steady_clock::now();
    auto ok = content::run_ffmpeg(app, 1, *ffmpeg, src, 8.0, images, outs, settings, dir / "work");
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) state.SkipWithError(ok.error().c_str());
  };
  for (auto _ : state) {
    // The side that goes first alternates, so neither always meets the other's unwritten pages.
    for (int round = 0; round < 6; ++round) {
      must("sync");
      if (round % 2) {
        by_runner();
        by_hand();
      } else {
        by_hand();
        by_runner();
      }
    }
  }
  state.counters["hand_s"] = hand;
  state.counters["run_ffmpeg_s"] = ours;
  state.counters["ratio"] = ours / hand;
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_RenderBesideHand)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

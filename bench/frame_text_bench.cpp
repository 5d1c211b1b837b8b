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
#include "core/process.h"
#include <fmt/format.h>

namespace fs = std::filesystem;
using namespace keldrin;

namespace {

void must(const std::vector<std::string>& argv) {
  auto r = process::run(argv);
  if (!r || r->exit_code != 0) throw std::runtime_error("failed: " + argv.back());
}

const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

void render(const fs::path& out, int i) {
  const std::string bg = i % 2 ? "testsrc2=s=1440x2560:r=2"
                               : "gradients=s=1440x2560:c0=0x1d2b53:c1=0x7e2553:speed=0.01:r=2";
  std::string text;
  for (const char* line : {"THIS DROP", "HITS DIFFERENT"})
    text += fmt::format(",drawtext=fontfile={}:text='{} {}':fontsize=83:fontcolor=white:borderw=5:bordercolor=black:"
                        "x=(w-text_w)/2:y={}",
                        kFont, line, i, text.empty() ? 480 : 600);
  must({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", bg, "-vf", "format=yuv420p" + text, "-t", "3", "-c:v",
        "libx264", "-preset", "ultrafast", out.string()});
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_FrameTextBesideLoop(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "keldrin-frame-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  std::vector<std::string> clips;
  for (int i = 0; i < 20; ++i) {
    clips.push_back((dir / fmt::format("clip{}.mp4", i)).string());
    render(clips.back(), i);
  }
  std::string loop = "for f in \"$@\"; do for o in 1.0 2.5; do "
                     "ffmpeg -v error -y -ss $o -i \"$f\" -frames:v 1 -vf scale=720:-2 \"$D/f.png\" && "
                     "[ -f \"$D/f.png\" ] && tesseract \"$D/f.png\" - >/dev/null 2>&1; rm -f \"$D/f.png\"; done; done";
  std::vector<std::string> argv = {"sh", "-c", "D=" + dir.string() + "; " + loop, "sh"};
  argv.insert(argv.end(), clips.begin(), clips.end());
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    must(argv);
    const double shell = seconds_since(t0);

    auto reader = ocr::tesseract();
    Json cache = Json::object();
    t0 = std::chrono::steady_clock::now();
    for (const auto& c : clips) benchmark::DoNotOptimize(content::frame_text(cache, *reader, "/usr/bin/ffmpeg", c));
    const double uncached = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    for (const auto& c : clips) benchmark::DoNotOptimize(content::frame_text(cache, *reader, "/usr/bin/ffmpeg", c));
    const double cached = seconds_since(t0);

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

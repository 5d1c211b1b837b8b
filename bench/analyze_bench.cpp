// Measuring a 3-minute mix (44.1 kHz stereo pink noise) in each export format, beside ffmpeg's
// own loudness meter with true peak over the same file. `maxrss_MB` is this process's peak
// resident size after the runs: decoded audio kept in memory would add some 60 MB.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <string>

#include "bounces/analyze.h"
#include "core/process.h"

namespace fs = std::filesystem;
using namespace keldrin;

namespace {

struct Files {
  fs::path dir;
  std::map<std::string, fs::path> by_format;

  Files() {
    std::string tmpl = (fs::temp_directory_path() / "keldrin-analyze-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    fs::path wav = dir / "mix.wav";
    run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-filter_complex",
         "anoisesrc=c=pink:a=0.25:r=44100:d=180:seed=1[l];"
         "anoisesrc=c=pink:a=0.25:r=44100:d=180:seed=2[r];[l][r]amerge=inputs=2",
         "-c:a", "pcm_s24le", wav.string()});
    by_format["wav"] = wav;
    for (auto [ext, codec] : {std::pair{"flac", "flac"}, {"mp3", "libmp3lame"}, {"m4a", "aac"}}) {
      fs::path out = dir / (std::string("mix.") + ext);
      run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wav.string(), "-c:a", codec, out.string()});
      by_format[ext] = out;
    }
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static void run(const std::vector<std::string>& argv) {
    auto r = process::run(argv);
    if (!r || r->exit_code != 0) {
      fprintf(stderr, "ffmpeg failed: %s\n", r ? r->err.c_str() : r.error().c_str());
      std::exit(1);
    }
  }
};

const fs::path& file(const std::string& format) {
  static Files files;
  return files.by_format.at(format);
}

void BM_Analyze(benchmark::State& state, const std::string& format) {
  const fs::path& f = file(format);
  for (auto _ : state) {
    auto a = bounces::analyze(f.string());
    if (!a) state.SkipWithError(a.error().c_str());
    benchmark::DoNotOptimize(a);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["maxrss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_FfmpegMeter(benchmark::State& state, const std::string& format) {
  const fs::path& f = file(format);
  for (auto _ : state) {
    auto r = process::run(
        {"ffmpeg", "-nostdin", "-nostats", "-i", f.string(), "-af", "ebur128=peak=true", "-f", "null", "-"});
    if (!r || r->exit_code != 0) state.SkipWithError("ffmpeg failed");
  }
}

}  // namespace

#define PAIR(fmt)                                                                                  \
  BENCHMARK_CAPTURE(BM_Analyze, fmt, #fmt)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime(); \
  BENCHMARK_CAPTURE(BM_FfmpegMeter, fmt, #fmt)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

PAIR(wav)
PAIR(flac)
PAIR(mp3)
PAIR(m4a)

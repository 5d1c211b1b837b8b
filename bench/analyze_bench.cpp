// Measuring a 3-minute mix (44.1 kHz stereo pink noise) in each export format, beside ffmpeg's
// own loudness meter with true peak over the same file. `d_LU` and `d_dBTP` are the stored figures
// less those the loudness library's own true peak gives (what the program stored before).
// `maxrss_MB` is this process's peak resident size after the runs: decoded audio kept in memory
// would add some 60 MB.
#include <benchmark/benchmark.h>
#include <ebur128.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double round1(double v) { return std::round(v * 10.0) / 10.0; }

// The figures as the program stored them before the vector true peak: the loudness library's
// meter with its own true peak, over the samples ffmpeg decodes from the file.
std::pair<double, double> today(const fs::path& f) {
  fs::path raw = f.string() + ".f32";
  Files::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", f.string(), "-f", "f32le", "-c:a", "pcm_f32le",
              "-ac", "2", raw.string()});
  // Fed in pieces, so that this process's peak size stays that of the measurement.
  ebur128_state* m = ebur128_init(2, 44100, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  std::ifstream in(raw, std::ios::binary);
  float buf[8192];
  while (in.read(reinterpret_cast<char*>(buf), sizeof buf) || in.gcount() > 0)
    ebur128_add_frames_float(m, buf, static_cast<std::size_t>(in.gcount()) / (2 * sizeof(float)));
  fs::remove(raw);
  double lufs = 0, p0 = 0, p1 = 0;
  ebur128_loudness_global(m, &lufs);
  ebur128_true_peak(m, 0, &p0);
  ebur128_true_peak(m, 1, &p1);
  ebur128_destroy(&m);
  return {round1(lufs), round1(20 * std::log10(std::max(p0, p1)))};
}

// Ours and ffmpeg's meter take turns, each round starting with the other one; the ratios are of
// the medians, wall time and processor time (ffmpeg's counted from its process). ffmpeg draws no
// waveform and ours starts no process: each side does one thing the other does not.
void BM_Loudness(benchmark::State& state, const std::string& format) {
  const fs::path& f = file(format);
  std::vector<double> ours_wall, ours_cpu, peer_wall, peer_cpu;
  std::optional<bounces::Analysis> last;
  bool ours_first = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == ours_first) {
        rusage r0{}, r1{};
        getrusage(RUSAGE_THREAD, &r0);
        auto t0 = std::chrono::steady_clock::now();
        auto a = bounces::analyze(f.string());
        ours_wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        getrusage(RUSAGE_THREAD, &r1);
        ours_cpu.push_back(seconds(r1) - seconds(r0));
        if (!a) state.SkipWithError(a.error().c_str());
        else last = *a;
      } else {
        rusage r0{}, r1{};
        getrusage(RUSAGE_CHILDREN, &r0);
        auto t0 = std::chrono::steady_clock::now();
        auto r = process::run({"ffmpeg", "-nostdin", "-nostats", "-i", f.string(), "-af", "ebur128=peak=true",
                               "-f", "null", "-"});
        peer_wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        getrusage(RUSAGE_CHILDREN, &r1);
        peer_cpu.push_back(seconds(r1) - seconds(r0));
        if (!r || r->exit_code != 0) state.SkipWithError("ffmpeg failed");
      }
    }
    ours_first = !ours_first;
  }
  state.counters["ours_ms"] = median(ours_wall) * 1e3;
  state.counters["ffmpeg_ms"] = median(peer_wall) * 1e3;
  state.counters["x_ffmpeg"] = median(ours_wall) / median(peer_wall);
  state.counters["x_ffmpeg_cpu"] = median(ours_cpu) / median(peer_cpu);
  if (last && last->lufs && last->true_peak) {
    auto [lufs, tp] = today(f);
    state.counters["d_LU"] = *last->lufs - lufs;
    state.counters["d_dBTP"] = *last->true_peak - tp;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["maxrss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

}  // namespace

#define ROUNDS(fmt) BENCHMARK_CAPTURE(BM_Loudness, fmt, #fmt)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

ROUNDS(wav)
ROUNDS(flac)
ROUNDS(mp3)
ROUNDS(m4a)

// Reading a 30-day TikTok analytics answer of 20,000 items (about 15 MB) into Stats, the JSON
// parse included. BM_ParseStats is ours, from the file's bytes; BM_Jq is jq extracting the same
// fields from the same file to TSV. Both are checked to see the same items first; the ratio of
// the two times is the figure to watch.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "content/stats.h"
#include "core/fileio.h"
#include "core/json_large.h"
#include "core/process.h"
#include "fixture.h"

namespace fs = std::filesystem;
using namespace keldrin;

namespace {

// file() requires both readers to return exactly this many items before anything is timed.
constexpr int kItems = 20000;
// Item i is created at kStart + i * 129, so the last one falls 19,999 * 129 = 2,579,871 seconds
// in, just inside the 2,592,000 seconds of 30 days.
constexpr std::int64_t kStart = 1780000000;  // seconds, the first day of the window

std::string answer() {
  std::string out = "{\"data\":[";
  for (int i = 0; i < kItems; ++i) {
    if (i) out += ',';
    const std::string n = std::to_string(i);
    std::string caption = "Late night session " + n + ", the drop hits different when the 808 slides";
    while (caption.size() < 120) caption += " #producer #beats #music #studio";
    char figures[512];
    // The figures follow from i, so a reading can be checked without a second table: item 19,999
    // has 1000 + 19,999 * 7 = 140,993 views, the number file() looks for.
    std::snprintf(
        figures, sizeof figures,
        "\"createTime\":%lld,\"duration\":%d,\"viewCount\":%d,\"likeCount\":%d,\"commentCount\":%d,"
        "\"shareCount\":%d,\"saves\":%d,\"averageTimeWatched\":%.2f,\"totalTimeWatched\":%d,\"reach\":%d,"
        "\"fullVideoWatchedRate\":%.4f,\"newFollowers\":%d,\"profileViews\":%d,\"engagement\":%.3f",
        static_cast<long long>(kStart + i * 129), 10 + i % 50, 1000 + i * 7, 50 + i % 900, i % 70, i % 40,
        i % 30, 3.5 + (i % 10) * 0.25, (1000 + i * 7) * 4, 900 + i * 5, 0.1 + (i % 9) * 0.01, i % 12, i % 200,
        4.25 + (i % 7) * 0.5);
    // Zeros pad the number to 17 digits after the 73, so each videoId has 19 digits: for item 42,
    // fifteen zeros and then 42.
    out += "{\"videoId\":\"73" + std::string(17 - n.size(), '0') + n +
           "\",\"shareUrl\":\"https://www.tiktok.com/@keldrin/video/73" + std::string(17 - n.size(), '0') +
           n + "?lang=en\",\"videoDescription\":\"" + caption + "\"," + figures +
           ",\"embedUrl\":\"https://www.tiktok.com/embed/v2/73" + n +
           "\",\"coverImageUrl\":\"https://p16-sign.tiktokcdn.com/obj/tos-maliva-p-0068/" + n +
           "~tplv-photomode-zoomcover:720:720.jpeg?x-expires=1781000000&x-signature="
           "abcdefghijklmnopqrstuvwxyz0123456789\","
           "\"impressionSources\":[{\"percentage\":0.61,\"impression_source\":\"For You\"}]}";
  }
  out += "]}";
  return out;
}

struct File {
  // The order of these two members matters: path is built from dir, and members are initialised in
  // the order they are declared.
  fs::path dir = bench::temp_dir();
  fs::path path = dir / "tiktok.json";

  File() {
    const std::string text = answer();
    if (auto r = write_file_atomic(path, text); !r) std::abort();
    std::fprintf(stderr, "answer: %d items, %.1f MB\n", kItems, text.size() / 1e6);
  }
  ~File() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Reads the file anew on each call, as jq must, so the measured time covers the read, the JSON
  // parse and parse_stats.
  std::vector<content::Stat> ours() const {
    auto text = read_file(path);
    if (!text) std::abort();
    auto value = parse_large_json(*text);
    if (!value) std::abort();
    return content::parse_stats((*value)["data"], "tiktok", "America/New_York");
  }
  // Starts a new jq process on each call and collects its output. @tsv escapes tabs and newlines
  // inside a field, so one item gives exactly one line, which the line count in file() depends on.
  process::Output jq() const {
    auto out = process::run(
        {"jq", "-r",
         ".data[] | [.videoId, .shareUrl, .videoDescription, .createTime, .duration, .viewCount, "
         ".averageTimeWatched, .likeCount, .commentCount, .shareCount, .saves] | @tsv",
         path.string()});
    if (!out || out->exit_code != 0) std::abort();
    return *out;
  }
};

// Builds the file and compares the two readings on the first call only. Both benchmarks call it
// before their loop, so neither step is timed.
File& file() {
  static File f;
  static bool checked = [] {
    auto a = f.ours();
    auto b = f.jq();
    std::size_t lines = 0;
    for (char c : b.out) lines += c == '\n';
    // The last item's views are compared as well as the counts, so a reading with the right length
    // but wrong figures or a changed order stops the run.
    if (a.size() != kItems || lines != kItems || a.back().views != 1000 + (kItems - 1) * 7) {
      std::fprintf(stderr, "the readings differ: %zu items, %zu lines\n", a.size(), lines);
      std::abort();
    }
    return true;
  }();
  (void)checked;
  return f;
}

void BM_ParseStats(benchmark::State& state) {
  auto& f = file();
  for (auto _ : state) benchmark::DoNotOptimize(f.ours());
}

void BM_Jq(benchmark::State& state) {
  auto& f = file();
  for (auto _ : state) benchmark::DoNotOptimize(f.jq());
}

// Wall time is the measure for both, because jq works in a child process that this process's own
// CPU time does not include.
BENCHMARK(BM_ParseStats)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Jq)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Matching a folder of 500 posted files to 500 stored versions without a file (100 videos of five
// versions, hooks of 3 to 8 words, lengths from 10 to 60 s, dates over a year). Every file was
// read: most show their hook in capitals with a watermark and a misread word, some show nothing.
// BM_MatchFiles is the scoring and assignment; BM_HookSimEveryPair is the floor it is measured
// against: hook_sim alone over the same 250,000 pairs. BM_MatchFilesOneLength gives every file and
// version the same length, so that the words of every pair are compared. BM_FindOriginals is shown
// beside them.
#include <benchmark/benchmark.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "content/match.h"
#include "content/text_keys.h"

using namespace keldrin;

namespace {

constexpr int kVideos = 100;
constexpr int kVersions = 5;
constexpr int kFiles = 500;
constexpr std::int64_t kBase = 1'893'456'000'000;  // 2030-01-01
constexpr std::int64_t kDay = 86'400'000;

const char* const kWords[] = {
    "when",    "the",    "drop",    "hits",     "different",  "me",    "at",    "3am",     "making",
    "this",    "beat",   "nobody",  "talks",    "about",      "how",   "synth", "comes",   "in",
    "POV:",    "you",    "finally", "hear",     "bass",       "kick",  "lands", "wait",    "for",
    "it",      "chorus", "flips",   "your",     "headphones", "die",   "tell",  "isn't",   "fire",
    "part",    "where",  "lights",  "go",       "out",        "she",   "hears", "loop",    "forever",
    "studio",  "night",  "track",   "producer", "vibe",       "can't", "stop",  "playing", "2",
    "minutes", "of",     "pure",    "energy",   "don't",      "skip"};

struct Inputs {
  std::vector<content::FileInfo> files;
  std::vector<content::Want> wants;
};

// What a recognizer makes of a hook burned on screen: capitals, a watermark, now and then a word
// misread or cut off.
std::string read_off(const std::string& hook, std::mt19937& rng) {
  std::string seen;
  std::size_t from = 0;
  while (from < hook.size()) {
    auto sp = hook.find(' ', from);
    if (sp == std::string::npos) sp = hook.size();
    std::string w = hook.substr(from, sp - from);
    from = sp + 1;
    if (rng() % 6 == 0) w[0] = 'l';
    if (rng() % 10 == 0) continue;
    for (auto& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    seen += w + ' ';
  }
  return seen + "@nightdrive.music TikTok";
}

const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs in;
    std::mt19937 rng(86);
    std::vector<std::string> hooks;
    for (int v = 0; v < kVideos; ++v) {
      const double length = 10 + static_cast<double>(rng() % 5000) / 100;
      const std::int64_t posted = kBase + static_cast<std::int64_t>(rng() % 365) * kDay;
      for (int n = 0; n < kVersions; ++n) {
        std::string hook;
        const int words = 3 + static_cast<int>(rng() % 6);
        for (int w = 0; w < words; ++w) hook += std::string(w ? " " : "") + kWords[rng() % std::size(kWords)];
        hooks.push_back(hook);
        in.wants.push_back({hook, v * kVersions + n + 1, length, posted + n * kDay, v + 1, false});
      }
    }
    // Files in no particular order: each a version's own file, recorded a little before it went
    // out, or a clean original, or a video of no stored version.
    for (int f = 0; f < kFiles; ++f) {
      const auto& w = in.wants[rng() % in.wants.size()];
      const int kind = static_cast<int>(rng() % 10);
      const double length = w.length + static_cast<double>(static_cast<int>(rng() % 61) - 30) / 100;
      const std::int64_t date = w.date - static_cast<std::int64_t>(rng() % (3 * kDay));
      std::string text = kind < 7 ? read_off(w.text, rng) : kind < 9 ? "" : "@nightdrive.music";
      in.files.push_back({"/Posted/" + std::to_string(f) + ".mp4", std::move(text), length, date});
    }
    return in;
  }();
  return in;
}

void match(benchmark::State& state, const Inputs& in) {
  std::size_t proposals = 0, sure = 0;
  for (auto _ : state) {
    auto out = content::match_files(in.files, in.wants);
    proposals = out.size();
    sure = 0;
    for (const auto& p : out) sure += p.sure;
    benchmark::DoNotOptimize(out);
  }
  state.counters["pairs"] = static_cast<double>(content::score_pairs(in.files, in.wants).size());
  state.counters["proposals"] = static_cast<double>(proposals);
  state.counters["sure"] = static_cast<double>(sure);
}

void BM_MatchFiles(benchmark::State& state) { match(state, inputs()); }
BENCHMARK(BM_MatchFiles)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_MatchFilesOneLength(benchmark::State& state) {
  static const Inputs in = [] {
    Inputs in = inputs();
    for (auto& f : in.files) f.length = 30;
    for (auto& w : in.wants) w.length = 30;
    return in;
  }();
  match(state, in);
}
BENCHMARK(BM_MatchFilesOneLength)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_HookSimEveryPair(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) {
    double sum = 0;
    for (const auto& f : in.files)
      for (const auto& w : in.wants) sum += content::hook_sim(*f.text, w.text);
    benchmark::DoNotOptimize(sum);
  }
  state.counters["pairs"] = static_cast<double>(in.files.size() * in.wants.size());
}
BENCHMARK(BM_HookSimEveryPair)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_FindOriginals(benchmark::State& state) {
  const auto& in = inputs();
  std::unordered_set<std::size_t> matched;
  for (const auto& p : content::match_files(in.files, in.wants)) matched.insert(p.file);
  std::size_t found = 0;
  for (auto _ : state) {
    auto out = content::find_originals(in.files, in.wants, matched);
    found = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["originals"] = static_cast<double>(found);
}
BENCHMARK(BM_FindOriginals)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

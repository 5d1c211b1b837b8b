// The description request built from 20,000 per-version totals (sort, past-post list, prompt texts,
// body and its JSON text), beside its peer: sorting the same 20,000 totals by views and lower-casing
// their hook and caption texts alone. Then the reading of a hostile answer (a 10 MB description,
// a text nested 100,000 deep, the 10 MB answer's own JSON text) beside one copy of the same 10 MB
// into a fresh buffer and one scan of it.
#include <benchmark/benchmark.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "content/descriptions.h"
#include "content/totals.h"
#include "core/json.h"
#include "core/json_large.h"

using namespace keldrin;

namespace {

const std::vector<content::VersionTotal>& totals() {
  static const std::vector<content::VersionTotal> all = [] {
    const std::vector<std::string> starts = {"POV: you finally", "nobody talks about how", "this drop hits when",
                                             "when the bass", "me at 3am making", "Tell me this isn't"};
    const std::vector<std::string> riffs = {"took me 3 years 🔉", "Ça va être fou", "no skips allowed 😤",
                                            "WAIT FOR IT", "the synth though", "headphones on"};
    std::vector<content::VersionTotal> v;
    std::uint64_t s = 7;
    for (int i = 0; i < 20'000; ++i) {
      s = s * 6364136223846793005ULL + 1442695040888963407ULL;
      content::VersionTotal t;
      t.variant_id = i;
      if (i % 7) t.hook = starts[(s >> 20) % starts.size()] + " v" + std::to_string(i % 900);
      t.caption = riffs[(s >> 30) % riffs.size()] + " " + std::to_string(i % 500) + "\n\n#house #techno #ukbass";
      t.views = static_cast<double>((s >> 33) % 100'000);
      v.push_back(std::move(t));
    }
    return v;
  }();
  return all;
}

void BM_DescriptionRequest(benchmark::State& state) {
  const std::vector<content::HookLine> hooks = {{"when the drop hits", "Night Drive"}, {"POV: 3am", "Night Drive"}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto past = content::riff_examples(totals());
    std::string text = dump(content::description_request("Test Artist", "house", past, hooks));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["body_kB"] = static_cast<double>(bytes) / 1e3;
}
BENCHMARK(BM_DescriptionRequest)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_SortAndLowerAlone(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<const content::VersionTotal*> order;
    order.reserve(totals().size());
    for (const auto& t : totals()) order.push_back(&t);
    std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->views > b->views; });
    std::size_t n = 0;
    for (const auto* t : order) {
      for (const std::string* s : {&t->caption, t->hook ? &*t->hook : nullptr}) {
        if (!s) continue;
        std::string out;
        icu::UnicodeString::fromUTF8(*s).toLower(icu::Locale::getRoot()).toUTF8String(out);
        n += out.size();
      }
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_SortAndLowerAlone)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The hostile answers of the unit test: a description of 10 MB between quotes, a text 100,000 deep.
const std::string& huge_text() {
  static const std::string text = [] {
    std::string huge;
    huge.reserve(10u << 20);
    huge += "\"“";
    while (huge.size() < (10u << 20)) huge += "word #tag ";
    huge += "”\"";
    return dump(Json{{"descriptions", Json::array({huge})}});
  }();
  return text;
}

Json answer_with(std::string text) {
  return Json{{"content", Json::array({{{"type", "text"}, {"text", std::move(text)}}})}, {"role", "assistant"}};
}

void BM_AiParseTenMegabytes(benchmark::State& state) {
  const Json answer = answer_with(huge_text());
  for (auto _ : state) {
    auto got = content::ai_parse(answer, 1);
    if (!got) state.SkipWithError(got.error().c_str());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_AiParseTenMegabytes)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

void BM_AiParseDeep(benchmark::State& state) {
  const Json answer = answer_with(std::string(100'000, '[') + std::string(100'000, ']'));
  for (auto _ : state) benchmark::DoNotOptimize(content::ai_parse(answer, 1));
}
BENCHMARK(BM_AiParseDeep)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// The answer as it comes over the wire, read into the value ai_parse takes: as the AI call reads
// it, and through the general reader.
void BM_AnswerTextTenMegabytes(benchmark::State& state) {
  const std::string wire = dump(answer_with(huge_text()));
  for (auto _ : state) benchmark::DoNotOptimize(parse_large_json(wire));
  state.counters["MB"] = static_cast<double>(wire.size()) / 1e6;
}
BENCHMARK(BM_AnswerTextTenMegabytes)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

void BM_AnswerTextTenMegabytesGeneralReader(benchmark::State& state) {
  const std::string wire = dump(answer_with(huge_text()));
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(wire));
}
BENCHMARK(BM_AnswerTextTenMegabytesGeneralReader)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// The floor: the 10 MB copied once into a fresh buffer and scanned once.
void BM_CopyAndScanTenMegabytes(benchmark::State& state) {
  const std::string& text = huge_text();
  for (auto _ : state) {
    std::string copy(text);
    benchmark::DoNotOptimize(std::strlen(copy.c_str()));
  }
}
BENCHMARK(BM_CopyAndScanTenMegabytes)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

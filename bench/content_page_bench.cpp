// The content screen's Library tab in Chromium against keldrin-web: the time from the content_state
// answer to the first rows drawn, beside the same answer's transfer and JSON.parse in the same page
// (bench/content_page.mjs does the browser part and prints the medians of its page loads). Two
// cases: the large content store (content_fixture.h) in its usual date order, three loads; and
// 5,000 videos with their metrics opened sorted by views, so that the page computes every
// version's totals before it draws, one load.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "content_fixture.h"
#include "core/json.h"
#include "core/process.h"

using namespace keldrin;

namespace {

void run_page(benchmark::State& state, const bench::ContentStore& f, const std::string& runs, const std::string& sort) {
  auto build = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  for (auto _ : state) {
    std::vector<std::string> argv = {"node", KELDRIN_BENCH_DIR "/content_page.mjs", f.dir.string(), build.string(), runs};
    if (!sort.empty()) argv.push_back(sort);
    auto r = process::run(argv);
    if (!r || r->exit_code != 0) {
      state.SkipWithError(r ? ("content_page.mjs failed: " + r->err).c_str() : r.error().c_str());
      return;
    }
    auto parsed = parse_json(r->out);
    if (!parsed || !parsed->is_object()) {
      state.SkipWithError(("unexpected output: " + r->out).c_str());
      return;
    }
    const Json& j = *parsed;
    state.SetIterationTime(j["rows_ms"].get<double>() / 1000.0);
    for (const char* key : {"rows_ms", "transfer_ms", "parse_ms", "ratio", "answer_mb", "rows", "build_rows_ms", "redraw_ms"})
      state.counters[key] = j[key].get<double>();
  }
}

void BM_ContentPage_FirstRows(benchmark::State& state) { run_page(state, bench::content_store(), "3", ""); }
BENCHMARK(BM_ContentPage_FirstRows)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ContentPage_TotalsByViews5k(benchmark::State& state) {
  static bench::ContentStore f(content_store::Sizes{.videos = 5000});
  run_page(state, f, "1", "views");
}
BENCHMARK(BM_ContentPage_TotalsByViews5k)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The content screen's Library tab on the large content store (content_fixture.h), in Chromium
// against keldrin-web: the time from the content_state answer to the first rows drawn, beside the
// same answer's transfer and JSON.parse in the same page (bench/content_hooks_page.mjs does the browser
// part and prints the medians of three page loads).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "content_fixture.h"
#include "core/json.h"
#include "core/process.h"

using namespace keldrin;

namespace {

void BM_ContentHooksPage_Draw(benchmark::State& state) {
  auto& f = bench::content_store();
  auto build = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  for (auto _ : state) {
    auto r = process::run({"node", KELDRIN_BENCH_DIR "/content_hooks_page.mjs", f.dir.string(), build.string(), "3"});
    if (!r || r->exit_code != 0) {
      state.SkipWithError(r ? ("content_hooks_page.mjs failed: " + r->err).c_str() : r.error().c_str());
      return;
    }
    auto parsed = parse_json(r->out);
    if (!parsed || !parsed->is_object()) {
      state.SkipWithError(("unexpected output: " + r->out).c_str());
      return;
    }
    const Json& j = *parsed;
    state.SetIterationTime(j["draw_ms"].get<double>() / 1000.0);
    for (const char* key : {"draw_ms", "answer_ms", "ratio", "hooks"})
      state.counters[key] = j[key].get<double>();
  }
}
BENCHMARK(BM_ContentHooksPage_Draw)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The plan dialog and the Queue tab of the content screen on the large content store
// (content_fixture.h), in Chromium against keldrin-web: the dialog opened and one time change
// redrawn, and the Queue tab drawn after the content_state answer, beside the same answer's
// transfer and JSON.parse in the same page (bench/content_plan_page.mjs does the browser part and
// prints the medians of three page loads).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "content_fixture.h"
#include "core/json.h"
#include "core/process.h"

using namespace keldrin;

namespace {

void BM_ContentPlanPage(benchmark::State& state) {
  auto& f = bench::content_store();
  auto build = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  for (auto _ : state) {
    // The script gives each step three minutes and names the one that hangs; the time-out here
    // only catches a script that cannot even say so.
    process::Options opt;
    opt.timeout = std::chrono::minutes(20);
    auto r = process::run({"node", KELDRIN_BENCH_DIR "/content_plan_page.mjs", f.dir.string(), build.string(), "3"}, opt);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    if (r->exit_code != 0) {
      std::string why = r->timed_out ? "content_plan_page.mjs timed out" : "content_plan_page.mjs failed (exit " + std::to_string(r->exit_code) + ")";
      state.SkipWithError((why + ": " + r->err + r->out).c_str());
      return;
    }
    auto parsed = parse_json(r->out);
    if (!parsed || !parsed->is_object()) {
      state.SkipWithError(("unexpected output: " + r->out).c_str());
      return;
    }
    const Json& j = *parsed;
    state.SetIterationTime(j["queue_ms"].get<double>() / 1000.0);
    for (const char* key : {"plan_open_ms", "plan_change_ms", "queue_ms", "transfer_ms", "parse_ms", "plan_ratio", "queue_ratio", "answer_mb", "posts", "calendar_items"})
      state.counters[key] = j[key].get<double>();
  }
}
BENCHMARK(BM_ContentPlanPage)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

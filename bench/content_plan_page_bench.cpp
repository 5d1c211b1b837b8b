// The plan dialog and the Queue tab of the content screen on the large content store
// (content_fixture.h), in Chromium against keldrin-web: the dialog opened and one time change
// redrawn, and the Queue tab drawn after the content_state answer, beside the same answer's
// transfer and JSON.parse in the same page (bench/content_plan_page.mjs does the browser part and
// prints the medians of three page loads).
#include <benchmark/benchmark.h>

#include "content_fixture.h"
#include "page_bench.h"

namespace {

void BM_ContentPlanPage(benchmark::State& state) {
  bench::run_page_script(state, "content_plan_page.mjs", bench::content_store().dir, "queue_ms",
                         {"plan_open_ms", "plan_change_ms", "queue_ms", "transfer_ms", "parse_ms", "plan_ratio", "queue_ratio",
                          "answer_mb", "posts", "calendar_items"});
}
BENCHMARK(BM_ContentPlanPage)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

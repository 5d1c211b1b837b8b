// The submission-link check over 20,000 generated host-like texts, beside Node's `new URL()` over
// the same texts in the same run (bench/catalog_url_reference.mjs, which also writes the corpus).
// Both count the accepted texts; they differ only by the few "xn--" labels whose Punycode decodes to
// ASCII alone, which Node 20 still takes and ICU refuses. BM_CatalogWebUrl is the median
// of nine passes, Node's the median of five inside one process (start-up left out); the figure is
// url_ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "core/process.h"
#include "fixture.h"

using namespace keldrin;

static void BM_CatalogWebUrl(benchmark::State& state) {
  const auto file = bench::temp_dir() / "corpus.txt";
  auto node = process::run({"node", KELDRIN_BENCH_DIR "/catalog_url_reference.mjs", file.string()});
  if (!node || node->exit_code != 0) {
    state.SkipWithError(node ? ("node failed: " + node->err).c_str() : node.error().c_str());
    return;
  }
  std::istringstream reply(node->out);
  double node_ms = 0;
  long node_accepted = -1;
  reply >> node_ms >> node_accepted;

  std::vector<std::string> inputs;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) inputs.push_back(line);

  std::vector<double> ms;
  long accepted = 0;
  for (auto _ : state) {
    accepted = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& s : inputs) accepted += catalog::web_url(s).empty() ? 0 : 1;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  state.counters["url_ms"] = median;
  state.counters["node_ms"] = node_ms;
  state.counters["url_ratio"] = median / node_ms;
  state.counters["accepted"] = static_cast<double>(accepted);
  state.counters["node_accepted"] = static_cast<double>(node_accepted);
}
BENCHMARK(BM_CatalogWebUrl)->Iterations(9)->Unit(benchmark::kMillisecond);

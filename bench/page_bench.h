#pragma once
// Runs one of the page benchmarks' scripts (node SCRIPT HOME BUILD_DIR 3) and reports its JSON
// line: the time of `figure` as the iteration's time and every key of `counters` as a counter.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "core/json.h"
#include "core/process.h"

namespace bench {

inline void run_page_script(benchmark::State& state, const std::string& script, const std::filesystem::path& home,
                            const char* figure, std::initializer_list<const char*> counters) {
  auto build = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  for (auto _ : state) {
    // The script gives each step three minutes and names the one that hangs; the time-out here
    // only catches a script that cannot even say so.
    keldrin::process::Options opt;
    opt.timeout = std::chrono::minutes(20);
    const std::string path = std::string(KELDRIN_BENCH_DIR) + "/" + script;
    auto r = keldrin::process::run({"node", path, home.string(), build.string(), "3"}, opt);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    if (r->exit_code != 0) {
      std::string why = r->timed_out ? script + " timed out" : script + " failed (exit " + std::to_string(r->exit_code) + ")";
      state.SkipWithError((why + ": " + r->err + r->out).c_str());
      return;
    }
    auto parsed = keldrin::parse_json(r->out);
    if (!parsed || !parsed->is_object()) {
      state.SkipWithError(("unexpected output: " + r->out).c_str());
      return;
    }
    const keldrin::Json& j = *parsed;
    state.SetIterationTime(j[figure].get<double>() / 1000.0);
    for (const char* key : counters) state.counters[key] = j[key].get<double>();
  }
}

}  // namespace bench

// The hook ranking and the best past description over a large content store (2,000 hooks, 30,000
// versions, 90,000 posts, 450,000 analytics rows), each beside the sqlite3 shell running the same
// queries on the same database file and printing them as JSON to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "content/hooks.h"
#include "content_fixture.h"
#include "library/library.h"

extern char** environ;

using namespace keldrin;

namespace {

bench::ContentStore& fixture() { return bench::content_store(); }

// A hook no version carried: the exact pass finds nothing and the search by words reads every
// version with a hook.
constexpr const char* kNewHook = "POV: you finally hear the synth come in at 3am";

// The sqlite3 shell, started afresh, printing `sql` as JSON to /dev/null.
void shell(benchmark::State& state, const std::string& sql) {
  auto& f = fixture();
  std::string db = f.db().string();
  std::string prog = "sqlite3";
  std::string script = sql;
  for (auto _ : state) {
    if (!bench::run_quiet({prog, "-json", db, script})) {
      state.SkipWithError("sqlite3 failed (package sqlite3)");
      break;
    }
  }
}

// The command as a host answers it: the ranking, printed.
void BM_ContentHooks(benchmark::State& state) {
  auto& f = fixture();
  std::size_t hooks = 0, bytes = 0;
  for (auto _ : state) {
    auto r = content::content_hooks(*f.lib, std::nullopt);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    std::string text = dump(*r);
    hooks = r->size();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["hooks"] = static_cast<double>(hooks);
  state.counters["answer_KB"] = static_cast<double>(bytes) / 1e3;
}
BENCHMARK(BM_ContentHooks)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_Sqlite3_HookQueries(benchmark::State& state) { shell(state, content::hook_stats_queries()); }
BENCHMARK(BM_Sqlite3_HookQueries)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_BestRiff_NewHook(benchmark::State& state) {
  auto& f = fixture();
  std::size_t found = 0;
  for (auto _ : state) {
    auto c = f.lib->conn.lock();
    auto line = content::best_riff(*c, kNewHook);
    found = line ? line->size() : 0;
    benchmark::DoNotOptimize(line);
  }
  state.counters["line_bytes"] = static_cast<double>(found);
}
BENCHMARK(BM_BestRiff_NewHook)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_Sqlite3_SimilarQuery(benchmark::State& state) {
  shell(state, std::string(content::best_riff_similar_query()) + ";\n");
}
BENCHMARK(BM_Sqlite3_SimilarQuery)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

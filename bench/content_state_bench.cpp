// The content state over a large content store (10,000 videos, 30,000 versions, 90,000 posts,
// 450,000 analytics rows): built in process, and asked of keldrin-web over HTTP with the token
// header as the page asks for it. Beside them, on the same database file, the sqlite3 shell
// printing the same list queries and the count as JSON.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "content/state.h"
#include "core/config.h"
#include "content_fixture.h"
#include "library/library.h"


using namespace keldrin;

namespace {

bench::ContentStore& fixture() { return bench::content_store(); }

void BM_ContentState_InProcess(benchmark::State& state) {
  auto& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = content::content_state(*f.lib);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    std::string text;
    write_json(text, *r);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ContentState_InProcess)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// The peer: the sqlite3 shell, started afresh, printing the same queries as JSON to /dev/null.
void BM_Sqlite3Json(benchmark::State& state) {
  auto& f = fixture();
  std::string db = f.db().string();
  std::string sql = content::state_queries();
  std::string prog = "sqlite3";
  for (auto _ : state) {
    if (!bench::run_quiet({prog, "-json", db, sql})) {
      state.SkipWithError("sqlite3 failed (package sqlite3)");
      break;
    }
  }
}
BENCHMARK(BM_Sqlite3Json)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

bench::WebHost* web() {
  static bench::WebHost w(fixture().dir);
  return w.ready() ? &w : nullptr;
}

void BM_ContentState_Http(benchmark::State& state) {
  auto* w = web();
  if (!w) return state.SkipWithError("keldrin-web did not start");
  std::size_t bytes = w->call_size("content_state");
  for (auto _ : state)
    if (w->call_size("content_state") != bytes || !bytes) state.SkipWithError("wrong answer");
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["server_peak_MB"] = w->peak_mb();
}
BENCHMARK(BM_ContentState_Http)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

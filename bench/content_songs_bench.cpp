// The content songs list over a large content store (300 songs, 10,000 videos, 30,000 versions,
// 90,000 posts, 450,000 analytics rows), built in process as the command answers it, beside the
// sqlite3 shell running the version-totals query and the content-song query on the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "content/songs.h"
#include "content/totals.h"
#include "core/json.h"
#include "content_fixture.h"
#include "library/library.h"

extern char** environ;

using namespace keldrin;

namespace {

bench::ContentStore& fixture() { return bench::content_store(); }

void BM_ContentSongs_InProcess(benchmark::State& state) {
  auto& f = fixture();
  std::size_t bytes = 0, songs = 0;
  for (auto _ : state) {
    auto r = content::content_songs(*f.lib);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    std::string text = dump(*r);
    bytes = text.size();
    songs = (*r)["songs"].size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["answer_kB"] = static_cast<double>(bytes) / 1e3;
  state.counters["songs"] = static_cast<double>(songs);
}
BENCHMARK(BM_ContentSongs_InProcess)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// The peer: the sqlite3 shell, started afresh, printing both queries as JSON to /dev/null.
void BM_Sqlite3Shell(benchmark::State& state) {
  auto& f = fixture();
  std::string db = f.db().string();
  std::string sql = std::string(content::version_totals_query()) + ";\n" + std::string(content::content_songs_query()) + ";";
  std::string prog = "sqlite3";
  for (auto _ : state) {
    if (!bench::run_quiet({prog, "-json", db, sql})) {
      state.SkipWithError("sqlite3 failed (package sqlite3)");
      break;
    }
  }
}
BENCHMARK(BM_Sqlite3Shell)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

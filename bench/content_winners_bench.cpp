// The winner rule over a store of 2,000 versions (1,000 videos, 10,000 posts, 100,000 analytics
// rows, all first published within three weeks, so every candidate has about 2,000 peers), beside
// the sqlite3 shell running the version-totals query alone on the same file.
#include <benchmark/benchmark.h>

#include "content/totals.h"
#include "content/winners.h"
#include "content_fixture.h"

using namespace keldrin;

namespace {

bench::ContentStore& fixture() {
  static bench::ContentStore s(content_store::Sizes{.songs = 30,
                                                    .hooks = 200,
                                                    .videos = 1000,
                                                    .versions_per_video = 2,
                                                    .posts_per_version = 5,
                                                    .metrics_per_post = 10});
  return s;
}

// Two months past the store's start: every published version is a candidate.
constexpr std::int64_t kNow = content_store::kBase + 60LL * 86'400'000;

void BM_FlagWinners(benchmark::State& state) {
  auto& f = fixture();
  std::int64_t flagged = 0;
  double published = 0;
  for (auto _ : state) {
    auto c = f.lib->conn.lock();
    auto r = content::flag_winners(*c, kNow);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    flagged += *r;
  }
  {
    auto c = f.lib->conn.lock();
    for (auto& t : *content::version_totals(*c)) published += t.first_pub_ms.has_value();
  }
  state.counters["published_versions"] = published;
  state.counters["videos_flagged"] = static_cast<double>(flagged);
}
BENCHMARK(BM_FlagWinners)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// The peer: the sqlite3 shell, started afresh, printing the totals as JSON to /dev/null.
void BM_Sqlite3Totals(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!bench::run_quiet(
            {"sqlite3", "-json", f.db().string(), std::string(content::version_totals_query())})) {
      state.SkipWithError("sqlite3 failed (package sqlite3)");
      break;
    }
  }
}
BENCHMARK(BM_Sqlite3Totals)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

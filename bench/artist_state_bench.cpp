// The artist screen's state with 3,000 days and 1,000 snapshots stored, asked of keldrin-web over
// HTTP as the page asks. Its peers, in the same run: `game_state` over HTTP (the studio summary
// carries the game's fields) and the sqlite3 shell reading the same artist rows. The figure to
// watch is `artist_state` against the sum of the two peers.
#include <benchmark/benchmark.h>

#include <string>

#include "core/config.h"
#include "core/db.h"
#include "core/local_time.h"
#include "core/process.h"
#include "fixture.h"

namespace fs = std::filesystem;
using namespace keldrin;

namespace {

// Fills a store on disk once, for the server and the sqlite3 shell to read. The library handle is
// local to the constructor, so it is let go when filling ends, and later reads go through other
// processes.
struct Fixture {
  fs::path home = bench::temp_dir();
  fs::path db = home / "data" / std::string(config::bundle_id) / "library.db";

  Fixture() {
    auto opened = bench::open_library(db.parent_path());
    if (!opened) std::abort();
    auto c = (*opened)->conn.lock();
    (void)c->exec("BEGIN");
    // Both statements are prepared once and bound anew for each row, inside a single transaction;
    // otherwise each of the 4,000 inserts would commit by itself.
    auto day = *c->prepare("INSERT INTO artist_days(date, data, local_updated_at, dirty) VALUES(?1, ?2, ?3, ?4)");
    auto snap = *c->prepare("INSERT INTO artist_snapshots(date, data, local_updated_at, dirty) VALUES(?1, ?2, ?3, ?4)");
    const local::Date first = date::local_days{date::year{2018} / 1 / 1};
    // Every tenth row is marked dirty: 300 days here and 100 snapshots below, so the dirty count
    // in BM_Sqlite3ArtistRows comes to 400.
    for (int i = 0; i < 3000; ++i) {
      const std::string d = local::key(first + date::days(i));
      (void)day.bind_all(d, fmt::format(R"({{"comments":{},"finished":{},"note":"day {} – ok","reels":{},"youtube":{}}})", i % 5,
                                        i % 7 ? "false" : "true", i, i % 3, i % 2),
                         std::int64_t{i}, std::int64_t{i % 10 == 0});
      (void)day.run();
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      day.reset();
    }
    for (int i = 0; i < 1000; ++i) {
      // The last snapshot falls 2,997 days after the first date, still within the 3,000 days
      // stored above.
      const std::string d = local::key(first + date::days(i * 3));
      (void)snap.bind_all(d, fmt::format(R"({{"followers":{},"listeners":{},"payout":{}.25,"releases":{},"streams":{}}})", 1000 + i,
                                         5000 + i * 7, i, i / 10, 100000 + i * 997),
                          std::int64_t{i}, std::int64_t{i % 10 == 0});
      (void)snap.run();
      snap.reset();
    }
    (void)c->exec("INSERT INTO artist_meta(key, value) VALUES('config', '{\"reelsPerDay\":2}'), ('last_pull_at', '1'); COMMIT;"
                  "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bench::WebHost* web() {
  // fixture() finishes before w is built, and statics are destroyed in reverse order, so the host
  // goes before its home folder is removed.
  static bench::WebHost w(fixture().home);
  return w.ready() ? &w : nullptr;
}

// The host is fetched before the loop, so its start is not timed. An empty answer counts as a
// failure.
void ask(benchmark::State& state, const char* command) {
  auto* w = web();
  if (!w) return state.SkipWithError("keldrin-web did not start");
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = w->call(command).size();
    if (!bytes) {
      state.SkipWithError("no answer");
      break;
    }
  }
  // This is the size of the last answer only, in units of 1,000 bytes.
  state.counters["answer_kB"] = static_cast<double>(bytes) / 1e3;
}

void BM_ArtistStateHttp(benchmark::State& state) { ask(state, "artist_state"); }
void BM_GameStateHttp(benchmark::State& state) { ask(state, "game_state"); }

// The artist rows the state reads, printed by the sqlite3 shell, process start included.
void BM_Sqlite3ArtistRows(benchmark::State& state) {
  auto& f = fixture();
  // The limits take the newest 120 of 1,000 snapshots and 400 of 3,000 days, while the dirty count
  // covers both tables whole. The fixture sets no config_dirty and adds no posts.
  const std::string sql =
      "SELECT value FROM artist_meta WHERE key='config';"
      "SELECT data FROM artist_snapshots ORDER BY date DESC LIMIT 120;"
      "SELECT date, data FROM artist_days ORDER BY date DESC LIMIT 400;"
      "SELECT (SELECT COUNT(*) FROM artist_days WHERE dirty=1) + (SELECT COUNT(*) FROM artist_snapshots WHERE dirty=1);"
      "SELECT value FROM artist_meta WHERE key='config_dirty';"
      "SELECT COUNT(*) FROM c_posts WHERE status='published';"
      "SELECT value FROM artist_meta WHERE key='last_pull_at';";
  for (auto _ : state) {
    auto r = process::run({"sqlite3", "-json", f.db.string(), sql});
    if (!r || r->exit_code != 0) {
      state.SkipWithError("sqlite3 failed");
      break;
    }
  }
}

// Wall time is used for all three because the work happens in the server or the shell, outside
// this process's own CPU time.
BENCHMARK(BM_ArtistStateHttp)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GameStateHttp)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Sqlite3ArtistRows)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

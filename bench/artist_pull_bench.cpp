// Taking in a companion pull file of 3,650 days and 1,000 snapshots on an empty store.
// BM_IngestPull is the program's reader and its per-record statements; beside it, BM_Sqlite3Shell
// has the sqlite3 shell run the same statements one by one (each record's look-up, then its insert,
// each committed on its own as ours are), process start included. The store is emptied between
// runs, outside the timing. The ratio of the two is the figure to watch.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "artist/artist.h"
#include "core/local_time.h"
#include "core/process.h"
#include "core/rfc3339.h"
#include "fixture.h"

namespace fs = std::filesystem;
using namespace keldrin;

namespace {

// Their sum, 4,650, is the count BM_IngestPull expects back from each run, so a record added to
// the file outside these two loops would fail that check.
constexpr int kDays = 3650, kSnapshots = 1000;

// Holds one data set in two forms, pull.json for the reader and pull.sql for the shell, next to
// the store both write to. The paths build on dir and members are initialised in declaration
// order, so dir has to stay first.
struct Fixture {
  fs::path dir = bench::temp_dir();
  fs::path db = dir / "data" / "library.db";
  fs::path pull = dir / "pull.json";
  fs::path script = dir / "pull.sql";
  std::shared_ptr<Library> lib;

  Fixture() {
    auto opened = bench::open_library(dir / "data");
    if (!opened) std::abort();
    lib = *opened;
    // The same instant goes into the JSON as RFC 3339 text and into the SQL as plain milliseconds,
    // so both sides carry the same update time.
    const std::int64_t at = 1'780'000'000'000;
    const std::string updated = rfc3339::format_utc(at);
    const local::Date first = date::local_days{date::year{2017} / 1 / 1};
    std::string file = R"({"config":null,"snapshots":[)", sql;
    for (int i = 0; i < kSnapshots; ++i) {
      // Snapshots fall on every third day, so no date repeats: the last, i = 999, lies 2,997 days
      // after the first.
      const std::string date = local::key(first + date::days(i * 3));
      const std::string data = fmt::format(R"({{"followers":{},"listeners":{},"payout":{}.25,"streams":{}}})", 1000 + i,
                                           5000 + i * 7, i, 100000 + i * 997);
      file += fmt::format(R"({}{{"id":"{}","data":{},"updatedAt":"{}"}})", i ? "," : "", date, data, updated);
      // Nobody uses the rows this returns; it is here so that the shell pays for a look-up before
      // each insert.
      sql += "SELECT data, local_updated_at, dirty, remote_updated_at FROM artist_snapshots WHERE date=" + bench::sql_text(date) + ";\n";
      sql += "INSERT INTO artist_snapshots(date, data, local_updated_at, remote_updated_at, dirty) VALUES(" + bench::sql_text(date) +
             "," + bench::sql_text(data) + "," + std::to_string(at) + "," + std::to_string(at) + ",0);\n";
    }
    file += R"(],"days":[)";
    for (int i = 0; i < kDays; ++i) {
      const std::string date = local::key(first + date::days(i));
      const std::string data = fmt::format(R"({{"comments":{},"finished":{},"note":"day {}","reels":{},"youtube":{}}})", i % 5,
                                           i % 7 == 0 ? "true" : "false", i, i % 3, i % 2);
      file += fmt::format(R"({}{{"id":"{}","data":{},"updatedAt":"{}"}})", i ? "," : "", date, data, updated);
      sql += "SELECT data, local_updated_at, dirty, remote_updated_at FROM artist_days WHERE date=" + bench::sql_text(date) + ";\n";
      sql += "INSERT INTO artist_days(date, data, local_updated_at, remote_updated_at, dirty) VALUES(" + bench::sql_text(date) + "," +
             bench::sql_text(data) + "," + std::to_string(at) + "," + std::to_string(at) + ",0);\n";
    }
    file += "]}";
    sql += "INSERT INTO artist_meta(key, value) VALUES('last_pull_at', '1') ON CONFLICT(key) DO UPDATE SET value=excluded.value;\n";
    // Both streams are temporaries, closed at the end of their statement, so the files are
    // complete before a benchmark opens them.
    std::ofstream(pull) << file;
    std::ofstream(script) << sql;
  }
  ~Fixture() {
    lib.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Without this, from the second run on the look-ups would find the rows of the run before. The
  // lock ends with the function, which lets BM_IngestPull take it again straight after.
  void empty() {
    auto c = lib->conn.lock();
    (void)c->exec("DELETE FROM artist_days; DELETE FROM artist_snapshots; DELETE FROM artist_meta;");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_IngestPull(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.empty();
    state.ResumeTiming();
    auto c = f.lib->conn.lock();
    auto n = artist::ingest_pull(*c, f.pull);
    // A result without an error is not enough: a run that took in fewer than all 4,650 records
    // would look faster than it is.
    if (!n || *n != kDays + kSnapshots) {
      state.SkipWithError(n ? "records missed" : n.error().c_str());
      break;
    }
  }
}

void BM_Sqlite3Shell(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.empty();
    state.ResumeTiming();
    // With -bail the shell stops at the first failing statement and exits with a non-zero code, so
    // a half-run script is caught below instead of being timed as a full one.
    auto r = process::run({"sqlite3", "-bail", f.db.string(), ".read " + f.script.string()});
    if (!r || r->exit_code != 0) {
      state.SkipWithError("sqlite3 failed");
      break;
    }
  }
}

// Wall time is needed for the comparison, because the shell's work is done in a child process that
// this process's CPU time leaves out.
BENCHMARK(BM_IngestPull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Sqlite3Shell)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

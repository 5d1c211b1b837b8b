// Putting a song on the list of 1,000 contacts, as the command does it, beside the sqlite3 shell
// running the same 1,000 INSERT OR IGNORE statements from a generated script on a copy of the file;
// and the pitch encoder on a 6,000-character body 10,000 times beside Python's
// urllib.parse.quote(text, safe="-._~") doing the same. One run each.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog/pitches.h"
#include "core/process.h"
#include "fixture.h"

using namespace keldrin;
namespace fs = std::filesystem;

namespace {

constexpr int kContacts = 1000;
constexpr int kEncodes = 10000;

struct Fixture : bench::TempLibrary {
  std::vector<std::int64_t> ids;
  fs::path script = dir / "pitches.sql";

  Fixture() {
    auto c = lib->conn.lock();
    (void)c->exec("BEGIN");
    for (int i = 0; i < kContacts; ++i) {
      (void)c->execute("INSERT INTO cat_contacts(name, email, created_at) VALUES(?1, ?2, 1)", "C" + std::to_string(i),
                       "c" + std::to_string(i) + "@x.io");
      ids.push_back(c->last_insert_rowid());
    }
    (void)c->exec("COMMIT");
    (void)c->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::ofstream sql(script);
    sql << "PRAGMA journal_mode=WAL;\nPRAGMA foreign_keys=ON;\n";
    for (auto id : ids)
      sql << "INSERT OR IGNORE INTO cat_pitches(song_id, contact_id, status, updated_at) VALUES(1, " << id
          << ", 'todo', 1700000000000);\n";
  }
};

void BM_CatalogAddPitches(benchmark::State& state) {
  Fixture f;
  bench::QuietApp app(f.dir / "data");
  for (auto _ : state) {
    auto r = catalog::catalog_add_pitches(app, *f.lib, 1, f.ids);
    if (!r || *r != kContacts) {
      state.SkipWithError(r ? "not every pitch was added" : r.error().c_str());
      break;
    }
  }
}
BENCHMARK(BM_CatalogAddPitches)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_CatalogAddPitches_Sqlite3Shell(benchmark::State& state) {
  Fixture f;
  fs::path copy = f.dir / "copy.db";
  fs::copy_file(f.db(), copy);
  for (auto _ : state) {
    if (!bench::sqlite3_script(copy, f.script)) {
      state.SkipWithError("sqlite3 failed (package sqlite3)");
      break;
    }
  }
}
BENCHMARK(BM_CatalogAddPitches_Sqlite3Shell)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A pitch body of 6,000 characters: words, line breaks, punctuation and accented letters.
std::string body() {
  const std::string part = "Hi there,\nmy new track \"Night Drive\" is out & ready — é+%[LINK] ~ ok. ";
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; chars < 6000; i = (i + 1) % part.size()) {
    out += part[i];
    if ((static_cast<unsigned char>(part[i]) & 0xC0) != 0x80) ++chars;
  }
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0xC0) out.pop_back();
  return out;
}

void BM_PitchEncode(benchmark::State& state) {
  const std::string text = body();
  for (auto _ : state) {
    for (int i = 0; i < kEncodes; ++i) benchmark::DoNotOptimize(catalog::percent_encode(text));
  }
}
BENCHMARK(BM_PitchEncode)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Python times its own loop, so its start-up is not counted against it.
void BM_PitchEncode_PythonQuote(benchmark::State& state) {
  const fs::path dir = bench::temp_dir();
  {
    std::ofstream(dir / "body.txt", std::ios::binary) << body();
  }
  const std::string code =
      "import sys, time, urllib.parse\n"
      "t = open(sys.argv[1], encoding='utf-8').read()\n"
      "s = time.perf_counter()\n"
      "for _ in range(" + std::to_string(kEncodes) + "): urllib.parse.quote(t, safe='-._~')\n"
      "print(time.perf_counter() - s)\n";
  for (auto _ : state) {
    auto r = process::run({"python3", "-c", code, (dir / "body.txt").string()});
    if (!r || r->exit_code != 0) {
      state.SkipWithError("python3 failed");
      break;
    }
    state.SetIterationTime(std::stod(r->out));
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_PitchEncode_PythonQuote)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

// Importing a pasted list of 2,000 new contacts into a catalog of 5,000, as the command does it,
// beside the sqlite3 shell running the same 2,000 duplicate lookups and inserts from a generated
// script, with the pragmas the program sets, on a copy of the same file. One run each.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "catalog/contacts.h"
#include "fixture.h"

using namespace keldrin;
namespace fs = std::filesystem;

namespace {

constexpr int kStored = 5000;
constexpr int kLines = 2000;

// Each benchmark builds its own fixture, since a run adds to the library and the next one must
// start again from 5,000 stored contacts.
struct Fixture : bench::TempLibrary {
  std::string paste;
  fs::path script = dir / "import.sql";

  Fixture() {
    // Held until the constructor returns, so the lock is free again before the import runs.
    auto c = lib->conn.lock();
    (void)c->exec("BEGIN");
    // Every third contact (0, 3, 6 and so on) has a submit link and the others an empty one. The
    // "Stored" names never equal the pasted "New" names, so no pasted line is a duplicate.
    for (int i = 0; i < kStored; ++i)
      (void)c->execute("INSERT INTO cat_contacts(name, kind, email, submit_url, genres, created_at) VALUES(?1, 'label', ?2, ?3, 'house', 1)",
                       "Stored " + std::to_string(i), "s" + std::to_string(i) + "@label.io",
                       i % 3 ? std::string() : "https://label.io/s" + std::to_string(i));
    (void)c->exec("COMMIT");
    (void)c->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::ofstream sql(script);
    // SQLite keeps foreign_keys per connection, so the script has to set it for the shell itself.
    sql << "PRAGMA journal_mode=WAL;\nPRAGMA foreign_keys=ON;\n";
    for (int i = 0; i < kLines; ++i) {
      const std::string name = "New " + std::to_string(i), email = "n" + std::to_string(i) + "@new.io",
                        link = i % 2 ? "https://new.io/" + std::to_string(i) : "";
      paste += name + ", " + email + (link.empty() ? "" : ", " + link) + ", curator, techno\n";
      // The <> '' tests keep an empty e-mail or link from matching the empty ones already stored.
      sql << "SELECT 1 FROM cat_contacts WHERE name = " << bench::sql_text(name) << " COLLATE NOCASE AND (("
          << bench::sql_text(email) << " <> '' AND email = " << bench::sql_text(email) << ") OR (" << bench::sql_text(link)
          << " <> '' AND submit_url = " << bench::sql_text(link) << ")) LIMIT 1;\n";
      sql << "INSERT INTO cat_contacts(name, kind, email, submit_url, genres, created_at) VALUES(" << bench::sql_text(name)
          << ", 'curator', " << bench::sql_text(email) << ", " << bench::sql_text(link) << ", 'techno', 1);\n";
    }
  }
};

void BM_CatalogImport(benchmark::State& state) {
  Fixture f;
  bench::QuietApp app(f.dir / "data");
  for (auto _ : state) {
    auto r = catalog::catalog_import_contacts(app, *f.lib, f.paste);
    // Requiring all 2,000 keeps an import that skipped lines from passing as a fast one.
    if (!r || (*r)["added"] != kLines) {
      state.SkipWithError(r ? r->dump().c_str() : r.error().c_str());
      break;
    }
  }
}
// One iteration only: a second would meet the contacts the first one stored.
BENCHMARK(BM_CatalogImport)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_CatalogImport_Sqlite3Shell(benchmark::State& state) {
  Fixture f;
  fs::path copy = f.dir / "copy.db";
  {
    // The copy takes only the main database file, so the WAL is emptied into it first, and the
    // lock is held across both steps so that nothing is written between them.
    auto c = f.lib->conn.lock();
    (void)c->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    fs::copy_file(f.db(), copy);
  }
  for (auto _ : state) {
    if (!bench::sqlite3_script(copy, f.script)) {
      state.SkipWithError("sqlite3 failed (package sqlite3)");
      break;
    }
  }
}
BENCHMARK(BM_CatalogImport_Sqlite3Shell)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

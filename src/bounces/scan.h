#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"

// Keeps the `bounces` table in step with the exported audio files on disk.
namespace keldrin {
struct Library;
namespace host {
class App;
}
}  // namespace keldrin

namespace keldrin::bounces {

struct FoundFile {
  std::string path;   // the row's key; invalid bytes replaced
  std::string name;   // the last component, valid UTF-8
  std::int64_t mtime = 0;  // ms since the epoch
  std::int64_t size = 0;   // bytes, always > 0
};

struct BounceScan {
  std::uint64_t found = 0;
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  std::int64_t unmatched = 0;
};
OJson to_json(const BounceScan& s);

// A new exported file older than this before the scan earns no points.
inline constexpr std::int64_t kHistoryMs = 259'200'000;

// Appends the file when it is a visible, non-empty audio file.
void push_file(const std::filesystem::path& path, std::vector<FoundFile>& found);
// The audio files of an export folder and of its sub-folders down to `depth` levels, leaving
// out the folders that hold stems, samples, backups, crash files and project information.
void walk(const std::filesystem::path& dir, int depth, std::vector<FoundFile>& found);
// Every audio file of the export folders and, flat, of the set folders outside them; each
// path once.
Result<std::vector<FoundFile>> find_files(db::Connection& c);

// One complete scan; the caller holds the `Library` lock. Statements before a failure stay done.
Result<BounceScan> scan(db::Connection& c, const std::filesystem::path& events_jsonl);

// The library scan's step after its commit: the bounce scan ("bounces-changed" with its summary,
// or one line on standard error), then the analysis of what it found is started. The connection
// is locked by the scan, so the analysis sees the completed rows.
void after_scan(host::App& app, Library& lib, db::Connection& conn);

// The schema step of the bounce table, run in the open sequence.
Status migrate(db::Connection& c);

}  // namespace keldrin::bounces

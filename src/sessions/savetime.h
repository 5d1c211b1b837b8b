#pragma once
// Studio time that no timer recorded, rebuilt per local day and song from the saves of the sets,
// their Backup copies and the measured Live time. A day is rebuilt from scratch each time; the
// rows are the only state.
#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>

#include "core/db.h"
#include "core/local_time.h"
#include "core/result.h"

namespace keldrin {
struct Library;
namespace host {
class App;
}
}  // namespace keldrin

namespace keldrin::savetime {

// No day before this one is ever rebuilt: older days keep what they hold.
inline constexpr local::Date kFirstDay = local::Date(date::year(2026) / 11 / 17);
// How many days before today the recent rebuild reaches back.
inline constexpr int kRecentDays = 14;

// A save stands for the work of this long before it...
inline constexpr std::int64_t kLeadMs = 1'200'000;
// ...and chains to the previous save (of any song) up to this long after it.
inline constexpr std::int64_t kChainMs = 3'600'000;
// Two saves of one song closer than this are one save.
inline constexpr std::int64_t kThinMs = 30'000;

struct SaveTime {
  std::int64_t at = 0;
  std::int64_t song = 0;
  bool operator==(const SaveTime&) const = default;
};

// Start inclusive, end exclusive, in ms.
struct Interval {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

struct SongTotal {
  std::int64_t credited = 0;
  std::int64_t first = INT64_MAX;
  std::int64_t last = 0;
  std::int64_t saves = 0;
};
// By song id, 0 for time without a song.
using Totals = std::map<std::int64_t, SongTotal>;

local::Window day_bounds(local::Date d);

// The day's save times from the save log, the sets' modification and creation times and the
// Backup copies beside the sets, sorted by instant then song and thinned. Reads every set and
// lists every Backup folder; unreadable rows, folders and names are skipped.
Result<std::vector<SaveTime>> save_times(db::Connection& conn, local::Window day);

// The per-song time of the save evidence, less what `covered` already holds.
Totals blocks(const std::vector<SaveTime>& saves, const std::vector<Interval>& covered);

// The ms of `span` that no covered interval overlaps.
std::int64_t uncovered(Interval span, const std::vector<Interval>& covered);

// The live-time tracker's open watch row on the database of `conn` was last watched at `last`; its
// stored end may trail that, and the rebuild counts the row up to `last`.
void hold_watch(const db::Connection& conn, std::int64_t id, std::int64_t last);

// Rewrites the day's "saves" session rows and "save_time" events; true when an event was written
// or removed. The caller holds the Library lock; each statement commits on its own.
Result<bool> rebuild_day(db::Connection& conn, const std::filesystem::path& events_jsonl, local::Date day);

// The days from the later of today minus 14 and the first day up to today, in order; true when
// any changed. The first failing day's error ends it.
Result<bool> rebuild_recent(db::Connection& conn, const std::filesystem::path& events_jsonl);
Result<bool> rebuild_recent(db::Connection& conn, const std::filesystem::path& events_jsonl, local::Date today);

// The library scan's step after its commit: the recent rebuild, "game-changed" {} when a day
// changed, one line on standard error when it failed. The connection is locked by the scan.
void after_scan(host::App& app, Library& lib, db::Connection& conn);

}  // namespace keldrin::savetime

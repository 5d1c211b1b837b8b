#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "library/extensions.h"

namespace keldrin::sessions {

// One set save found by the library scan.
using library::Save;

// A song untouched this long before a save is revived by it.
inline constexpr std::int64_t kReviveAfterMs = 60 * 86'400'000LL;

// Logs the save as "set_saved" and, for a save not logged before, looks for a revival. True when
// the save's row is new, false when the same save was logged before (nothing changes then), or
// the activity log's error. Runs inside the library scan's write transaction, the lock held.
Result<bool> log_save(db::Connection& conn, const std::filesystem::path& events_jsonl, const Save& save);

// The library scan's step for its saves: `log_save` for each, in order; the first error ends it.
Status log_saves(db::Connection& conn, const std::filesystem::path& events_jsonl, const std::vector<Save>& saves);

// Logs "song_revived" when the song's latest activity before the save lies 60 days back or more.
// True when a revival was logged; a failing look-up of earlier activity counts as none.
Result<bool> maybe_revive(db::Connection& conn, const std::filesystem::path& events_jsonl, const Save& save);

}  // namespace keldrin::sessions

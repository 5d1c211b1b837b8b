#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"

namespace keldrin::sessions {

// One set save found by the library scan.
struct Save {
  std::int64_t song_id = 0;
  std::string path;
  std::string file_name;
  std::int64_t mtime = 0;
  bool new_version = false;  // the file is new to the library
  // The modification time stored before the scan; none for a new set. Not sent to the pages.
  std::optional<std::int64_t> prev_mtime;
};

inline OJson to_json(const Save& s) {
  return OJson{{"song_id", s.song_id},
               {"path", s.path},
               {"file_name", s.file_name},
               {"mtime", s.mtime},
               {"new_version", s.new_version}};
}

// A song untouched this long before a save is revived by it.
inline constexpr std::int64_t kReviveAfterMs = 60 * 86'400'000LL;

// Logs the save as "set_saved" and, for a save not logged before, looks for a revival. True when
// the save's row is new, false when the same save was logged before (nothing changes then), or
// the activity log's error. Runs inside the library scan's write transaction, the lock held.
Result<bool> log_save(db::Connection& conn, const std::filesystem::path& events_jsonl, const Save& save);

// Logs "song_revived" when the song's latest activity before the save lies 60 days back or more.
// True when a revival was logged; a failing look-up of earlier activity counts as none.
Result<bool> maybe_revive(db::Connection& conn, const std::filesystem::path& events_jsonl, const Save& save);

}  // namespace keldrin::sessions

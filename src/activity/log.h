#pragma once
// The activity log: every milestone that earns points or is worth showing goes through
// `log_event`, once per id.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"

namespace keldrin::sessions {

// Inserts the milestone unless its id is already logged; true for a new row, false for a known
// id (nothing changes then), or the database error's text (nothing written). A new row also
// appends one line to `events_jsonl` at once, not at commit; a failed append is ignored.
// The caller holds the connection's lock (or a transaction on it) for the whole call.
Result<bool> log_event(db::Connection& conn, const std::filesystem::path& events_jsonl, std::string_view id,
                       std::string_view type, std::int64_t at, std::optional<std::int64_t> song_id,
                       std::int64_t xp, Json data);

}  // namespace keldrin::sessions

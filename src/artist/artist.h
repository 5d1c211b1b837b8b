#pragma once
// The artist's records: one habit record per local day (`artist_days`) and dated stat snapshots
// (`artist_snapshots`). Every local write marks the row dirty with its local change time, so the
// companion exchange sends it until the companion confirms it. None of these emits an event or
// rewrites the exchange file; callers do that when they want to. The caller holds the Library
// lock for each call; nothing here runs a transaction of its own.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"

namespace keldrin::artist {

// Today's local date, "%Y-%m-%d".
std::string today();

// The object in a stored JSON text; an empty object for anything else.
Json obj(std::string_view text);

// Stores a whole day record (its "date" set to the key), dirty, stamped now.
Status set_day_db(db::Connection& conn, std::string_view date, const Json& day);

// Merges fields into the date's snapshot (null removes a field), dirty, stamped now.
Status set_snapshot_fields_db(db::Connection& conn, std::string_view date, const Json& fields);

// Sets the habit to true for the day. True when newly set, false when it already was (nothing
// written then). Ticking "released" also counts one more release in that day's snapshot; when
// that count fails the day's tick stays written and the error is the answer.
Result<bool> tick_habit(db::Connection& conn, std::string_view date, std::string_view habit);

// The exchange folder "sync" beside the activity log file (a bare "sync" when it has no parent).
std::filesystem::path sync_dir(const std::filesystem::path& events_jsonl);

// Rewrites the companion exchange file in `folder` when the exchange is switched on. Called with
// the Library lock held; callers ignore the answer.
Status write_push(db::Connection& conn, const std::filesystem::path& folder);

// The schema step of the artist tables (days, snapshots, meta), run in the open sequence.
Status migrate(db::Connection& c);

}  // namespace keldrin::artist

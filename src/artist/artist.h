#pragma once
// The artist's records: one habit record per local day (`artist_days`) and dated stat snapshots
// (`artist_snapshots`). Every local write marks the row dirty with its local change time, so the
// companion exchange sends it until the companion confirms it. None of these emits an event or
// rewrites the exchange file; callers do that when they want to. The caller holds the Library
// lock for each call; nothing here runs a transaction of its own.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <functional>
#include <memory>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/fswatch.h"

namespace keldrin {
struct Library;
namespace host {
class App;
}
}  // namespace keldrin

namespace keldrin::artist {

// Today's local date, "%Y-%m-%d".
std::string today();

// The value of an `artist_meta` key; none when missing or unreadable.
std::optional<std::string> meta_get(db::Connection& conn, std::string_view key);

// Writes an `artist_meta` value (an upsert on the key).
Status meta_put(db::Connection& conn, std::string_view key, std::string_view value);

// The display text of a file or system failure (database failures already come as text).
std::string es(const std::error_code& ec);
std::string es(const std::exception& e);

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

// Raises the day's "reels" to `count`, never lowers it (a stored value that is not a 64-bit
// integer counts 0). True when it rose; nothing is written otherwise.
Result<bool> raise_reels(db::Connection& conn, std::string_view date, std::int64_t count);

// The goal settings used where none are stored.
inline constexpr std::string_view default_config =
    R"({"goalReleases":100,"goalListeners":10000,"goalIncome":1000,"payoutPer1k":3.75,"reelsPerDay":1,"goalSPL":5})";

// The studio side in one object: the week's sessions, songs by stage, open notes, finished songs,
// the last session and the game figures, as of `now` (ms). Reads only and never fails: a figure
// whose query fails takes its empty value. The caller holds the Library lock.
Json studio_summary(db::Connection& conn, std::int64_t now);
Json studio_summary(db::Connection& conn);

// Where the summary's game figures come from. The game room sits beside this one and uses it, so
// the shell hands the game's reader in at start-up; until then "game" and "studioXp" are null.
using GameFields = Json (*)(db::Connection&);
void set_game_fields(GameFields fields);

// The exchange folder "sync" beside the activity log file (a bare "sync" when it has no parent).
std::filesystem::path sync_dir(const std::filesystem::path& events_jsonl);

// The companion page's address, written into every push file.
inline constexpr std::string_view companion_address = "https://tavolin.varnel.app/";

// Rewrites `push.json` in `folder` when the `tavolin_sync` switch is JSON true (otherwise does
// nothing): every dirty record, then the studio summary. Clears no dirty flag. The file goes
// through the fixed name `push.json.tmp` and a rename, which is safe only because every caller
// holds the Library lock for the whole call; callers ignore the answer.
Status write_push(db::Connection& conn, const std::filesystem::path& folder);

// Reads one companion pull file into the tables, statement by statement: the goal settings, the
// snapshots (merged field by field), the days (replaced whole), then "last_pull_at". A dirty
// local record wins only when its local change time is later than the companion's; a document
// older than the one last read for the same record is passed over. The number of records taken,
// or the error: a file that cannot be read or is not a pull file writes nothing; a database fault
// ends the file with what was written before it kept. The caller holds the Library lock.
Result<std::int64_t> ingest_pull(db::Connection& conn, const std::filesystem::path& path);

// Reads every pull file waiting in the sync folder ("pull-*.json", in byte order of the names)
// under one hold of the Library lock, moves each into "processed" whatever its outcome, prunes
// that archive, pushes, and after the lock is let go emits "artist-changed" {"pulled": n}. With
// no pull file it does nothing at all: no lock, no push, no event. A failed file is reported on
// standard error. Takes the Library lock itself: never call it with the lock held.
void ingest_dir(host::App& app);

// Deletes all but the 30 greatest-named entries of the folder; folders among them stay.
void prune(const std::filesystem::path& folder);

// Start-up of the exchange, once, from the setup hook on the main thread: creates the sync
// folder, pushes, ingests what is waiting, then watches the folder (800 ms debounce, not
// recursive) and ingests on the watcher's thread whenever a pull file arrives. Takes the Library
// lock and then, apart from it, the SyncWatch lock. Reports nothing.
void start(host::App& app);

// The companion sync-folder watcher, kept for the life of the process once start() installed it.
// Locked only by start(), never while the Library lock is held.
struct SyncWatch {
  std::unique_ptr<fswatch::DebouncedWatcher> watcher;
};

// What the watcher does with one batch: a pull file's name, or lost events, start an ingest.
void on_sync_batch(host::App& app, const Result<std::vector<fswatch::Event>>& batch);

// Tests only: run between the start-up ingest and the watch, to drop a file into that gap.
extern std::function<void()> before_watch_for_tests;

// After every local change of artist data, with the Library lock held by the caller: the push
// (its outcome ignored), then "artist-changed" {"local": true}. Takes no lock itself.
void after_local_change(host::App& app, db::Connection& conn);

// Commands (main thread; each holds the Library lock for the whole call, the push and the event
// included). The state first runs `refresh` under that lock (the shell passes the daily shorts
// count, which raises recent reels counts from the published posts) but never pushes.
Result<Json> artist_state(Library& lib, const std::function<void(db::Connection&)>& refresh = {});
Status artist_set_config(host::App& app, Library& lib, const Json& config);
Status artist_set_day(host::App& app, Library& lib, const std::string& date, const Json& data);
Status artist_set_snapshot(host::App& app, Library& lib, const std::string& date, const Json& fields);

// The schema step of the artist tables (days, snapshots, meta), run in the open sequence.
Status migrate(db::Connection& c);

}  // namespace keldrin::artist

#pragma once
// A song's place on the stage ladder, its stage history, and its tasks and notes. Every handler
// here is a command of the main thread; the ones that change rows announce the change after the
// Library lock is released.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/db.h"
#include "core/json.h"
#include "core/result.h"

namespace keldrin {
struct Library;
namespace host {
class App;
}
}  // namespace keldrin

namespace keldrin::progress {

// Emits "progress-changed" {song_id}; none gives a null id (a change over all songs).
void changed(host::App& app, std::optional<std::int64_t> song_id);

// The campaign completion check that follows every change of a song's stage. The caller holds
// the Library lock; its outcome never changes the answer of the command that runs it.
void check_campaigns(db::Connection& conn, const std::filesystem::path& events_jsonl);

// Moves a song to a stage; answers the points earned by passing stages for the first time.
Result<std::int64_t> prog_set_stage(host::App& app, Library& lib, std::int64_t song_id, std::string stage);
// The database part of a stage change, inside a transaction the caller opened. Answers none when
// the song already stands on the stage (nothing written), else the points earned.
Result<std::optional<std::int64_t>> set_stage_db(db::Connection& conn, const std::filesystem::path& events_jsonl,
                                                 std::int64_t song_id, const std::string& stage);

// Puts songs on a stage without points, raising their high-water marks; answers how many.
Result<std::int64_t> prog_set_start_stage(host::App& app, Library& lib, std::vector<std::int64_t> song_ids,
                                          std::string stage);
// Carries a renamed ladder stage through songs, tasks and the stage history.
Status prog_rename_stage(host::App& app, Library& lib, std::string from, std::string to);
// One song's stage changes, oldest first.
Result<OJson> prog_stage_history(Library& lib, std::int64_t song_id);

Result<OJson> prog_tasks(Library& lib, std::int64_t song_id);
Status prog_add_tasks(host::App& app, Library& lib, std::int64_t song_id, std::string stage,
                      std::vector<std::string> texts);
Status prog_update_task(host::App& app, Library& lib, std::int64_t id, JsonObject patch);
Status prog_delete_task(host::App& app, Library& lib, std::int64_t id);

Result<OJson> prog_notes(Library& lib, std::optional<std::int64_t> song_id, bool include_done);
Result<std::int64_t> prog_add_note(host::App& app, Library& lib, std::int64_t song_id, std::string text,
                                   std::optional<std::string> set_path);
Status prog_update_note(host::App& app, Library& lib, std::int64_t id, JsonObject patch);
Status prog_delete_note(host::App& app, Library& lib, std::int64_t id);

// Rebuilds `tasks` and `notes` so that an id is never given out twice, keeping every stored id,
// and starts their counters above the highest id the activity log has seen for them.
Status migrate_row_ids(db::Connection& conn);

}  // namespace keldrin::progress

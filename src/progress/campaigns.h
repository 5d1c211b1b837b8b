#pragma once
// Release dates, campaigns (songs that must reach a goal stage by a due day) and finishing
// speedruns. Every command here runs on the main thread and holds the Library lock for its whole
// work; the ones that change rows announce the change after the lock is released.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"

namespace keldrin {
struct Library;
namespace host {
class App;
}
}  // namespace keldrin

namespace keldrin::campaigns {

// Creates the campaign and speedrun tables and the release columns of songs when missing.
Status migrate(db::Connection& c);

// 23:59:59.000 local time of a "%Y-%m-%d" day (blanks around it allowed); none for anything that
// is no date, or when that local time does not occur exactly once.
std::optional<std::int64_t> ymd_ms(std::string_view text);

// Sets or clears a song's planned release date and whether it is public.
Status song_set_release(host::App& app, Library& lib, std::int64_t song_id, std::string date, bool pub);

// The computed campaign object (keys sorted) at the instant `now`. The caller holds the lock.
Result<Json> campaign_json(db::Connection& conn, std::int64_t id, std::int64_t now);

Result<Json> camp_list(Library& lib);
Result<std::int64_t> camp_save(host::App& app, Library& lib, std::optional<std::int64_t> id, std::string name,
                               std::string due, std::int64_t target, std::string goal_stage, bool pub);
Status camp_archive(host::App& app, Library& lib, std::int64_t id, bool archived, std::optional<bool> del);
Status camp_set_songs(host::App& app, Library& lib, std::int64_t id, std::vector<std::int64_t> add,
                      std::vector<std::int64_t> remove);

// Completes the campaign at `now` when enough of its songs are done, logging its milestone in
// the same step; true when it did. The caller holds the lock and no transaction.
Result<bool> check_complete(db::Connection& conn, const std::filesystem::path& events_jsonl, std::int64_t id,
                            std::int64_t now);
// Runs the check over every open campaign that is not archived; failures are dropped.
void check_all(db::Connection& conn, const std::filesystem::path& events_jsonl);

// The personal-best summary of a speedrun category. The caller holds the lock.
Result<Json> pb(db::Connection& conn, const std::string& category);
Result<Json> speed_save(host::App& app, Library& lib, std::optional<std::int64_t> song_id, std::string category,
                        std::int64_t started_at, std::int64_t ended_at, std::vector<Json> splits, bool completed);
Result<Json> speed_pb(Library& lib, std::string category);
Result<Json> speed_history(Library& lib, std::optional<std::int64_t> limit);

}  // namespace keldrin::campaigns

#pragma once
// Release dates, campaigns (songs that must reach a goal stage by a due day) and finishing
// speedruns. Every command here runs on the main thread and holds the Library lock for its whole
// work; the ones that change rows announce the change after the lock is released.
#include <cstdint>
#include <filesystem>
#include <map>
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

// The day of a "%Y-%m-%d" text (blanks around it allowed, month and day of one or two digits) in
// its padded form, "2027-1-5" giving "2027-01-05"; none for anything that is no date.
std::optional<std::string> ymd_text(std::string_view text);

// 23:59:59.000 local time of a "%Y-%m-%d" day (blanks around it allowed); none for anything that
// is no date, or when that local time does not occur exactly once.
std::optional<std::int64_t> ymd_ms(std::string_view text);

// Sets or clears a song's planned release date and whether it is public.
Status song_set_release(host::App& app, Library& lib, std::int64_t song_id, std::string date, bool pub);

struct CampaignSong {
  std::int64_t id = 0;
  std::int64_t added_at = 0;
  std::string name;
  std::string stage;
  std::int64_t stage_max = -1;
  std::optional<std::string> release_date;
  std::optional<std::int64_t> done_at;
};

struct BurndownPoint {
  std::int64_t t = 0;
  double ideal = 0;
  std::optional<std::int64_t> left;  // none for days still ahead
};

// The computed campaign object. Its answer text is written straight from it, keys sorted: the
// list of fifty campaigns carries twenty thousand burndown points, and building them as JSON
// values first cost more than reading the database.
struct Campaign {
  std::int64_t id = 0;
  std::string name, due, goal_stage;
  std::int64_t created_at = 0;
  bool is_public = false, archived = false;
  std::optional<std::int64_t> completed_at;
  std::vector<CampaignSong> songs;  // by name, case folded
  std::int64_t target = 0;          // the effective target
  std::int64_t done = 0;
  std::int64_t due_ms = 0;
  std::int64_t remaining = 0;
  double days_left = 0;
  std::optional<double> pace_days;
  bool on_track = true;
  std::vector<BurndownPoint> burndown;
  std::map<std::string, std::int64_t> per_stage;
};
void write_json(std::string& out, const Campaign& c);

// The list's answer: a JSON array of the campaigns, written into one buffer sized up front (about
// a megabyte for fifty campaigns, and growing it step by step cost more than writing it).
struct CampaignList {
  std::vector<Campaign> items;
};
void write_json(std::string& out, const CampaignList& list);

// The computed campaign object (keys sorted) at the instant `now`. The caller holds the lock.
Result<Json> campaign_json(db::Connection& conn, std::int64_t id, std::int64_t now);

// Runs the completion check first, then lists every campaign: open ones before completed ones,
// archived last, each group by due day.
Result<CampaignList> camp_list(Library& lib);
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

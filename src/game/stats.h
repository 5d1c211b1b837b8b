#pragma once
// The score of the log (points by source and by local day) and the studio statistics.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "activity/points.h"
#include "game/log.h"

namespace keldrin::game {

struct Scored {
  std::map<local::Date, std::int64_t> xp_by_day;
  std::int64_t studio_xp = 0;
  std::int64_t artist_xp = 0;
  std::map<std::string, std::int64_t> xp_by_source;
};

// Never fails; the caller holds the Library lock.
Scored score(db::Connection& conn, const std::vector<Ev>& events, const Days& days);
// The same with the point table and the master stage already read; touches no database.
Scored score(const Xp& xp, std::string_view master, const std::vector<Ev>& events, const Days& days);

// What the statistics read besides the log, read in one go while the lock is held.
struct StatsSide {
  std::map<std::int64_t, std::int64_t> created;  // song id -> created_at
  Json stage_time;
  std::array<std::int64_t, 24> by_hour{};  // session minutes by local hour started
};
Result<StatsSide> read_stats_side(db::Connection& conn);

// The "stats" object of the game state, or the first database error's text.
Result<Json> stats(db::Connection& conn, const std::vector<Ev>& events, const Scored& scored, local::Date today);
// The same from what was read before; touches no database.
Json stats(const StatsSide& side, const std::vector<Ev>& events, const Scored& scored, local::Date today);

// Its "stageTime": the time songs spent in each stage, the current stage counted up to now.
Result<Json> stage_time(db::Connection& conn);

// A finish that counts: a "song_finished" not marked catch-up.
bool is_finish(const Ev& e);

// The points of one loaded event.
std::int64_t event_xp(const Xp& xp, const Ev& e, std::string_view master);

// The studio minutes of one event (timer or save minutes), 0 for other events.
std::int64_t studio_minutes(const Ev& e);

}  // namespace keldrin::game

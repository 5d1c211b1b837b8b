#pragma once
// The 17 achievements, judged at every evaluation of the game state and unlocked once each.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "activity/points.h"
#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "game/log.h"

namespace keldrin::game {

struct Achievement {
  std::string_view key, icon, name, desc;
  std::int64_t goal;
};
const std::array<Achievement, 17>& achievements();

// What the achievements read besides the log; the caller holds the Library lock.
struct AchievementSide {
  std::map<std::int64_t, local::Date> created;  // song id -> local date created
  std::int64_t open_notes = 0;
  std::string master;
};
Result<AchievementSide> read_achievement_side(db::Connection& conn);

// At most two passes over the log; a pass that unlocks something reloads it through `log`, so the
// second pass (and the caller) see the unlock events. Answers the achievements array of the last
// pass and appends the new unlocks to `newly`. The caller holds the Library lock. Without `conn`
// it touches no database and sets `held_back` (the answer then worth nothing) instead of unlocking.
Result<Json> run_achievements(db::Connection* conn, const std::filesystem::path& events_path, LogLoader& log,
                              const AchievementSide& side, const Days& days, std::int64_t target, local::Date today,
                              const Xp& xp, Json& newly, bool& held_back);

}  // namespace keldrin::game

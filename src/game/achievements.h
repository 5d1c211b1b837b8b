#pragma once
// The 17 achievements, judged at every evaluation of the game state and unlocked once each.
#include <array>
#include <cstdint>
#include <filesystem>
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

// At most two passes over the log; a pass that unlocks something reloads it through `log`, so the
// second pass (and the caller) see the unlock events. Answers the achievements array of the last
// pass and appends the new unlocks to `newly`. The caller holds the Library lock.
Result<Json> run_achievements(db::Connection& conn, const std::filesystem::path& events_path, LogLoader& log,
                              const Days& days, std::int64_t target, local::Date today, const Xp& xp,
                              Json& newly);

}  // namespace keldrin::game

#pragma once
// Studio minutes per local day, active days and the activity streak with its freezes.
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "core/db.h"
#include "game/log.h"

namespace keldrin::game {

inline constexpr std::int64_t kActiveMinutes = 20;

std::map<local::Date, std::int64_t> studio_minutes_by_day(const std::vector<Ev>& events);

// Days with at least 20 studio minutes, and artist days whose reels reach the target.
std::set<local::Date> active_days(const std::vector<Ev>& events, const Days& days, std::int64_t target);

struct Streak {
  std::int64_t days = 0;
  std::int64_t best = 0;
  std::int64_t freezes = 1;
  bool today = false;
  std::vector<local::Date> frozen;
};
Streak streak(const std::set<local::Date>& active, local::Date today);

// "reelsPerDay" of the artist's goal settings, 5 when there is none; never fails. The caller
// holds the Library lock.
std::int64_t reels_per_day(db::Connection& conn);

}  // namespace keldrin::game

/*
 * Converts between point totals and levels and picks the title for a level; level_of and
 * level_start are inverse formulas and must change together.
 */
#include "activity/levels.h"

#include <array>
#include <cmath>
#include <limits>

#include "activity/points.h"

namespace keldrin::game {

std::int64_t level_of(std::int64_t total) {
  const double t = static_cast<double>(std::max<std::int64_t>(total, 0));
  // A total of 600 gives sqrt(600 / 150) = 2, so level 3, and level_start(3) returns 150 × 2² =
  // 600 again.
  return static_cast<std::int64_t>(std::floor(std::sqrt(t / 150.0))) + 1;
}

std::int64_t level_start(std::int64_t level) {
  const std::int64_t n = std::max<std::int64_t>(level, 1) - 1;
  return sat_mul(150, sat_mul(n, n));
}

std::string title_for(std::int64_t level) {
  static constexpr std::array<const char*, 10> titles = {
      "Bedroom Producer",    "Loop Digger",    "Drop Builder", "Release Machine", "Catalog Builder",
      "Algorithm Whisperer", "Bass Architect", "Scene Shaker", "Headliner",       "Festival Closer"};
  // Level 37 picks index 3, "Release Machine". The cap at 99 keeps the index within the ten
  // titles, and a negative level falls back to the first.
  if (level < 100) return titles[static_cast<std::size_t>(std::max<std::int64_t>(level / 10, 0))];
  if (level < 110) return "Legend";
  std::string t = "Legend ";
  // Stars begin at level 110 with one; level 200 and above stay at ten.
  for (std::int64_t i = 0; i < std::min<std::int64_t>((level - 100) / 10, 10); ++i) t += "★";
  return t;
}

}  // namespace keldrin::game

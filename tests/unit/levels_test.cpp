/*
 * Pins the level arithmetic and the titles with tables of boundary values, out to the ends of the
 * 64-bit range. The expected starts follow 150 * (level - 1)²: level 10 begins at 150 * 81 =
 * 12150, and 12149 is still level 9.
 */
#include "activity/levels.h"

#include <gtest/gtest.h>

#include <limits>

namespace keldrin {
namespace {

TEST(Levels, LevelsFromPoints) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct {
    std::int64_t total, level;
  } cases[] = {{0, 1},    {149, 1}, {150, 2},  {599, 2},     {600, 3},    {1349, 3},
               {1350, 4}, {-5, 1},  {kMin, 1}, {12'150, 10}, {12'149, 9}, {kMax, 247'970'053}};
  for (const auto& c : cases) {
    EXPECT_EQ(game::level_of(c.total), c.level) << c.total;
    if (c.total >= 0) {
      EXPECT_LE(game::level_start(c.level), c.total) << c.total;
      // The start of the level after the last reachable one doesn't fit in 64 bits, so it can't be
      // compared at kMax.
      if (c.total < kMax) {
        EXPECT_GT(game::level_start(c.level + 1), c.total) << c.total;
      }
    }
  }
  EXPECT_EQ(game::level_start(1), 0);
  EXPECT_EQ(game::level_start(3), 600);
  EXPECT_EQ(game::level_start(kMax), kMax);
}

TEST(Levels, TitlesEveryTenLevels) {
  // Past 100 each full ten levels add a star, up to ten: 129 has two, 199 nine, 200 and 250 ten.
  struct {
    std::int64_t level;
    const char* title;
  } cases[] = {{1, "Bedroom Producer"},
               {9, "Bedroom Producer"},
               {10, "Loop Digger"},
               {59, "Algorithm Whisperer"},
               {95, "Festival Closer"},
               {99, "Festival Closer"},
               {100, "Legend"},
               {105, "Legend"},
               {110, "Legend ★"},
               {129, "Legend ★★"},
               {199, "Legend ★★★★★★★★★"},
               {200, "Legend ★★★★★★★★★★"},
               {250, "Legend ★★★★★★★★★★"},
               {std::numeric_limits<std::int64_t>::max(), "Legend ★★★★★★★★★★"},
               {0, "Bedroom Producer"},
               {-30, "Bedroom Producer"}};
  for (const auto& c : cases) EXPECT_EQ(game::title_for(c.level), c.title) << c.level;
}

}  // namespace
}  // namespace keldrin

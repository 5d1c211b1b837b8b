#pragma once
// Levels from points, and the title every ten levels carry.
#include <cstdint>
#include <string>

namespace keldrin::game {

// Level n begins at 150 × (n − 1)² points; a total below 150 (or negative) is level 1.
std::int64_t level_of(std::int64_t total);
// The first total of a level (saturating), so a level spans [level_start(n), level_start(n + 1)).
std::int64_t level_start(std::int64_t level);
std::string title_for(std::int64_t level);

}  // namespace keldrin::game

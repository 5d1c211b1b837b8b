#pragma once
// Two small services of the game layer that the stage change and the scoring need.
#include <cstdint>
#include <string>

#include "core/db.h"

namespace keldrin::game {

// Whether the song has real work (timed or save minutes, a new set version, a new non-history
// bounce) in the 14 days up to `at_ms`. False on any failure. The caller holds the Library lock.
bool song_has_work(db::Connection& conn, std::int64_t song_id, std::int64_t at_ms);

// The ladder's master stage as written there, or "Master" when it has none. The caller holds the
// Library lock.
std::string master_name(db::Connection& conn);

}  // namespace keldrin::game

#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "library/library.h"

namespace keldrin::library {

// Writes the patch's keys in key order, each only when it names a whitelisted column, one
// statement per key; then keeps the group/archive rule.
Status lib_update_song(Library& lib, std::int64_t id, const Json& patch);

// Merges every source song into the target in one transaction.
Status lib_merge(Library& lib, std::int64_t target, const std::vector<std::int64_t>& sources);

// Merges one song into another on an open transaction; a missing source is skipped.
Status merge_songs(db::Connection& c, std::int64_t target, std::int64_t source);

// Moves sets to a song, or to a new song when none is given; answers the receiving song's id.
Result<std::int64_t> move_sets(Library& lib, const std::vector<std::string>& paths,
                               std::optional<std::int64_t> song_id, const std::optional<std::string>& name);

}  // namespace keldrin::library

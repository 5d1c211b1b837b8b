#pragma once
// The daily shorts count: how many versions first went out on each of the last three days, and
// the raise of the artist's daily reels count to match.
#include <cstdint>
#include <map>
#include <string>

#include "core/db.h"
#include "core/result.h"

namespace keldrin::content {

// Per local day ("%Y-%m-%d", system zone): the number of versions whose earliest published post
// of type "reel", "trial_reel", "short" or "post" went out at or after `now` − 72 hours. The
// caller holds the Library lock.
Result<std::map<std::string, std::int64_t>> shorts_per_day(db::Connection& conn, std::int64_t now);

// Raises each such day's reels count to its number of shorts (never lowers one). True when any
// day rose; the first database fault ends the run with its text. The caller holds the lock.
Result<bool> count_shorts(db::Connection& conn, std::int64_t now);
Result<bool> count_shorts(db::Connection& conn);

}  // namespace keldrin::content

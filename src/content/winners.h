#pragma once
// Winning videos: a version that clearly beats the versions first published around it flags its
// video, and the user sets or clears the flag by hand.
#include <cstdint>

#include "core/db.h"
#include "core/result.h"
#include "host/app.h"
#include "library/library.h"

namespace keldrin::content {

// Flags the video of every version at least 7 days out whose views reach `winner_mult` times the
// median of the versions first published in the 60 days up to it (at least 5 of them, itself
// included) and whose shares plus saves per view reach `winner_ss`. Returns the number of videos
// newly flagged; the first database fault ends the run with its text, keeping the flags set
// before it. Never clears a flag. The caller holds the `Library` lock.
Result<std::int64_t> flag_winners(db::Connection& c, std::int64_t now);

// Command, main thread: sets or clears one video's flag under the `Library` lock, then emits
// "content-changed" without it. An unknown id changes nothing and still emits; a fault emits nothing.
Status content_set_winner(host::App& app, Library& lib, std::int64_t video_id, bool winner);

}  // namespace keldrin::content

#pragma once
#include <cstdint>

#include "core/db.h"
#include "core/result.h"

// Synced videos folded into the tracked versions they belong to.
namespace keldrin::content {

// Moves the posts of each stand-alone synced video ("metricool:" source, one version, only
// Instagram and Facebook posts) onto the tracked version with the same hook that went out on
// TikTok or YouTube within 72 hours, fills that video's missing song and length, and deletes the
// synced video. Answers the number of posts moved, or the first database error's text. Each synced
// video folds whole or not at all (a savepoint, so it nests in a caller's transaction); one that
// fails ends the run, and those folded before stay folded. Runs under the caller's `Library` lock;
// emits nothing.
Result<std::uint64_t> merge_manual_meta(db::Connection& c);

}  // namespace keldrin::content

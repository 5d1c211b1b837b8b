#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "library/library.h"

// Posting plans of one video: the proposal of which version goes where and when, and the edited
// plan stored as draft posts.
namespace keldrin::content {

// The proposal for every version of the video not yet scheduled or published anywhere: one row per
// version and network, each version on its own day from `start_date` ("YYYY-MM-DD" in the content
// zone). Writes nothing. Runs under the caller's `Library` lock.
Result<Json> default_plan(db::Connection& c, std::int64_t video_id, std::string_view start_date);

// One row of a proposed plan: the version on one network at `local` ("YYYY-MM-DDTHH:MM"), with
// the caption that network gets and the YouTube title of that caption.
Json plan_row(db::Connection& c, const Json& settings, const RE2& cta, const std::string& network,
              const std::string& post_type, std::int64_t variant_id, std::int64_t variant_no,
              std::string_view caption, const std::string& local);

// Command: `default_plan` with the `Library` lock held throughout.
Result<Json> content_default_plan(Library& lib, std::int64_t video_id, const std::string& start_date);

// Replaces the video's draft and failed posts by `posts` (drafts at their local times in the content
// zone) and marks an inbox video planned, all in one transaction: a refused row leaves the stored
// plan as it was. Runs under the caller's `Library` lock.
Status save_plan(db::Connection& c, std::int64_t video_id, const std::vector<Json>& posts);

// Command: `save_plan` under the `Library` lock, then "content-changed".
Status content_save_plan(host::App& app, Library& lib, std::int64_t video_id, const std::vector<Json>& posts);

}  // namespace keldrin::content

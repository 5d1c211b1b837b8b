#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/metricool.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "library/library.h"

// One planned or sent post moved, taken off the schedule, or marked by hand; and the journalled
// deletion of a remote post that every command taking posts off the service goes through.
namespace keldrin::content {

// What the rows of a deleted remote post become: always drafts without the remote id; a move
// gives them its new instant, a cancel clears their error.
struct GroupReset {
  std::optional<std::int64_t> new_at;
  bool clear_error = false;
};

// Deletes remote post `remote_id` of the video and resets the local rows carrying it, answering
// their ids. A "delete" journal row (the rows, the old instant, the reset) is written before the
// request and removed after the reset, so a DELETE whose answer or reset was lost is settled by
// `recover_remote_ops` instead of leaving rows "scheduled" under a dead id. The caller holds the
// video's `VideoGuard` and not the `Library` lock.
Result<std::vector<std::int64_t>> delete_remote_group(host::App& app, const Mc& mc, std::int64_t video_id,
                                                      std::int64_t remote_id, std::int64_t old_at,
                                                      const GroupReset& reset);

// The reset of a journalled deletion whose request went through, on every row still carrying
// the remote id. Callers hold the `Library` lock.
Status apply_group_reset(db::Connection& c, std::int64_t remote_id, const GroupReset& reset);

// Why a post of `status`, due at `due` (a missing time as 0), may not move to `at` at `now`: none
// when it may. The new time is checked before the old one.
std::optional<std::string> move_refusal(std::string_view status, std::int64_t due, std::int64_t at,
                                        std::int64_t now);

// Commands (blocking pool): a post to another local time in the content zone, or off the
// schedule (a draft never sent: out of the plan). Both act on the whole remote post of a sent one.
Result<Json> reschedule(host::App& app, std::int64_t post_id, const std::string& local);
Result<Json> content_reschedule(host::App& app, std::int64_t post_id, const std::string& local);
Result<Json> content_unschedule(host::App& app, std::int64_t post_id);

// Commands (main thread): a post published or deleted by hand, and those marks taken back. Each
// is one conditional UPDATE, so a status another writer changed meanwhile is never overwritten.
Status content_mark_posted(host::App& app, Library& lib, std::int64_t post_id, bool posted);
Status content_set_post_removed(host::App& app, Library& lib, std::int64_t post_id, bool removed);

}  // namespace keldrin::content

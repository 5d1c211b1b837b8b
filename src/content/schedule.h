#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "content/metricool.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"

// A video's planned posts going out to the scheduling service: rows of one version, instant and
// caption become one remote post for several networks.
namespace keldrin::content {

// One planned post row as the scheduling reads it; a missing instant reads as 0.
struct PostRow {
  std::int64_t id = 0;
  std::int64_t variant_id = 0;
  std::string platform;
  std::string post_type;
  std::string caption;
  std::string yt_title;
  std::int64_t scheduled_at_utc = 0;
};

// One remote post and the rows it stands for.
struct Group {
  std::vector<std::int64_t> post_ids;
  std::vector<std::pair<std::string, std::string>> providers;  // (network, post type), one per row
  std::string text;
  std::string yt_title;
  std::string local_time;  // "%Y-%m-%dT%H:%M:%S" in the content time zone
  std::string media_url;
};

// Rows in order; a row joins the first group of its version, instant and byte-equal caption that
// has no provider of its network yet. Groups keep the order of their first rows.
std::vector<Group> group_posts(const std::vector<PostRow>& rows,
                               const std::map<std::int64_t, std::string>& addresses, const std::string& zone);

// The request body of one group (keys sorted at every level), with the content settings in force.
Json build_payload(const Group& group, const Json& settings);

// Sends the video's draft and failed rows (only those of `only` when given): uploads each
// version without a public address, then one POST per group. The caller holds the video's
// `VideoGuard` and not the `Library` lock, which is taken only between requests. Every group is
// written to the journal `c_remote_ops` before the first POST and its entry removed once its rows
// are written, so a post whose answer or row write was lost is never reported as sent nor sent
// silently again.
// Answers {"errors", "failed", "scheduled"}.
Result<Json> schedule_posts(host::App& app, std::int64_t video_id,
                            const std::optional<std::set<std::int64_t>>& only);

// Settles the video's journal of posts whose answer or row write was lost, before anything is sent
// again: one listing of the remote posts around their instants; a journaled post found there
// (media, minute, first text line and networks alike, its id on no local row) gives its id to the
// rows, which become "scheduled". Every journal entry goes either way. No entries: no request.
Status recover_remote_ops(host::App& app, const Mc& mc, std::int64_t video_id);

// The same for every video with journal entries, each under its `VideoGuard`, for the status
// sync: a remote post deleted without its local reset is put right there too. Stops at the first
// failure (the listing's).
Status recover_all_remote_ops(host::App& app, const Mc& mc);

// The same settling for every entry whose instant lies in [lo, hi], on a listing of the remote
// posts of that span already in hand (no request). Entries of a video whose guard is held stay for
// later. The caller holds the `Library` lock; the guard is only tried, so the usual order holds.
void settle_listed(db::Connection& c, const Json& remote, std::string_view zone, std::int64_t lo,
                   std::int64_t hi);

// Command (blocking pool): schedules every draft and failed row of the video under its guard.
Result<Json> content_schedule(host::App& app, std::int64_t video_id);

// Held by every piece of work that sends or deletes a video's remote posts, so two of them never
// read the same draft rows at once: a second holder for the same video waits for the first.
// Process-wide; taken before the `Library` lock, never while it is held.
class VideoGuard {
 public:
  explicit VideoGuard(std::int64_t video_id);
  // Never waits: owns the guard only when no one else held it.
  VideoGuard(std::int64_t video_id, std::try_to_lock_t);
  ~VideoGuard();
  bool owns() const { return owns_; }
  VideoGuard(const VideoGuard&) = delete;
  VideoGuard& operator=(const VideoGuard&) = delete;

 private:
  std::int64_t video_id_;
  bool owns_ = true;
};

}  // namespace keldrin::content

#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/metricool.h"
#include "content/stats.h"
#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"

// What comes back from the scheduling service: the status of its posts, and the analytics of the
// posts and accounts. Both syncs lock `Library` themselves, only between requests: the caller
// must not hold it. They run on the blocking pool (commands) or the content loop's thread, and
// may overlap; each step's reads and writes happen in one hold of the lock.
namespace keldrin::content {

// Lists the service's posts from 14 days back to 45 days ahead (one request) and brings their
// status, times, addresses and links onto the local posts; the posts that belong to none are
// stored whole as the settings row "content_remote". Marks videos whose posts all went out as
// posted, lets the daily shorts count catch up and emits "content-changed". Answers
// {"seen", "updated"}. `now` is the instant of the sync.
Result<Json> sync_status(host::App& app);
Result<Json> sync_status(host::App& app, std::int64_t now);

// Command (blocking pool).
Result<Json> content_sync(host::App& app);

// The YouTube pull the metrics sync asks for its items: the client, the content settings, the
// content zone, the window start, now, the probe window's start and the end cap, and the debug
// text it appends to. Answers the Stats deduplicated and sorted, or an error text.
using YoutubeStats =
    std::function<Result<std::vector<Stat>>(const Mc&, const Json& settings, std::string_view zone,
                                            std::int64_t from, std::int64_t now, std::int64_t probe_start,
                                            std::int64_t end_cap, std::string& debug)>;

struct MetricsSeams {
  std::function<std::int64_t()> now;
  YoutubeStats youtube;
};

// The system clock and `youtube_stats`.
MetricsSeams default_metrics_seams();

// Pulls the per-post analytics of the four networks over the whole pull window, applies them,
// records the run in the content settings, rewrites "content-debug.log", emits "content-changed",
// then writes the follower timelines into the artist snapshots. `full` changes nothing: every run
// pulls the whole window. Answers {"errors", "follower_days", "merged", "networks"}.
Result<Json> sync_metrics(host::App& app, bool full);
Result<Json> sync_metrics(host::App& app, bool full, const MetricsSeams& seams);

// Command (blocking pool).
Result<Json> content_sync_stats(host::App& app, std::optional<bool> full);

// A timeline answer as day ("YYYY-MM-DD") to value; a later entry of a day wins. Never fails.
std::map<std::string, double> timeline_by_day(const Json& answer);

}  // namespace keldrin::content

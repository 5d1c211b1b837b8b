#pragma once
#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace keldrin::db {
class Connection;
}
namespace keldrin::host {
class App;
}

// The phone snapshot: what to post next, the queue and recent results, read from the content
// tables for a phone page outside the program.
namespace keldrin::phone {

// One post of a version; `at` is its published time, else its scheduled time.
struct Post {
  std::int64_t id = 0;
  std::string platform;
  std::string post_type;
  std::string status;
  std::optional<std::int64_t> at;
};

// One version that has at least one post, with the facts of its video, hook and song.
struct Ver {
  std::int64_t id = 0;
  std::int64_t no = 0;
  std::int64_t nvers = 0;
  std::string caption;
  std::string hook;
  std::string song;
  std::optional<double> length;
  std::optional<std::string> url;
  bool winner = false;
  bool archived = false;
  std::vector<Post> posts;
};

// The newest metrics of one post: views, watch_pct, likes, comments, shares, saves.
using Metrics = std::array<std::optional<double>, 6>;
using MetricsMap = std::unordered_map<std::int64_t, Metrics>;

// {queue, recent, to_post} at `now` (ms). Pure but for the two captions of each to_post item,
// which read under the caller's `Library` lock; writes nothing and never fails.
Json content_section(const std::vector<Ver>& vers, const MetricsMap& metrics, std::int64_t now,
                     const Json& settings, const RE2& pattern, db::Connection& conn);

// The display text of a database or file failure.
std::string es(std::string_view error);
std::string es(const std::error_code& error);

// The newest metrics row of every post (the highest id among rows captured at the same newest
// time). A row that cannot be read is skipped and a failure while stepping ends the rows read;
// only a statement that cannot be prepared fails. The caller holds the `Library` lock.
Result<MetricsMap> latest_metrics(db::Connection& conn);

// Every version that has a post, by id, with its posts by id; the same failures as above.
Result<std::vector<Ver>> versions(db::Connection& conn);

// The whole snapshot document, keys sorted at every level. The caller holds the `Library` lock
// for the whole call; the game evaluation may log quest completions and achievements (with their
// lines in `events_path`) and nothing is emitted. Fails only when a loader or the artist
// snapshots or days query cannot be prepared.
Result<Json> build(db::Connection& conn, const std::filesystem::path& events_path);

// One gzip member of the bytes at level 9, with no name, time 0 and no operating system stated.
Result<std::string> gzip(std::string_view bytes);

// The JSON text gzipped, in Base64 as one line, written over the file in place (truncated, no
// temporary file: the sync client and the phone follow this one file), its folders made first.
Status write_snapshot(const std::filesystem::path& path, std::string_view json);

// "Varnel OS/varnel-phone.txt" in the cloud-drive folder; none without one. Creates nothing.
std::optional<std::filesystem::path> file_path();

// One attempt: true when the file was written. Not written without a drive folder (nothing else
// is touched), with the `phone_on` switch anything but a stored JSON true, or when the snapshot
// differs from the last one written only in its "at". Takes the `Library` lock for the switch and
// the build, then a publish lock of its own (never both) for the comparison and the write.
Result<bool> publish(host::App& app);

// The publisher thread: an attempt at once, then one 120 s after each attempt ends (a test build
// takes the pause from the settings row `phone_period_ms`). Fails when the thread cannot start.
Status start(host::App& app);
// Ends the thread and waits for it (tests).
void stop();

// Command (main thread): forgets the last text written, publishes, answers {"path", "written"}.
Result<OJson> phone_publish_now(host::App& app);

}  // namespace keldrin::phone

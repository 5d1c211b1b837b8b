#pragma once
// What each version of a video has reached over all its posts, summed in one query.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/result.h"

namespace keldrin::content {

// One version that has at least one post, whatever the post's status.
struct VersionTotal {
  std::int64_t variant_id = 0;
  std::int64_t video_id = 0;
  std::optional<std::int64_t> song_id;
  std::optional<std::string> hook;
  std::string caption;
  // Summed over each post's latest metrics rows (all rows sharing the latest capture time), every
  // status counted; a missing value counts as 0.
  double views = 0;
  double ss = 0;  // shares plus saves
  // Over the "published" posts only: the earliest `published_at_utc` (else `scheduled_at_utc`),
  // and the distinct networks joined by ",".
  std::optional<std::int64_t> first_pub_ms;
  std::string networks;
};

// The query behind `version_totals`, for runs that set it beside others.
std::string_view version_totals_query();

// Every version with posts, in version id order. Fails with the database's text when the query
// can't be run; a row that can't be read is left out. The caller holds the `Library` lock.
Result<std::vector<VersionTotal>> version_totals(db::Connection& conn);

}  // namespace keldrin::content

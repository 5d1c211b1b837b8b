#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"

// The posting-time planner: one instant per version, at the preferred times of day in the content
// zone, kept apart from every other post on the same network. Runs under the caller's `Library`
// lock; writes nothing.
namespace keldrin::content {

// A time of day, hour and minute.
struct Slot {
  int hour = 0;
  int minute = 0;
  bool operator==(const Slot&) const = default;
};

// The posts that take a time: (instant in ms, lower-case network), in the order they were found,
// plus an index by network so that a clash test does not walk the whole list.
class Busy {
 public:
  void add(std::int64_t at, std::string network);
  // Whether a post on `network` lies strictly less than `spacing` ms from `at`.
  bool clashes(std::int64_t at, const std::string& network, std::int64_t spacing) const;
  const std::vector<std::pair<std::int64_t, std::string>>& pairs() const { return pairs_; }

 private:
  struct Times {
    std::vector<std::int64_t> at;
    bool sorted = true;
    bool asked = false;
  };
  std::vector<std::pair<std::int64_t, std::string>> pairs_;
  // Sorted on the first question: the thousands of stored posts go in as they are read, and only
  // the planner's own few are placed one by one.
  mutable std::map<std::string, Times, std::less<>> by_network_;
};

// The preferred times of the `post_slots` setting in their order, repeats kept; 18:00 alone when
// none reads.
std::vector<Slot> slots_of(const Json& settings);

// The scheduled posts of every video, the drafts and failed posts of other videos than `video_id`
// (of every video without one), then the scheduling service's own posts of `content_remote`.
Result<Busy> busy_times(db::Connection& c, std::optional<std::int64_t> video_id);

// The first preferred time of `day` that is not before `earliest` and clashes with no busy post
// on the item's networks; it is then recorded as busy on each of them.
std::optional<std::int64_t> pick_slot(absl::CivilDay day, const std::vector<Slot>& slots, Busy& busy,
                                      const std::vector<std::string>& networks, std::int64_t spacing,
                                      const absl::TimeZone& zone, std::int64_t earliest);

// The least ms between two posts on one network: `min_gap_min` as whole minutes (0 at least),
// 120 minutes when it does not read as a number.
std::int64_t spacing_of(const Json& settings);

// One instant per item (the networks of one version), each on a later day than the one before,
// starting on `start`; `now` is the current time in ms.
Result<std::vector<std::int64_t>> plan_times(db::Connection& c, const Json& settings,
                                             const std::vector<std::vector<std::string>>& items,
                                             absl::CivilDay start, std::optional<std::int64_t> video_id,
                                             std::int64_t now);
Result<std::vector<std::int64_t>> plan_times(db::Connection& c, const Json& settings,
                                             const std::vector<std::vector<std::string>>& items,
                                             absl::CivilDay start, std::optional<std::int64_t> video_id);

}  // namespace keldrin::content

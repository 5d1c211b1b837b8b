/*
 * Answers two database questions for scoring and stage changes: whether a song was worked on
 * lately, and what its master stage is called.
 */
#include "activity/recent.h"

#include <limits>

#include "activity/stages.h"

namespace keldrin::game {

bool song_has_work(db::Connection& conn, std::int64_t song_id, std::int64_t at_ms) {
  constexpr std::int64_t kWindow = 1'209'600'000;  // 14 days
  // Subtracting the window from a time near the 64-bit minimum would overflow, so the start is
  // clamped there.
  const std::int64_t start = at_ms < std::numeric_limits<std::int64_t>::min() + kWindow
                                 ? std::numeric_limits<std::int64_t>::min()
                                 : at_ms - kWindow;
  // SQLite's json_extract yields 1 or 0 for JSON booleans and NULL for a missing key, so a bounce
  // without a "history" member does not count.
  auto found = conn.query_int(
      "SELECT EXISTS(SELECT 1 FROM events WHERE song_id=?1 AND at>=?2 AND ("
      "(type IN ('session_ended','save_time') AND CAST(json_extract(data,'$.minutes') AS INTEGER)>0)"
      "OR (type='set_saved' AND json_extract(data,'$.new_version')=1)"
      "OR (type='bounce_added' AND json_extract(data,'$.history')=0)))",
      song_id, start);
  return found && *found && **found != 0;
}

std::string master_name(db::Connection& conn) {
  auto names = progress::stages(conn);
  auto m = progress::milestones(names);
  return m.master ? names[*m.master] : std::string("Master");
}

}  // namespace keldrin::game

/*
 * Decides which days were active and walks them into a streak with freezes. A day counts through
 * enough studio minutes or enough reels; streak then goes day by day from the first active one to
 * today.
 */
#include "game/streak.h"

#include <limits>

#include "activity/points.h"

namespace keldrin::game {

std::map<local::Date, std::int64_t> studio_minutes_by_day(const std::vector<Ev>& events) {
  std::map<local::Date, std::int64_t> out;
  for (const auto& e : events) {
    if (e.type != "session_ended" && e.type != "save_time") continue;
    // A session over midnight carries its own split; then the split alone counts.
    if (const auto* split = e.data.by_day()) {
      for (const auto& [d, m] : *split) out[d] = sat_add(out[d], m);
      continue;
    }
    out[e.day] = sat_add(out[e.day], e.data.minutes());
  }
  return out;
}

std::set<local::Date> active_days(const std::vector<Ev>& events, const Days& days, std::int64_t target) {
  std::set<local::Date> out;
  for (const auto& [d, m] : studio_minutes_by_day(events))
    if (m >= kActiveMinutes) out.insert(d);
  for (const auto& [d, rec] : days)
    if (int_or0(rec, "reels") >= target) out.insert(d);
  return out;
}

Streak streak(const std::set<local::Date>& active, local::Date today) {
  Streak s;
  if (active.empty()) return s;
  const local::Date first = *active.begin();
  std::int64_t run = 0;
  for (local::Date d = first; d <= today; d += date::days(1)) {
    // Earned once a week, never on the first day, and two at most. It comes before the check
    // below, so a new freeze can cover this same day.
    if (d != first && local::weekday(d) == 0) s.freezes = std::min<std::int64_t>(s.freezes + 1, 2);
    if (active.count(d)) {
      ++run;
      s.best = std::max(s.best, run);
    } else if (d == today) {
      // A day not yet active never breaks the run before it is over.
    } else if (run > 0 && s.freezes > 0) {
      // A frozen day keeps the run without lengthening it: active, active, frozen, active gives 3.
      --s.freezes;
      s.frozen.push_back(d);
    } else {
      run = 0;
    }
  }
  s.days = run;
  s.today = active.count(today) > 0;
  return s;
}

std::int64_t reels_per_day(db::Connection& conn) {
  auto text = conn.query_text("SELECT value FROM artist_meta WHERE key='config'");
  // 5 stands in whenever the setting is missing or unreadable.
  if (!text || !*text) return 5;
  auto j = parse_json(**text);
  if (!j) return 5;
  return int_of(*j, "reelsPerDay").value_or(5);
}

}  // namespace keldrin::game

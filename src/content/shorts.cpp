/*
 * Finds each version's earliest published post within a sliding window, counts these per local
 * day, and raises the artist's reels count of those days to match. `count_shorts` hands the map of
 * `shorts_per_day` to `artist::raise_reels` one day at a time, in date order.
 */
#include "content/shorts.h"

#include "artist/artist.h"
#include "core/clock.h"
#include "core/local_time.h"

namespace keldrin::content {
namespace {

// Three days in milliseconds: 3 × 86'400'000.
constexpr std::int64_t window_ms = 259'200'000;
// Instants the calendar of local days can name (years 0000 to 9999, with a day to spare for
// the zone's offset).
constexpr std::int64_t first_ms = -62'167'219'200'000 + 86'400'000, last_ms = 253'402'300'799'999 - 86'400'000;

}  // namespace

Result<std::map<std::string, std::int64_t>> shorts_per_day(db::Connection& conn, std::int64_t now) {
  auto st = conn.prepare(
      "SELECT MIN(COALESCE(published_at_utc, scheduled_at_utc)) FROM c_posts "
      "WHERE status='published' AND post_type IN ('reel','trial_reel','short','post') "
      "AND COALESCE(published_at_utc, scheduled_at_utc)>=?1 GROUP BY variant_id");
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, now - window_ms); !b) return fail(b.error());
  std::map<std::string, std::int64_t> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto at = st->strict_int64(0);
    // A time that can't be read or named as a day drops that version from the count without
    // failing the run.
    if (!at || *at < first_ms || *at > last_ms) continue;
    // A new day starts at 0, so its first version makes it 1; days without shorts have no entry
    // and are left alone.
    ++out[local::key(local::day_of(*at))];
  }
  return out;
}

Result<bool> count_shorts(db::Connection& conn, std::int64_t now) {
  auto days = shorts_per_day(conn, now);
  if (!days) return fail(days.error());
  bool raised = false;
  for (const auto& [day, n] : *days) {
    auto r = artist::raise_reels(conn, day, n);
    if (!r) return fail(r.error());
    raised = raised || *r;
  }
  return raised;
}

Result<bool> count_shorts(db::Connection& conn) { return count_shorts(conn, now_ms()); }

}  // namespace keldrin::content

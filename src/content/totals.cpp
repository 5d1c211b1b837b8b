#include "content/totals.h"

#include <cmath>

namespace keldrin::content {
namespace {

// A post's latest metrics rows join it in full, so ties at the latest time all add up; the
// publication fields ignore the duplicate rows by taking MIN and DISTINCT. The latest rows are
// found once for the whole table: looking them up post by post costs twice as much.
constexpr std::string_view kTotalsQuery =
    "SELECT x.id, x.video_id, v.song_id, h.text, x.caption, TOTAL(m.views), "
    "TOTAL(COALESCE(m.shares, 0) + COALESCE(m.saves, 0)), "
    "MIN(CASE WHEN p.status='published' THEN COALESCE(p.published_at_utc, p.scheduled_at_utc) END), "
    "GROUP_CONCAT(DISTINCT CASE WHEN p.status='published' THEN p.platform END) "
    "FROM c_variants x JOIN c_videos v ON v.id=x.video_id LEFT JOIN c_hooks h ON h.id=x.hook_id "
    "JOIN c_posts p ON p.variant_id=x.id "
    "LEFT JOIN (SELECT m.post_id, m.views, m.shares, m.saves FROM c_metrics m "
    "JOIN (SELECT post_id, MAX(captured_at_utc) t FROM c_metrics GROUP BY post_id) l "
    "ON l.post_id=m.post_id AND l.t=m.captured_at_utc) m ON m.post_id=p.id "
    "GROUP BY x.id ORDER BY x.id";

}  // namespace

std::string_view version_totals_query() { return kTotalsQuery; }

Result<std::vector<VersionTotal>> version_totals(db::Connection& conn) {
  auto st = conn.prepare(kTotalsQuery);
  if (!st) return fail(st.error());
  std::vector<VersionTotal> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto id = st->strict_int64(0), video = st->strict_int64(1);
    auto caption = st->strict_text(4);
    const bool song_ok = st->is_null(2) || st->type(2) == SQLITE_INTEGER;
    const bool hook_ok = st->is_null(3) || st->type(3) == SQLITE_TEXT;
    const bool pub_ok = st->is_null(7) || st->type(7) == SQLITE_INTEGER;
    const bool nets_ok = st->is_null(8) || st->type(8) == SQLITE_TEXT;
    if (!id || !video || !caption || !song_ok || !hook_ok || !pub_ok || !nets_ok) continue;
    VersionTotal t;
    t.variant_id = *id;
    t.video_id = *video;
    t.song_id = st->opt_int64(2);
    t.hook = st->opt_text(3);
    t.caption = std::move(*caption);
    t.views = st->real(5);
    t.ss = st->real(6);
    if (!std::isfinite(t.views) || !std::isfinite(t.ss)) continue;
    t.first_pub_ms = st->opt_int64(7);
    t.networks = st->opt_text(8).value_or("");
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace keldrin::content

// The two reads of the content tables behind the phone snapshot: every version that has a post,
// with its posts, and the newest metrics of every post. Both run under the caller's lock and ask
// for an order by id, so unchanged tables give the same snapshot text.
#include <unordered_map>

#include "core/db.h"
#include "core/error.h"
#include "phone/phone.h"

namespace keldrin::phone {
namespace {

// A number column as a real: none when NULL, and no value at all for text or bytes.
std::optional<std::optional<double>> number(const db::Statement& st, int c) {
  // The two layers of optional keep a NULL cell, which callers accept as a missing figure, apart
  // from a cell of the wrong type, for which they drop the whole row.
  switch (st.type(c)) {
    case SQLITE_NULL:
      return std::optional<double>{};
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return std::optional<double>(st.real(c));
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string es(std::string_view error) { return std::string(error); }
std::string es(const std::error_code& error) { return error_text(error); }

// Rows tied on a post's newest time all come back, and the order by id lets the highest overwrite
// the others: with ids 5 and 9 both captured at 1000, 9 is stored last. A post whose capture times
// are all NULL is left out, since NULL equals nothing in the join.
Result<MetricsMap> latest_metrics(db::Connection& conn) {
  auto st = conn.prepare(
      "SELECT m.post_id, m.views, m.watch_pct, m.likes, m.comments, m.shares, m.saves FROM c_metrics m "
      "JOIN (SELECT post_id, MAX(captured_at_utc) AS newest FROM c_metrics GROUP BY post_id) n "
      "ON n.post_id = m.post_id AND n.newest = m.captured_at_utc ORDER BY m.id");
  if (!st) return fail(es(st.error()));
  MetricsMap out;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    const auto id = st->strict_int64(0);
    if (!id) continue;
    Metrics m;
    bool readable = true;
    // Column 0 is the post id, so metric c sits in column c + 1: c = 1 reads watch_pct from column
    // 2. The first unreadable cell ends the loop.
    for (int c = 0; c < 6 && readable; ++c) {
      const auto v = number(*st, c + 1);
      readable = v.has_value();
      if (v) m[static_cast<std::size_t>(c)] = *v;
    }
    // A rejected row stores nothing, so a readable row with the same time and a lower id keeps its
    // place.
    if (readable) out[*id] = m;
  }
  return out;
}

Result<std::vector<Ver>> versions(db::Connection& conn) {
  // EXISTS gives one row per version however many posts it has, where a join on c_posts would
  // repeat it. The count also takes in the video's variants without posts.
  auto vs = conn.prepare(
      "SELECT v.id, v.variant_no, (SELECT COUNT(*) FROM c_variants a WHERE a.video_id = v.video_id), "
      "v.caption, "
      "COALESCE(h.text, ''), COALESCE(s.title, NULLIF(d.sound, ''), ''), d.length_sec, v.public_url, "
      "d.winner, "
      "d.lib_archived FROM c_variants v JOIN c_videos d ON d.id = v.video_id "
      "LEFT JOIN c_hooks h ON h.id = v.hook_id LEFT JOIN c_songs s ON s.id = d.song_id "
      "WHERE EXISTS (SELECT 1 FROM c_posts p WHERE p.variant_id = v.id) ORDER BY v.id");
  if (!vs) return fail(es(vs.error()));
  std::vector<Ver> out;
  std::unordered_map<std::int64_t, std::size_t> index;
  for (;;) {
    auto row = vs->step();
    if (!row || !*row) break;
    const auto id = vs->strict_int64(0), no = vs->strict_int64(1), nvers = vs->strict_int64(2);
    const auto caption = vs->strict_text(3), hook = vs->strict_text(4), song = vs->strict_text(5);
    const auto length = number(*vs, 6);
    const auto winner = vs->strict_int64(8), archived = vs->strict_int64(9);
    const int url_type = vs->type(7);
    // A NULL length passes, because only the outer optional is tested here.
    if (!id || !no || !nvers || !caption || !hook || !song || !length || !winner || !archived ||
        (url_type != SQLITE_NULL && url_type != SQLITE_TEXT))
      continue;
    Ver v{.id = *id,
          .no = *no,
          .nvers = *nvers,
          .caption = *caption,
          .hook = *hook,
          .song = *song,
          .length = *length};
    // Text without the https prefix costs the version its link, not its place in the list.
    if (auto url = vs->opt_text(7); url && url->starts_with("https://")) v.url = std::move(*url);
    v.winner = *winner != 0;
    v.archived = *archived != 0;
    // A position stays valid when the vector grows and moves its elements; a pointer would not.
    index.emplace(v.id, out.size());
    out.push_back(std::move(v));
  }

  auto ps = conn.prepare(
      "SELECT id, variant_id, platform, post_type, status, COALESCE(published_at_utc, scheduled_at_utc) "
      "FROM c_posts ORDER BY id");
  if (!ps) return fail(es(ps.error()));
  for (;;) {
    auto row = ps->step();
    if (!row || !*row) break;
    const auto id = ps->strict_int64(0), variant = ps->strict_int64(1);
    auto platform = ps->strict_text(2), type = ps->strict_text(3), status = ps->strict_text(4);
    const int at_type = ps->type(5);
    if (!id || !variant || !platform || !type || !status ||
        (at_type != SQLITE_NULL && at_type != SQLITE_INTEGER))
      continue;
    // Posts whose version was skipped in the first pass have no entry and are dropped.
    auto found = index.find(*variant);
    if (found == index.end()) continue;
    out[found->second].posts.push_back(
        {*id, std::move(*platform), std::move(*type), std::move(*status), ps->opt_int64(5)});
  }
  return out;
}

}  // namespace keldrin::phone

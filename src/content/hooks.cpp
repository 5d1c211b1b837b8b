/*
 * Ranks hook texts by the results of the versions that carried them, and writes the edits to those
 * hooks. The ranking reads one row per version with analytics, takes the median of their views as
 * its yardstick, groups the rows by hook and then walks the hook table, so a hook without uses
 * still appears, with a score of 0. Saving a hook ends in a new or found row, a row changed in
 * place, or a merge when the edit gives it another hook's text. Commands hold the library lock for
 * their database work; those that write emit their event after releasing it.
 */
#include "content/hooks.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "content/rows.h"
#include "core/text.h"

namespace keldrin::content {
namespace {

// One row per version, built from the newest snapshot of each of its posts: the join on
// MAX(captured_at_utc) drops older snapshots, whose running totals would otherwise be added up
// again. The inner joins leave out versions without a post or without metrics. The skip rate is
// NULL when no Instagram post has one. hook_stats reads the columns by position, so their order
// must match its reads.
constexpr std::string_view kStatsQuery =
    "SELECT x.id, x.hook_id, v.song_id, SUM(m.views), SUM(COALESCE(m.shares,0)+COALESCE(m.saves,0)),\n"
    "                    MAX(CASE WHEN p.platform='instagram' THEN m.skip_rate END), "
    "MIN(COALESCE(p.published_at_utc, p.scheduled_at_utc))\n"
    "             FROM c_variants x JOIN c_videos v ON v.id=x.video_id JOIN c_posts p ON p.variant_id=x.id\n"
    "             JOIN c_metrics m ON m.post_id=p.id\n"
    "             JOIN (SELECT post_id, MAX(captured_at_utc) t FROM c_metrics GROUP BY post_id) l ON "
    "l.post_id=m.post_id AND l.t=m.captured_at_utc\n"
    "             WHERE x.hook_id IS NOT NULL GROUP BY x.id";
constexpr std::string_view kHooksQuery = "SELECT id, text, tags, archived, created_at FROM c_hooks";

// One version that carried a hook and has analytics.
struct Use {
  std::int64_t hook = 0;
  std::optional<std::int64_t> song;
  double views = 0, shares_saves = 0;
  std::optional<double> skip;
  // The earliest date among the version's measured posts, taking each post's published time and,
  // where that is NULL, its scheduled one.
  std::optional<std::int64_t> first;
};

// Strict reads: a value of another storage class spoils the row.
struct Reader {
  db::Statement& st;
  // Goes from true to false and not back, so one check after the last column covers the whole row.
  // hook_stats makes a new reader for each row, so a spoiled row doesn't affect the next.
  bool ok = true;

  std::int64_t i64(int c) {
    if (st.type(c) != SQLITE_INTEGER) return ok = false, 0;
    return st.int64(c);
  }
  std::optional<std::int64_t> opt_i64(int c) {
    if (st.is_null(c)) return std::nullopt;
    return i64(c);
  }
  // Numbers read as doubles; one that is not finite can't be ranked and spoils the row.
  std::optional<double> opt_real(int c) {
    const int t = st.type(c);
    if (t == SQLITE_NULL) return std::nullopt;
    if (t != SQLITE_INTEGER && t != SQLITE_FLOAT) return ok = false, std::nullopt;
    const double v = st.real(c);
    if (!std::isfinite(v)) return ok = false, std::nullopt;
    return v;
  }
  // NULL counts as 0 here and leaves the row usable, whereas i64 and text spoil the row on NULL.
  double real(int c) { return opt_real(c).value_or(0.0); }
  std::string text(int c) {
    if (st.type(c) != SQLITE_TEXT) return ok = false, std::string();
    return st.text(c);
  }
};

// Half away from zero: 2.5 gives 3, -2.5 gives -3.
double round_half_away(double v) { return std::trunc(v + std::copysign(0.5, v)); }

Json opt_number(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// Lower-cases by Unicode rules in the root locale, so letters beyond ASCII change too ("É" gives
// "é") and the result doesn't depend on the machine's language.
std::string lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string tags_text(const std::vector<std::string>& tags) { return dump(Json(tags)); }

// A hook's stored tags; a missing row, NULL, a value that isn't text, or text that is not a JSON
// array of strings reads as none. A database failure is an error: the merge must not go on and
// drop the tags it could not read.
Result<std::vector<std::string>> stored_tags(db::Connection& c, std::int64_t id) {
  auto st = c.prepare("SELECT tags FROM c_hooks WHERE id=?1");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(id); !b) return fail(b.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  std::vector<std::string> out;
  if (!*row || st->type(0) != SQLITE_TEXT) return out;
  auto j = parse_json(st->text(0));
  if (!j || !j->is_array()) return out;
  for (auto& t : *j) {
    if (!t.is_string()) return std::vector<std::string>{};
    out.push_back(t.get<std::string>());
  }
  return out;
}

}  // namespace

std::string hook_stats_queries() {
  std::string out;
  out += kStatsQuery;
  out += ";\n";
  out += kHooksQuery;
  out += ";\n";
  return out;
}

Result<Json> hook_stats(db::Connection& c, const std::optional<std::string>& song) {
  // 1. The filter song.
  std::optional<std::int64_t> song_id;
  if (song) {
    // A blank title means no filter. A title that matches no song leaves song_id empty as well, so
    // every hook then shows 0 song uses and a null average.
    if (std::string title = text::trim(*song); !title.empty()) {
      auto found = c.query_int("SELECT id FROM c_songs WHERE title=?1", title);
      if (!found) return fail(es(found.error()));
      song_id = *found;
    }
  }

  // 2. The used versions: a hook and more than 0 views.
  std::vector<Use> uses;
  {
    auto st = c.prepare(kStatsQuery);
    if (!st) return fail(es(st.error()));
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      Reader r{*st};
      Use u;
      u.hook = r.i64(1);
      u.song = r.opt_i64(2);
      u.views = r.real(3);
      u.shares_saves = r.real(4);
      u.skip = r.opt_real(5);
      u.first = r.opt_i64(6);
      if (r.ok && u.views > 0) uses.push_back(u);
    }
  }

  // 3. The baseline: the median version of the whole library (the upper middle one of an even
  // count), at least 1.
  double baseline = 1.0;
  if (!uses.empty()) {
    std::vector<double> views;
    views.reserve(uses.size());
    for (auto& u : uses) views.push_back(u.views);
    std::sort(views.begin(), views.end());
    // Views of 10, 20, 30 and 40 give index 2, so 30. The floor of 1 keeps the division in the
    // score from blowing up on tiny values.
    baseline = std::max(views[views.size() / 2], 1.0);
  }

  // 4. The uses of each hook, in query order.
  std::unordered_map<std::int64_t, std::vector<const Use*>> by_hook;
  // The map holds pointers into uses, so that vector must not grow or be moved from here on.
  for (auto& u : uses) by_hook[u.hook].push_back(&u);

  // 5. Each hook's figures.
  struct Ranked {
    double score;
    Json hook;
  };
  std::vector<Ranked> out;
  {
    auto st = c.prepare(kHooksQuery);
    if (!st) return fail(es(st.error()));
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      Reader r{*st};
      const std::int64_t id = r.i64(0);
      std::string text = r.text(1);
      std::string tags = r.text(2);
      const bool archived = r.i64(3) != 0;
      const std::int64_t created = r.i64(4);
      // A hook whose text or tags are NULL, or whose archived or created_at is no integer, is left
      // out of the ranking.
      if (!r.ok) continue;

      // Static, so that the reference below can bind to it without copying a list and stays valid
      // for a hook that has no uses.
      static const std::vector<const Use*> none;
      auto found = by_hook.find(id);
      const auto& mine = found == by_hook.end() ? none : found->second;

      double total = 0, best = 0, shares = 0, skip_sum = 0, song_total = 0;
      std::int64_t skips = 0, song_uses = 0;
      std::optional<std::int64_t> last_use;
      for (const Use* u : mine) {
        total += u->views;
        best = std::max(best, u->views);
        shares += u->shares_saves;
        // The mean skip rate is taken over the uses that have one; the others count neither in the
        // sum nor in the divisor.
        if (u->skip) skip_sum += *u->skip, ++skips;
        // The test of song_id comes first because two empty optionals compare equal: without it,
        // versions with no song would count as matches when there is no filter.
        if (song_id && u->song == song_id) song_total += u->views, ++song_uses;
        if (u->first && (!last_use || *u->first > *last_use)) last_use = u->first;
      }
      const auto n = static_cast<double>(mine.size());
      const double avg = mine.empty() ? 0.0 : total / n;
      std::optional<double> ss_rate, skip;
      if (total > 0) ss_rate = shares / total;
      if (skips > 0) skip = skip_sum / static_cast<double>(skips);
      double score = 0;
      if (!mine.empty()) {
        // The skip factor falls from 1.3 at a 0% skip rate through 1.0 at 30% to its floor of 0.6
        // at 70%; the share factor rises from 1.0 to its cap of 2.0 at a rate of 0.025. With a
        // mean of 3000 views, a baseline of 1000, a share rate of 0.01 and a 40% skip rate, the
        // score is 3 × 1.4 × 0.9 = 3.78. A hook without skip data gets a neutral 1.0.
        const double skip_factor = skip ? std::min(1.3, std::max(0.6, 1.3 - *skip / 100.0)) : 1.0;
        const double share_factor = ss_rate ? 1.0 + std::min(40.0 * *ss_rate, 1.0) : 1.0;
        score = round_half_away(100.0 * (avg / baseline) * share_factor * skip_factor) / 100.0;
      }

      auto parsed = parse_json(tags);
      Json h = Json::object();
      h["archived"] = archived;
      h["avg_views"] = round_half_away(avg);
      h["best_views"] = best;
      h["created_at"] = created;
      h["id"] = id;
      h["last_use"] = last_use ? Json(*last_use) : Json(nullptr);
      h["score"] = score;
      h["skip"] = opt_number(skip);
      // Null tells "not used with this song" apart from a real average.
      h["song_avg"] = song_uses ? Json(round_half_away(song_total / static_cast<double>(song_uses))) : Json(nullptr);
      h["song_uses"] = song_uses;
      h["ss_rate"] = opt_number(ss_rate);
      h["tags"] = parsed ? std::move(*parsed) : Json::array();
      h["text"] = std::move(text);
      h["uses"] = static_cast<std::int64_t>(mine.size());
      out.push_back({score, std::move(h)});
    }
  }

  // 6. Best first; equal scores keep the order of their ids.
  std::stable_sort(out.begin(), out.end(), [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
  Json list = Json::array();
  list.get_ref<Json::array_t&>().reserve(out.size());
  for (auto& r : out) list.push_back(std::move(r.hook));
  return list;
}

Result<Json> content_hooks(Library& lib, const std::optional<std::string>& song) {
  auto conn = lib.conn.lock();
  return hook_stats(*conn, song);
}

std::vector<std::string> normal_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (auto& t : tags)
    if (std::string s = lower(text::trim(t)); !s.empty()) out.push_back(std::move(s));
  return out;
}

// The two ids must differ, or the last statement would delete the row that was meant to survive;
// save_hook ensures this through the id<>?2 in its lookup. Both tag lists are read before the
// first write, so a failed read changes nothing.
Status merge_hooks(db::Connection& c, std::int64_t keep, std::int64_t gone) {
  auto kept = stored_tags(c, keep);
  if (!kept) return fail(es(kept.error()));
  auto theirs = stored_tags(c, gone);
  if (!theirs) return fail(es(theirs.error()));
  // Tags ["a","b"] and ["b","c"] become ["a","b","c"]. They are compared byte for byte, which
  // relies on normal_tags having unified their case when they were stored.
  std::vector<std::string> tags = std::move(*kept);
  for (auto& t : *theirs)
    if (std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(std::move(t));

  // The versions move first, so that the row can go and nothing is left pointing at it.
  if (auto st = c.execute("UPDATE c_variants SET hook_id=?1 WHERE hook_id=?2", keep, gone); !st)
    return fail(es(st.error()));
  if (auto st = c.execute("UPDATE c_hooks SET tags=?1, archived=0 WHERE id=?2", tags_text(tags), keep); !st)
    return fail(es(st.error()));
  if (auto st = c.execute("DELETE FROM c_hooks WHERE id=?1", gone); !st) return fail(es(st.error()));
  return {};
}

namespace {

// Without an id, the text's row is found or made, and tags, when given, replace its own and bring
// it back from the archive. With an id, the text decides: if no other hook has it, the row is
// edited in place; otherwise hook id merges into that other one. Editing hook 7 to the text of
// hook 3 therefore answers 3, and 7 is gone, so callers must go on with the id returned.
Result<std::int64_t> save_hook(db::Connection& c, std::optional<std::int64_t> id, const std::string& text,
                               const std::optional<std::string>& tags) {
  if (!id) {
    auto made = hook_id_for(c, text);
    if (!made) return fail(es(made.error()));
    if (!*made) return fail("no hook");
    const std::int64_t hook = **made;
    if (tags)
      if (auto st = c.execute("UPDATE c_hooks SET tags=?1, archived=0 WHERE id=?2", *tags, hook); !st)
        return fail(es(st.error()));
    return hook;
  }

  auto other = c.query_int("SELECT id FROM c_hooks WHERE text=?1 AND id<>?2", text, *id);
  if (!other) return fail(es(other.error()));
  if (!*other) {
    // Tags that weren't given bind as NULL, and COALESCE then keeps the stored ones.
    if (auto st = c.execute("UPDATE c_hooks SET text=?1, tags=COALESCE(?2, tags) WHERE id=?3", text, tags, *id); !st)
      return fail(es(st.error()));
    return *id;
  }
  const std::int64_t keep = **other;
  if (auto st = merge_hooks(c, keep, *id); !st) return fail(st.error());
  // This has to follow the merge, which has just written the union of both tag lists: tags given
  // with the edit replace that union.
  if (tags)
    if (auto st = c.execute("UPDATE c_hooks SET tags=?1 WHERE id=?2", *tags, keep); !st) return fail(es(st.error()));
  return keep;
}

}  // namespace

Result<std::int64_t> content_save_hook(host::App& app, Library& lib, std::optional<std::int64_t> id,
                                       const std::string& text,
                                       const std::optional<std::vector<std::string>>& tags) {
  const std::string t = text::trim(text);
  if (t.empty()) return fail("A hook needs some text.");
  std::optional<std::string> stored;
  // No list leaves the stored tags alone, while an empty list is stored as "[]" and so clears
  // them.
  if (tags) stored = tags_text(normal_tags(*tags));
  // The lambda ends the lock's scope, so nothing the event sets off runs while this call still
  // holds the library.
  Result<std::int64_t> r = [&] {
    auto conn = lib.conn.lock();
    return save_hook(*conn, id, t, stored);
  }();
  if (r) app.emit("content-changed", nullptr);
  return r;
}

Status content_archive_hook(host::App& app, Library& lib, std::int64_t id, bool archived) {
  {
    auto conn = lib.conn.lock();
    // Bound as an integer because hook_stats drops a hook whose archived column has another
    // storage class.
    if (auto st = conn->execute("UPDATE c_hooks SET archived=?1 WHERE id=?2", std::int64_t{archived ? 1 : 0}, id); !st)
      return fail(es(st.error()));
  }
  app.emit("content-changed", nullptr);
  return {};
}

Status content_set_hook(host::App& app, Library& lib, std::int64_t variant_id, const std::string& text) {
  {
    auto conn = lib.conn.lock();
    auto hook = hook_id_for(*conn, text);
    if (!hook) return fail(es(hook.error()));
    // For blank text the id is empty and binds as NULL, which clears the link. The version's
    // former hook keeps its row even when nothing uses it any more.
    if (auto st = conn->execute("UPDATE c_variants SET hook_id=?1 WHERE id=?2", *hook, variant_id); !st)
      return fail(es(st.error()));
  }
  app.emit("content-changed", nullptr);
  return {};
}

}  // namespace keldrin::content

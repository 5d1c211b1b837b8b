// The phone snapshot document: the content section, the artist's goals and stats, the game
// summary, the stages and the active songs, read in one hold of the library lock.
#include "activity/stages.h"
#include "content/captions.h"
#include "content/settings.h"
#include "core/clock.h"
#include "core/db.h"
#include "game/state.h"
#include "phone/phone.h"

namespace keldrin::phone {
namespace {

// The stored config value is optional to the snapshot: a failed query, a missing row, a value that
// is not text or text that does not parse all read as an empty object, so the caller has no error
// to handle.
Json artist_config(db::Connection& conn) {
  auto st = conn.prepare("SELECT value FROM artist_meta WHERE key=?1");
  if (!st || !st->bind(1, "config")) return Json::object();
  auto row = st->step();
  if (!row || !*row) return Json::object();
  const auto text = st->strict_text(0);
  if (!text) return Json::object();
  auto parsed = parse_json(*text);
  return parsed ? std::move(*parsed) : Json::object();
}

// The `data` of each row, parsed; a row that cannot be read or parsed is left out, not replaced.
Result<Json> artist_rows(db::Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) return fail(es(st.error()));
  Json out = Json::array();
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    const auto text = st->strict_text(0);
    if (!text) continue;
    if (auto parsed = parse_json(*text)) out.push_back(std::move(*parsed));
  }
  return out;
}

// Null when the game state cannot be evaluated or is not an object. Otherwise the four keys are
// present in the result, with null for one the state lacks, so a reader need not test for them.
Json game_summary(db::Connection& conn, const std::filesystem::path& events_path) {
  auto state = game::evaluate(conn, events_path);
  if (!state || !state->is_object()) return nullptr;
  Json out = Json::object();
  for (const char* key : {"achievements", "quests", "streak", "xp"}) {
    auto it = state->find(key);
    out[key] = it == state->end() ? Json(nullptr) : std::move(*it);
  }
  return out;
}

Json songs(db::Connection& conn) {
  // The figures come from subqueries because joining both tables would multiply rows: 3 sessions
  // and 2 open tasks would give 6 rows and count the active time twice. Without sessions the sum
  // is 0, but the latest end stays NULL. The reads below go by column position, so a column added
  // in the middle shifts them.
  auto st = conn.prepare(
      "SELECT s.id, s.name, COALESCE(s.stage, ''), s.pinned, s.favorite, s.release_date, "
      "(SELECT COALESCE(SUM(x.active_ms), 0) FROM sessions x WHERE x.song_id = s.id), "
      "(SELECT MAX(x.ended_at) FROM sessions x WHERE x.song_id = s.id), "
      "(SELECT COUNT(*) FROM tasks t WHERE t.song_id = s.id AND t.done = 0) "
      "FROM songs s WHERE s.hidden = 0 AND s.grp = '' ORDER BY s.id");
  Json out = Json::array();
  if (!st) return out;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    const auto name = st->strict_text(1), stage = st->strict_text(2);
    const auto pinned = st->strict_int64(3), fav = st->strict_int64(4);
    const auto ms = st->strict_int64(6), tasks = st->strict_int64(8);
    // These two columns may be NULL, which is a valid answer here, so their types are checked
    // rather than read strictly. A value of another type drops the whole song.
    const int release = st->type(5), last = st->type(7);
    if (!name || !stage || !pinned || !fav || !ms || !tasks ||
        (release != SQLITE_NULL && release != SQLITE_TEXT) || (last != SQLITE_NULL && last != SQLITE_INTEGER))
      continue;
    out.push_back({{"fav", *fav != 0},
                   {"last", last == SQLITE_NULL ? Json(nullptr) : Json(st->int64(7))},
                   {"ms", *ms},
                   {"name", *name},
                   {"pinned", *pinned != 0},
                   {"release", release == SQLITE_NULL ? Json(nullptr) : Json(st->text(5))},
                   {"stage", *stage},
                   {"tasks", *tasks}});
  }
  return out;
}

}  // namespace

// Metrics, versions and the two artist lists can fail the whole build; the config, game summary
// and songs fall back to empty or null values instead.
Result<Json> build(db::Connection& conn, const std::filesystem::path& events_path) {
  // Taken once, so the time windows of the content section and the snapshot's own "at" refer to
  // the same moment.
  const std::int64_t now = now_ms();
  const Json settings = content::settings(conn);
  const auto pattern = content::cta_of(settings);
  auto metrics = latest_metrics(conn);
  if (!metrics) return fail(metrics.error());
  auto vers = versions(conn);
  if (!vers) return fail(vers.error());
  Json content = content_section(*vers, *metrics, now, settings, *pattern, conn);

  Json config = artist_config(conn);
  // Newest first, so the limits here and below cut off the oldest rows.
  auto snapshots = artist_rows(conn, "SELECT data FROM artist_snapshots ORDER BY date DESC LIMIT 90");
  if (!snapshots) return fail(snapshots.error());
  auto days = artist_rows(conn, "SELECT data FROM artist_days ORDER BY date DESC LIMIT 14");
  if (!days) return fail(days.error());
  Json game = game_summary(conn, events_path);
  Json stages = progress::stages(conn);
  Json song_list = songs(conn);

  auto synced = settings.find("stats_synced_at");
  return Json{
      {"artist",
       {{"config", std::move(config)}, {"days", std::move(*days)}, {"snapshots", std::move(*snapshots)}}},
      {"at", now},
      {"content", std::move(content)},
      {"game", std::move(game)},
      {"songs", std::move(song_list)},
      {"stages", std::move(stages)},
      {"stats_synced_at", synced == settings.end() ? Json(nullptr) : *synced},
      {"tz", content::s_str(settings, "tz")},
      {"v", 1}};
}

}  // namespace keldrin::phone

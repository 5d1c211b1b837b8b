/*
 * Builds the summary that write_push sends along, one field per query on the library's tables. A
 * query that fails gives 0, an empty object or null for its own field and leaves the others alone.
 * The game part comes from a function registered through set_game_fields, and is null until there
 * is one.
 */
#include <atomic>
#include <cstdint>

#include "artist/artist.h"
#include "core/clock.h"
#include "core/local_time.h"
#include "core/rfc3339.h"

namespace keldrin::artist {
namespace {

// 7 × 24 × 3,600 × 1,000 ms: a window that slides with the current time, not a calendar week.
constexpr std::int64_t week_ms = 604'800'000;

// Atomic so that it can be set on one thread while another builds a summary.
std::atomic<GameFields> game_fields{nullptr};

// Local midnight of the month's first day; 0 when a clock change makes that midnight skipped or
// repeated, so that the month's count falls back to every finished song rather than a guess.
std::int64_t month_start(std::int64_t now) {
  const date::year_month_day ymd{local::day_of(now)};
  const local::Date first{ymd.year() / ymd.month() / date::day{1}};
  const auto at = local::to_instant(first, 0);
  return at.occurs == local::Occurs::once ? at.ms : 0;
}

// A failed query and one without a value both give 0.
std::int64_t count_or_zero(db::Connection& conn, std::string_view sql, std::int64_t arg) {
  auto n = conn.query_int(sql, arg);
  return n && *n ? **n : 0;
}

std::int64_t count_or_zero(db::Connection& conn, std::string_view sql) {
  auto n = conn.query_int(sql);
  return n && *n ? **n : 0;
}

// Maps each stage in use to its number of visible songs; a stage without songs has no entry.
Json stages(db::Connection& conn) {
  Json out = Json::object();
  auto st = conn.prepare("SELECT stage, COUNT(*) FROM songs WHERE stage<>'' AND hidden=0 GROUP BY stage");
  if (!st) return out;
  for (auto row = st->step(); row && *row; row = st->step()) {
    auto name = st->strict_text(0);
    auto n = st->strict_int64(1);
    if (name && n) out[*name] = *n;
  }
  return out;
}

// Null without a session or when a column has an unexpected type. Minutes are rounded down, so
// 179,999 ms gives 2.
Json last_session(db::Connection& conn) {
  auto st = conn.prepare(
      "SELECT COALESCE(NULLIF(song_name,''), 'Untitled'), active_ms, ended_at FROM sessions "
      "ORDER BY ended_at DESC LIMIT 1");
  if (!st) return nullptr;
  auto row = st->step();
  if (!row || !*row) return nullptr;
  auto song = st->strict_text(0);
  auto active = st->strict_int64(1);
  auto ended = st->strict_int64(2);
  if (!song || !active || !ended) return nullptr;
  return Json{{"at", rfc3339::format_utc(*ended)}, {"minutes", *active / 60000}, {"song", *song}};
}

}  // namespace

Json studio_summary(db::Connection& conn, std::int64_t now) {
  std::int64_t week_minutes = 0, week_sessions = 0;
  if (auto st = conn.prepare("SELECT COALESCE(SUM(active_ms),0), COUNT(*) FROM sessions WHERE ended_at>=?1");
      st && st->bind(1, now - week_ms)) {
    if (auto row = st->step(); row && *row) {
      auto sum = st->strict_int64(0), n = st->strict_int64(1);
      // Divided after summing, so part minutes add up: two sessions of 90,000 ms give 3 minutes,
      // where rounding each first would give 2.
      if (sum && n) week_minutes = *sum / 60000, week_sessions = *n;
    }
  }
  // Loaded once, so the pointer tested below is the one called even if it is changed meanwhile.
  const GameFields fields = game_fields.load();
  Json game = fields ? fields(conn) : Json(nullptr);
  // Copied out before game is moved into the result further down; taken after that, it would be
  // lost.
  Json studio_xp = game.is_object() && game.contains("studioXp") ? game["studioXp"] : Json(nullptr);
  Json out = Json::object();
  out["finishedThisMonth"] =
      count_or_zero(conn, "SELECT COUNT(*) FROM events WHERE type='song_finished' AND at>=?1", month_start(now));
  out["finishedTotal"] = count_or_zero(conn, "SELECT COUNT(*) FROM events WHERE type='song_finished'");
  out["game"] = std::move(game);
  out["lastSession"] = last_session(conn);
  // The join leaves out notes whose song is hidden or no longer exists.
  out["openNotes"] = count_or_zero(
      conn, "SELECT COUNT(*) FROM notes n JOIN songs s ON s.id=n.song_id WHERE n.done=0 AND s.hidden=0");
  // EXISTS counts a song once however many sets it has, where a join would count it once for each.
  out["songs"] = count_or_zero(
      conn, "SELECT COUNT(*) FROM songs WHERE hidden=0 AND EXISTS (SELECT 1 FROM sets WHERE sets.song_id=songs.id)");
  out["stages"] = stages(conn);
  out["studioXp"] = std::move(studio_xp);
  out["weekMinutes"] = week_minutes;
  out["weekSessions"] = week_sessions;
  return out;
}

Json studio_summary(db::Connection& conn) { return studio_summary(conn, now_ms()); }

// Takes effect from the next summary; a null pointer turns the game part off again.
void set_game_fields(GameFields fields) { game_fields.store(fields); }

}  // namespace keldrin::artist

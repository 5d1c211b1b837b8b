/*
 * Stores timed sessions once per id, logs each new one as a "session_ended" event with its points,
 * and spreads its minutes over the local days it covers. JSON goes through `read_session` into a
 * `SessionRec`, and `lib_record_session` and `lib_import_history` open the transaction that
 * `record` writes in. `record` inserts the row first; the habit tick and the event follow only if
 * that row was new. Row and event are tied by the event id "session:" plus the session's id, by
 * which `split_long_sessions` and `lib_link_session` find the event again.
 */
#include "sessions/record.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "activity/log.h"
#include "activity/points.h"
#include "artist/artist.h"
#include "core/local_time.h"
#include "core/text.h"

namespace keldrin::sessions {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr std::int64_t kMinuteMs = 60'000;
// Twenty minutes of active time, the least that ticks the "finishing" habit.
constexpr std::int64_t kFinishingMs = 1'200'000;
constexpr std::int64_t kLongSessionMs = 3'600'000;
// A page may send any span; no real session covers more days than this, and splitting one that
// claims to would cost a query per day for thousands of years.
constexpr std::int64_t kMaxSplitDays = 366;

// Instants whose local date the calendar holds, a day clear of its ends.
constexpr std::int64_t kMinMs =
    duration_cast<milliseconds>(date::sys_days(date::year(-32767) / 1 / 2).time_since_epoch()).count();
constexpr std::int64_t kMaxMs =
    duration_cast<milliseconds>(date::sys_days(date::year(32767) / 12 / 30).time_since_epoch()).count();

bool has_day(std::int64_t ms) { return ms >= kMinMs && ms <= kMaxMs; }

bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// The unsigned test comes first because the JSON library also counts unsigned values as integers:
// 2^63 would turn negative on the second path. A float such as 5.0 is no integer here.
std::optional<std::int64_t> integer(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// A given id settles the matter: when no song has it, the session gets no song and the name is not
// tried. Without an id, names are compared after `text::normalize`, and the first match of the
// scan wins.
Result<std::optional<std::int64_t>> resolve_song(db::Connection& conn, const SessionRec& rec) {
  if (rec.song_id) return conn.query_int("SELECT id FROM songs WHERE id=?1", *rec.song_id);
  if (blank(rec.song)) return std::optional<std::int64_t>{};
  const std::string want = text::normalize(rec.song);
  auto st = conn.prepare("SELECT id, name FROM songs");
  if (!st) return fail(st.error());
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    auto id = st->strict_int64(0);
    auto name = st->strict_text(1);
    if (id && name && text::normalize(*name) == want) return std::optional(*id);
  }
  return std::optional<std::int64_t>{};
}

}  // namespace

Result<SessionRec> read_session(const Json& v) {
  if (!v.is_object()) return fail("a session record must be an object");
  SessionRec r;
  auto text = [&](const char* key, std::string& out) {
    auto it = v.find(key);
    if (it == v.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto whole = [&](const char* key, std::int64_t& out, bool required) {
    auto it = v.find(key);
    if (it == v.end()) return !required;
    auto n = integer(*it);
    if (!n) return false;
    out = *n;
    return true;
  };
  if (!v.contains("id") || !text("id", r.id)) return fail("a session record needs a text id");
  if (!text("song", r.song) || !text("preset", r.preset) || !text("mode", r.mode))
    return fail("a session record's song, preset and mode are texts");
  if (auto it = v.find("songId"); it != v.end() && !it->is_null()) {
    auto n = integer(*it);
    if (!n) return fail("a session record's songId is an integer or null");
    r.song_id = *n;
  }
  if (auto it = v.find("completed"); it != v.end()) {
    if (!it->is_boolean()) return fail("a session record's completed is a boolean");
    r.completed = it->get<bool>();
  }
  if (!whole("startedAt", r.started_at, true) || !whole("endedAt", r.ended_at, true))
    return fail("a session record needs integer startedAt and endedAt");
  if (!whole("saves", r.saves, false)) return fail("a session record's saves is an integer");
  if (auto it = v.find("steps"); it != v.end()) {
    if (!it->is_array()) return fail("a session record's steps are an array");
    // Entries that `active_ms` passes over, such as non-objects or steps without a numeric
    // `spent`, are let through. A negative or infinite time refuses the whole record, since it
    // would distort the sum.
    for (const auto& step : *it) {
      if (!step.is_object()) continue;
      auto sp = step.find("spent");
      if (sp == step.end() || !sp->is_number()) continue;
      const double spent = sp->get<double>();
      if (!std::isfinite(spent) || spent < 0)
        return fail("a session step's spent time is a number of milliseconds, zero or more");
    }
    r.steps = *it;
  }
  return r;
}

// Steps of 600,000 and 300,000 ms with the second marked skipped give 600,000. Only a boolean true
// skips a step; another type under that key does not.
std::int64_t active_ms(const Json& steps) {
  double sum = 0;
  if (steps.is_array())
    for (const auto& s : steps) {
      if (!s.is_object()) continue;
      if (auto sk = s.find("skipped"); sk != s.end() && sk->is_boolean() && sk->get<bool>()) continue;
      if (auto sp = s.find("spent"); sp != s.end() && sp->is_number()) sum += sp->get<double>();
    }
  if (std::isnan(sum)) return 0;
  // As a double this literal is 2^63, the first value past the range, so the test must be `>=`:
  // converting a double that does not fit is undefined.
  if (sum >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (sum <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(sum);
}

// Each day first gets its rounded-down part, then the leftover minutes go one by one to the days
// with the largest remainders, so the shares add up to `minutes` exactly. For 100 minutes over
// spans of 1 h and 2 h without Live time the parts are 33 and 66, and the minute left over goes to
// the second day: 33 and 67.
std::optional<Json> split_by_day(db::Connection& conn, std::int64_t started_at, std::int64_t ended_at,
                                 std::int64_t minutes) {
  const local::Date first = local::day_of(started_at);
  const local::Date last = local::day_of(ended_at);
  if (last <= first || minutes <= 0) return std::nullopt;
  const std::int64_t ndays = (last - first).count() + 1;
  if (ndays > kMaxSplitDays) return std::nullopt;

  struct Day {
    local::Date date;
    std::int64_t live = 0;
    std::int64_t span = 0;
    std::int64_t share = 0;
    __int128 rem = 0;
  };
  std::vector<Day> days;
  days.reserve(static_cast<std::size_t>(ndays));
  bool any_live = false;
  for (local::Date d = first; d <= last; d += date::days(1)) {
    const local::Window w = local::day_bounds(d);
    const std::int64_t from = std::max(w.start, started_at);
    const std::int64_t to = std::min(w.end, ended_at);
    Day day{d};
    auto live = conn.query_int(
        "SELECT COALESCE(SUM(MIN(ended_at, ?2) - MAX(started_at, ?1)), 0) FROM live_time "
        "WHERE ended_at > ?1 AND started_at < ?2",
        from, to);
    if (live && *live && **live > 0) day.live = **live;
    std::int64_t span = 0;
    if (!__builtin_sub_overflow(to, from, &span) && span > 0) day.span = span;
    // One day with Live time switches the whole session to Live weights; days without any then get
    // no minutes.
    any_live = any_live || day.live > 0;
    days.push_back(day);
  }

  std::int64_t total = 0;
  for (const auto& d : days)
    if (__builtin_add_overflow(total, any_live ? d.live : d.span, &total)) return std::nullopt;
  if (total <= 0) return std::nullopt;

  std::int64_t left = minutes;
  for (auto& d : days) {
    // Minutes times milliseconds can pass 64 bits, so the product is taken in 128.
    const __int128 scaled = static_cast<__int128>(minutes) * (any_live ? d.live : d.span);
    d.share = static_cast<std::int64_t>(scaled / total);
    d.rem = scaled % total;
    left -= d.share;
  }
  std::vector<std::size_t> order(days.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable, so equal remainders favour the earlier day.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return days[a].rem > days[b].rem; });
  // Fewer minutes are left than there are days with a remainder, so one pass hands them all out
  // and a day of weight zero gets none.
  for (std::size_t i : order) {
    if (left <= 0) break;
    ++days[i].share;
    --left;
  }

  Json out = Json::object();
  for (const auto& d : days)
    if (d.share > 0) out[local::key(d.date)] = d.share;
  return out;
}

Result<bool> record(db::Connection& conn, const std::filesystem::path& events_jsonl, const SessionRec& rec) {
  auto song = resolve_song(conn, rec);
  if (!song) return fail(song.error());
  // Steps are the page's own count; no session was active for longer than it lasted.
  std::int64_t span = 0;
  // Timestamps far enough apart differ by more than 64 bits hold; the span then saturates, or is 0
  // when the end comes first.
  if (__builtin_sub_overflow(rec.ended_at, rec.started_at, &span))
    span = rec.ended_at > rec.started_at ? std::numeric_limits<std::int64_t>::max() : 0;
  span = std::max<std::int64_t>(span, 0);
  const std::int64_t active = std::min(active_ms(rec.steps), span);
  const std::string steps = dump(rec.steps);
  if (auto ins = conn.execute(
          "INSERT OR IGNORE INTO sessions(id, song_id, song_name, preset, mode, completed, started_at, ended_at, "
          "active_ms, saves, steps)\nVALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
          rec.id, *song, rec.song, rec.preset, rec.mode, rec.completed, rec.started_at, rec.ended_at, active,
          rec.saves, steps);
      !ins)
    return fail(ins.error());
  // Read right after the insert, before another statement replaces the count. Stopping here keeps
  // a resent session from earning points or ticking the habit twice.
  if (conn.changes() == 0) return false;

  // Part minutes are dropped: 119,999 ms active counts as 1 minute.
  const std::int64_t minutes = active / kMinuteMs;

  // The habit is for songs that existed before the day the session started; one created that same
  // day does not qualify. Both instants must lie in the calendar's range before `day_of` converts
  // them.
  if (*song && active >= kFinishingMs && has_day(rec.started_at) && has_day(rec.ended_at)) {
    auto created = conn.query_int("SELECT created_at FROM songs WHERE id=?1", **song);
    const local::Instant start_midnight = local::to_instant(local::day_of(rec.started_at), 0);
    // When midnight does not occur exactly once on that day, the bound becomes 0, and a song
    // created at 0 or later gives no tick.
    const std::int64_t midnight = start_midnight.occurs == local::Occurs::once ? start_midnight.ms : 0;
    if (created && *created && **created < midnight) {
      auto tick = artist::tick_habit(conn, local::key(local::day_of(rec.ended_at)), "finishing");
      if (!tick) return fail(tick.error());
    }
  }

  const std::string event_id = "session:" + rec.id;
  const std::int64_t points = sat_mul(minutes, game::xp_values(conn).get("minute"));
  Json data = {{"minutes", minutes},
               {"saves", rec.saves},
               {"completed", rec.completed},
               {"preset", rec.preset},
               {"mode", rec.mode}};
  if (auto split = split_by_day(conn, rec.started_at, rec.ended_at, minutes)) data["by_day"] = std::move(*split);
  if (auto logged = log_event(conn, events_jsonl, event_id, "session_ended", rec.ended_at, *song, points,
                              std::move(data));
      !logged)
    return fail(logged.error());
  return true;
}

// A known id also counts as success, since the false from `record` is not passed on. The push is
// written after the commit, and its result does not change the answer.
Status lib_record_session(Library& lib, SessionRec rec) {
  auto conn = lib.conn.lock();
  // The row, its event and its habit tick go in together: a row left without its event would
  // never get one, since a repeat finds the row and stops.
  {
    auto tx = db::Transaction::begin(*conn);
    if (!tx) return fail(tx.error());
    auto r = record(*conn, lib.events_path, rec);
    if (!r) return fail(r.error());
    if (auto c = tx->commit(); !c) return c;
  }
  (void)artist::write_push(*conn, artist::sync_dir(lib.events_path));
  return {};
}

// Of 10 entries with 2 unreadable and 3 already stored, the answer is 5. A database error, unlike
// an unreadable entry, ends the import before the commit.
Result<std::int64_t> lib_import_history(Library& lib, std::vector<Json> history) {
  auto conn = lib.conn.lock();
  auto tx = db::Transaction::begin(*conn);
  if (!tx) return fail(tx.error());
  std::int64_t added = 0;
  for (const auto& v : history) {
    auto rec = read_session(v);
    if (!rec) continue;
    auto r = record(*conn, lib.events_path, *rec);
    if (!r) return fail(r.error());
    if (*r) ++added;
  }
  if (auto c = tx->commit(); !c) return fail(c.error());
  return added;
}

// Can be run repeatedly: an event that has a split is not selected again, and one whose session
// stays in one day is looked at and left as it is.
Status split_long_sessions(db::Connection& conn) {
  struct Candidate {
    std::string id;
    std::int64_t started_at, ended_at, minutes;
  };
  // The rows are collected before any update, so that the query is not reading `events` while the
  // loop below changes it.
  std::vector<Candidate> unsplit;
  {
    auto st = conn.prepare(
        "SELECT e.id, s.started_at, s.ended_at, CAST(json_extract(e.data,'$.minutes') AS INTEGER)\n"
        "FROM events e JOIN sessions s ON e.id = 'session:' || s.id\n"
        "WHERE e.type='session_ended' AND json_extract(e.data,'$.by_day') IS NULL AND s.ended_at - s.started_at > "
        "3600000");
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      auto id = st->strict_text(0);
      auto a = st->strict_int64(1), b = st->strict_int64(2), m = st->strict_int64(3);
      if (id && a && b && m) unsplit.push_back({*id, *a, *b, *m});
    }
  }
  static_assert(kLongSessionMs == 3'600'000);
  for (const auto& c : unsplit) {
    auto split = split_by_day(conn, c.started_at, c.ended_at, c.minutes);
    if (!split) continue;
    // `json(?2)` stores the split as an object; the bare text would become a JSON string.
    if (auto r = conn.execute("UPDATE events SET data = json_set(data, '$.by_day', json(?2)) WHERE id=?1", c.id,
                              dump(*split));
        !r)
      return r;
  }
  return {};
}

void to_json(OJson& j, const SessionOut& s) {
  j = OJson{{"id", s.id},
            {"preset", s.preset},
            {"mode", s.mode},
            {"completed", s.completed},
            {"started_at", s.started_at},
            {"ended_at", s.ended_at},
            {"active_ms", s.active_ms},
            {"saves", s.saves}};
}

// The newest 200 by start, including the rows of mode 'saves' that the save-time rebuild puts in
// the same table. A row with an unreadable column is left out.
Result<std::vector<SessionOut>> lib_song_sessions(Library& lib, std::int64_t song_id) {
  auto conn = lib.conn.lock();
  auto st = conn->prepare(
      "SELECT id, preset, mode, completed, started_at, ended_at, active_ms, saves FROM sessions WHERE song_id=?1 "
      "ORDER BY started_at DESC LIMIT 200");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(song_id); !b) return fail(b.error());
  std::vector<SessionOut> out;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    auto id = st->strict_text(0), preset = st->strict_text(1), mode = st->strict_text(2);
    auto completed = st->strict_int64(3), a = st->strict_int64(4), b = st->strict_int64(5);
    auto active = st->strict_int64(6), saves = st->strict_int64(7);
    if (!id || !preset || !mode || !completed || !a || !b || !active || !saves) continue;
    out.push_back({*id, *preset, *mode, *completed != 0, *a, *b, *active, *saves});
  }
  return out;
}

// No song id unlinks the session. The row's `song_name` and the event's points stay as they were,
// and an unknown id changes nothing yet succeeds.
Status lib_link_session(Library& lib, std::string id, std::optional<std::int64_t> song_id) {
  auto conn = lib.conn.lock();
  // Both rows move together, so a session never counts for one song while its event counts for
  // another.
  auto tx = db::Transaction::begin(*conn);
  if (!tx) return fail(tx.error());
  if (auto r = conn->execute("UPDATE sessions SET song_id=?2 WHERE id=?1", id, song_id); !r) return r;
  if (auto r = conn->execute("UPDATE events SET song_id=?2 WHERE id=?1", "session:" + id, song_id); !r) return r;
  return tx->commit();
}

}  // namespace keldrin::sessions

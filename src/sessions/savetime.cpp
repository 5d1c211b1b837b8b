/*
 * Works out a day's studio time per song from the moments its sets were saved, and keeps it as one
 * session row and one "save_time" event per song and day. Save times come from logged saves, the
 * `sets` table and the copies in Backup folders; they are thinned, joined into blocks and stripped
 * of time that a timed session or the watching program covers. Measured Live time is then added. A
 * rebuild compares the result with what is stored, rewrites what differs and removes what no
 * longer holds. `hold_watch` has to run before it for the tracker's latest tick to count.
 */
#include "sessions/savetime.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "activity/log.h"
#include "activity/points.h"
#include "library/library.h"
#include "library/scan.h"
#include "library/util.h"

namespace keldrin::savetime {

namespace {

constexpr std::int64_t kMinuteMs = 60'000;

// Half-open, so a save on the stroke of midnight belongs to one day only.
bool inside(local::Window w, std::int64_t at) { return at >= w.start && at < w.end; }

// Exactly "YYYY-MM-DD HHMMSS" as a local date and time; none for another form, an impossible
// date or time, or a wall-clock time that the clock change skips.
std::optional<std::int64_t> backup_instant(const date::time_zone* zone, std::string_view t) {
  if (t.size() != 17 || t[4] != '-' || t[7] != '-' || t[10] != ' ') return std::nullopt;
  auto num = [&](size_t at, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(13, 2), s = num(15, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  date::year_month_day ymd{date::year(*y), date::month(static_cast<unsigned>(*mo)),
                           date::day(static_cast<unsigned>(*d))};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  auto i = local::to_instant(zone, local::Date(ymd), ((*h * 60LL + *mi) * 60 + *s) * 1000);
  if (i.occurs == local::Occurs::never) return std::nullopt;
  return i.ms;
}

// The set a Backup copy's name belongs to, and the time in its name: "Name [YYYY-MM-DD HHMMSS].als".
std::optional<std::pair<std::string_view, std::int64_t>> parse_backup(const date::time_zone* zone,
                                                                      std::string_view name) {
  if (!name.ends_with(".als")) return std::nullopt;
  name.remove_suffix(4);
  // The last " [" is taken, since a set's own name may hold one: a copy of "Song [v2]" has two.
  auto open = name.rfind(" [");
  // The size test leaves room for " [" and "]", so the length passed to `substr` below cannot drop
  // under zero.
  if (open == std::string_view::npos || !name.ends_with(']') || name.size() < open + 3) return std::nullopt;
  auto at = backup_instant(zone, name.substr(open + 2, name.size() - open - 3));
  if (!at) return std::nullopt;
  return std::pair{name.substr(0, open), *at};
}

// Lists `folder`/Backup and adds the save times of the copies of the folder's sets.
void add_backups(const date::time_zone* zone, const std::string& folder,
                 const std::unordered_map<std::string, std::int64_t>& sets, local::Window day,
                 std::vector<SaveTime>& out) {
  int fd = ::open((folder + "/Backup").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  // `fdopendir` takes over the descriptor when it succeeds, and `closedir` then closes it; only
  // after a failure must it be closed here.
  if (!dir) {
    ::close(fd);
    return;
  }
  while (dirent* ent = ::readdir(dir)) {
    const std::string name = library::lossy_utf8(ent->d_name);
    auto copy = parse_backup(zone, name);
    if (!copy) continue;
    auto set = sets.find(std::string(copy->first));
    if (set == sets.end()) continue;
    // The time in the name counts even when the file itself cannot be examined, and the last write
    // is a second candidate. `thinned` later drops close repeats of one song.
    if (inside(day, copy->second)) out.push_back({copy->second, set->second});
    struct stat st;
    // The raw directory name is used here, since its lossy UTF-8 form may differ from the name on
    // disk.
    if (::fstatat(fd, ent->d_name, &st, 0) != 0) continue;
    std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    if (inside(day, mtime)) out.push_back({mtime, set->second});
  }
  ::closedir(dir);
}

// Start and end of every row of an interval query bound with (from, to).
Result<std::vector<Interval>> intervals(db::Connection& conn, std::string_view sql, std::int64_t from,
                                        std::int64_t to) {
  // A read error fails the whole call: a shortened list of covered time would let the same minutes
  // be credited twice.
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(from, to); !b) return fail(b.error());
  std::vector<Interval> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto a = st->strict_int64(0), b = st->strict_int64(1);
    if (a && b) out.push_back({*a, *b});
  }
  return out;
}

}  // namespace

local::Window day_bounds(local::Date d) { return local::day_bounds(d); }

namespace {

// The tracker's open watch row, by database file: one tracker runs per process.
struct HeldWatch {
  std::string file;
  std::int64_t id = 0;
  std::int64_t last = 0;
};
std::mutex held_mutex;
HeldWatch held;

std::string db_file(const db::Connection& conn) {
  const char* f = sqlite3_db_filename(conn.raw(), "main");
  return f ? f : "";
}

// The held row's id and latest tick on this database, or id 0.
HeldWatch held_watch(const db::Connection& conn) {
  std::string file = db_file(conn);
  std::lock_guard lock(held_mutex);
  // Databases without a file share the empty name, so they never match. The default answer, id 0
  // and tick 0, leaves the watch ends in the rebuild's query as they are stored.
  return !file.empty() && held.file == file ? held : HeldWatch{};
}

}  // namespace

// Lets a rebuild see how far the open watch row really reaches, as its stored end may trail by up
// to five minutes. With a stored end of 10:00 and a tick at 10:04, those four minutes count as
// watched; otherwise a save could be credited for them.
void hold_watch(const db::Connection& conn, std::int64_t id, std::int64_t last) {
  std::string file = db_file(conn);
  std::lock_guard lock(held_mutex);
  if (held.file != file) held.file = std::move(file);
  held.id = id;
  held.last = last;
}

namespace {

// Every save time inside `range`, unsorted and not thinned: one read of the sets and one listing of
// each Backup folder serve all the days a rebuild covers.
Result<std::vector<SaveTime>> candidates(db::Connection& conn, local::Window range) {
  const local::Window day = range;
  // One save can turn up here several times: as an event, as a set's last write and as a Backup
  // copy. `thinned` removes the repeats later.
  std::vector<SaveTime> out;
  {
    auto st = conn.prepare(
        "SELECT at, song_id FROM events WHERE type='set_saved' AND song_id IS NOT NULL AND at>=?1 AND at<?2");
    if (!st) return fail(st.error());
    if (auto b = st->bind_all(day.start, day.end); !b) return fail(b.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto at = st->strict_int64(0), song = st->strict_int64(1);
      if (at && song) out.push_back({*at, *song});
    }
  }

  // Folder, then set name without ".als", then song: grouped this way, each Backup folder is
  // listed once, however many sets it belongs to.
  std::unordered_map<std::string, std::unordered_map<std::string, std::int64_t>> folders;
  {
    auto st = conn.prepare("SELECT folder, file_name, song_id, mtime, ctime FROM sets");
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto folder = st->strict_text(0), file = st->strict_text(1);
      auto song = st->strict_int64(2), mtime = st->strict_int64(3), ctime = st->strict_int64(4);
      // A set without a song is passed over before it reaches `folders`, so its Backup copies add
      // nothing either.
      if (!folder || !file || !song) continue;
      if (mtime && inside(day, *mtime)) out.push_back({*mtime, *song});
      // A birth after the last write is a copy's, not a save.
      if (ctime && (!mtime || *ctime <= *mtime) && inside(day, *ctime)) out.push_back({*ctime, *song});
      std::string_view stem = *file;
      if (stem.ends_with(".als")) stem.remove_suffix(4);
      folders[*folder].emplace(stem, *song);
    }
  }
  // One zone for every copy's name: looking it up per name was half the rebuild's time.
  const date::time_zone* zone = local::zone();
  for (const auto& [folder, sets] : folders) add_backups(zone, folder, sets, day, out);
  return out;
}

// The save times of one day, in order, with close neighbours of one song thinned out.
std::vector<SaveTime> thinned(const std::vector<SaveTime>& all, local::Window day) {
  std::vector<SaveTime> out;
  for (const auto& s : all)
    if (inside(day, s.at)) out.push_back(s);
  std::sort(out.begin(), out.end(),
            [](const SaveTime& a, const SaveTime& b) { return a.at != b.at ? a.at < b.at : a.song < b.song; });
  // Distance is measured from the last save kept, not the last one seen. With `kThinMs` as T,
  // saves of one song at 0, 0.6 T and 1.2 T keep the first and the third.
  std::vector<SaveTime> kept;
  kept.reserve(out.size());
  for (const auto& s : out) {
    // Only the neighbour kept last is compared: another song's save in between keeps both.
    if (!kept.empty() && kept.back().song == s.song && s.at - kept.back().at < kThinMs) continue;
    kept.push_back(s);
  }
  return kept;
}

Result<bool> rebuild_day_from(db::Connection& conn, const std::filesystem::path& events_jsonl, local::Date day,
                              const std::vector<SaveTime>& all);

}  // namespace

Result<std::vector<SaveTime>> save_times(db::Connection& conn, local::Window day) {
  auto all = candidates(conn, day);
  if (!all) return fail(all.error());
  return thinned(*all, day);
}

// Clips the intervals to `span`, merges those that overlap or touch, and subtracts their length,
// so time covered twice is taken off once. For a span of 0 to 100 with 10-40, 30-60 and 90-120,
// merging gives 10-60 and 90-100, and 100 - 60 = 40 is left.
std::int64_t uncovered(Interval span, const std::vector<Interval>& covered) {
  std::vector<Interval> clipped;
  for (const auto& c : covered) {
    Interval i{std::max(c.start, span.start), std::min(c.end, span.end)};
    if (i.start < i.end) clipped.push_back(i);
  }
  std::sort(clipped.begin(), clipped.end(), [](const Interval& a, const Interval& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::int64_t sum = 0;
  for (size_t i = 0; i < clipped.size();) {
    Interval m = clipped[i++];
    while (i < clipped.size() && clipped[i].start <= m.end) m.end = std::max(m.end, clipped[i++].end);
    sum += m.end - m.start;
  }
  std::int64_t left = span.end - span.start - sum;
  return left > 0 ? left : 0;
}

// Needs `saves` in time order. Each save credits the stretch back to the previous save, or a lead
// of `kLeadMs` when none lies within `kChainMs`. With a 20-minute lead and nothing covered, saves
// at 10:00 and 10:15 in one chain give 20 + 15 = 35 minutes.
Totals blocks(const std::vector<SaveTime>& saves, const std::vector<Interval>& covered) {
  Totals totals;
  const SaveTime* prev = nullptr;
  for (const auto& s : saves) {
    // The previous save may be another song's; the time between the two goes to the song saved
    // second.
    const std::int64_t from = prev && s.at - prev->at <= kChainMs ? prev->at : s.at - kLeadMs;
    SongTotal& t = totals[s.song];
    t.credited += uncovered({from, s.at}, covered);
    t.first = std::min(t.first, from);
    t.last = std::max(t.last, s.at);
    ++t.saves;
    prev = &s;
  }
  return totals;
}

Result<bool> rebuild_day(db::Connection& conn, const std::filesystem::path& events_jsonl, local::Date day) {
  auto all = candidates(conn, day_bounds(day));
  if (!all) return fail(all.error());
  return rebuild_day_from(conn, events_jsonl, day, *all);
}

namespace {

// Writes in several steps without a transaction of its own, so after a failure midway it is the
// caller's transaction that decides whether the earlier steps stay.
Result<bool> rebuild_day_from(db::Connection& conn, const std::filesystem::path& events_jsonl, local::Date day,
                              const std::vector<SaveTime>& all) {
  const local::Window w = day_bounds(day);
  const std::string key = local::key(day);

  const std::vector<SaveTime> saves_of_day = thinned(all, w);
  const auto* saves = &saves_of_day;
  // A block may open up to 20 minutes before midnight, so coverage is read from that far back.
  auto recorded = intervals(
      conn, "SELECT started_at, ended_at FROM sessions WHERE mode<>'saves' AND ended_at>?1 AND started_at<?2",
      w.start - kLeadMs, w.end);
  // The query above leaves out mode 'saves', the rows this function writes itself; otherwise a
  // day's own result would cover its save evidence at the next rebuild.
  if (!recorded) return fail(recorded.error());
  const HeldWatch open = held_watch(conn);
  // The tracker's id and tick are formatted in because `intervals` binds only the two bounds. For
  // the open row the later of the stored end and the latest tick counts.
  auto watched = intervals(conn,
                           fmt::format("SELECT started_at, CASE WHEN id={} THEN MAX(ended_at, {}) ELSE ended_at END AS e "
                                       "FROM live_watch WHERE e>?1 AND started_at<?2",
                                       open.id, open.last),
                           w.start - kLeadMs, w.end);
  if (!watched) return fail(watched.error());
  std::vector<Interval> covered = *recorded;
  covered.insert(covered.end(), watched->begin(), watched->end());

  Totals totals = blocks(*saves, covered);

  // Measured Live time replaces the save evidence while the program watched; only a recorded
  // session, which earns its own points, is taken out of it.
  {
    auto st = conn.prepare(
        "SELECT started_at, ended_at, COALESCE(song_id, 0) FROM live_time WHERE ended_at>?1 AND started_at<?2");
    if (!st) return fail(st.error());
    if (auto b = st->bind_all(w.start, w.end); !b) return fail(b.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto a = st->strict_int64(0), b = st->strict_int64(1), song = st->strict_int64(2);
      if (!a || !b || !song) continue;
      Interval clip{std::max(*a, w.start), std::min(*b, w.end)};
      // A Live row from 10:00 to 11:00 with a timed session from 10:30 to 10:45 adds 45 minutes.
      // Watched time is not subtracted here, as it would cancel the very time that was measured.
      std::int64_t part = clip.start < clip.end ? uncovered(clip, *recorded) : 0;
      if (part <= 0) continue;
      SongTotal& t = totals[*song];
      t.credited += part;
      t.first = std::min(t.first, clip.start);
      t.last = std::max(t.last, clip.end);
    }
  }

  std::map<std::int64_t, std::int64_t> earlier;
  {
    auto st = conn.prepare("SELECT COALESCE(song_id, 0), data FROM events WHERE type='save_time' AND id LIKE ?1");
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, fmt::format("savetime:{}:%", key)); !b) return fail(b.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto song = st->strict_int64(0);
      auto data = st->strict_text(1);
      if (!song || !data) continue;
      // Stays -1 when the stored data cannot be read. No new result equals that, so such an event
      // is replaced or removed.
      std::int64_t minutes = -1;
      Json j = Json::parse(*data, nullptr, false);
      if (j.is_object() && j.contains("minutes") && j["minutes"].is_number_integer())
        minutes = j["minutes"].get<std::int64_t>();
      earlier[*song] = minutes;
    }
  }

  const game::Xp xp = game::xp_values(conn);
  const std::int64_t minute = xp.get("minute"), save_pct = xp.get("save_pct");

  auto upsert = conn.prepare(
      "INSERT INTO sessions(id, song_id, song_name, preset, mode, completed, started_at, ended_at, active_ms, "
      "saves, steps) VALUES(?1, ?2, COALESCE((SELECT name FROM songs WHERE id=?2), ''), 'No timer', 'saves', 0, "
      "?3, ?4, ?5, ?6, '[]') ON CONFLICT(id) DO UPDATE SET started_at=excluded.started_at, "
      "ended_at=excluded.ended_at, active_ms=excluded.active_ms, saves=excluded.saves "
      // An unchanged row is left alone: a rebuild that finds nothing new writes nothing.
      "WHERE (started_at, ended_at, active_ms, saves) IS NOT (excluded.started_at, excluded.ended_at, "
      "excluded.active_ms, excluded.saves)");
  if (!upsert) return fail(upsert.error());

  bool changed = false;
  std::unordered_set<std::int64_t> present;
  for (const auto& [song, t] : totals) {
    // Below one minute the song is not marked present, so the loop at the end removes what an
    // earlier rebuild stored for it.
    if (t.credited < kMinuteMs) continue;
    present.insert(song);
    const std::int64_t minutes = t.credited / kMinuteMs;
    const std::optional<std::int64_t> song_id = song != 0 ? std::optional(song) : std::nullopt;
    const std::string session_id = fmt::format("saves:{}:{}", key, song);
    upsert->reset();
    // A block that opened before midnight still counts for this day; its row starts inside the day
    // so that every listing puts it under the day it counts for.
    const std::int64_t first = std::max(t.first, w.start);
    if (auto b = upsert->bind_all(session_id, song_id, first, t.last, minutes * kMinuteMs, t.saves); !b)
      return fail(b.error());
    if (auto r = upsert->run(); !r) return fail(r.error());

    auto old = earlier.find(song);
    // The session row above may still have taken new bounds or a new save count; with the same
    // minutes the event and its points stay, and the day does not count as changed.
    if (old != earlier.end() && old->second == minutes) continue;
    const std::string event_id = fmt::format("savetime:{}:{}", key, song);
    // An event id is logged only once, so the old event must be gone before the new minutes can be
    // logged under the same id.
    if (auto d = conn.execute("DELETE FROM events WHERE id=?1", event_id); !d) return fail(d.error());
    // Dividing last keeps the fraction longest: 7 minutes at 1 point and 50 percent give 350 / 100
    // = 3, while 50 / 100 taken first would give 0.
    const std::int64_t points = sat_mul(sat_mul(minutes, minute), save_pct) / 100;
    Json data = {{"day", key}, {"minutes", minutes}, {"saves", t.saves}};
    auto logged = sessions::log_event(conn, events_jsonl, event_id, "save_time", t.last, song_id, points,
                                      std::move(data));
    if (!logged) return fail(logged.error());
    changed = true;
  }
  // These songs had time on this day before and now have less than a minute, for example because a
  // timed session covers it, so both the event and the row go.
  for (const auto& [song, minutes] : earlier) {
    if (present.count(song)) continue;
    if (auto d = conn.execute("DELETE FROM events WHERE id=?1", fmt::format("savetime:{}:{}", key, song)); !d)
      return fail(d.error());
    if (auto d = conn.execute("DELETE FROM sessions WHERE id=?1", fmt::format("saves:{}:{}", key, song)); !d)
      return fail(d.error());
    changed = true;
  }
  return changed;
}

}  // namespace

Result<bool> rebuild_recent(db::Connection& conn, const std::filesystem::path& events_jsonl, local::Date today) {
  bool changed = false;
  const local::Date first = std::max(today - date::days(kRecentDays), kFirstDay);
  if (first > today) return false;
  // The rebuilds write only studio-time rows, never a save time, so one gathering serves every day.
  auto all = candidates(conn, {day_bounds(first).start, day_bounds(today).end});
  if (!all) return fail(all.error());
  for (local::Date d = first; d <= today; d += date::days(1)) {
    auto r = rebuild_day_from(conn, events_jsonl, d, *all);
    if (!r) return fail(r.error());
    changed = changed || *r;
  }
  return changed;
}

Result<bool> rebuild_recent(db::Connection& conn, const std::filesystem::path& events_jsonl) {
  return rebuild_recent(conn, events_jsonl, local::today());
}

// A failure is only printed and does not reach the caller. "game-changed" is sent only when some
// day's minutes changed, so a scan that finds nothing new sends no event from here.
void after_scan(host::App& app, Library& lib, db::Connection& conn) {
  if (auto r = rebuild_recent(conn, lib.events_path); !r)
    std::fprintf(stderr, "save time: %s\n", r.error().c_str());
  else if (*r)
    library::emit_quietly(app, "game-changed", OJson::object());
}

}  // namespace keldrin::savetime

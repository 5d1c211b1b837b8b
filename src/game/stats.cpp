/*
 * Scores the log and works out the studio statistics. score gives each event and each day record
 * its points and sorts them into totals by day and by source, which stats then presents. Database
 * reading is kept apart: read_stats_side collects song creation times, stage times and session
 * hours in one go, so that the stats overload taking a StatsSide works from memory without the
 * library's lock. stage_time can also be called alone, for refreshing just that part.
 */
#include "game/stats.h"

#include <cmath>
#include <set>

#include "activity/points.h"
#include "activity/recent.h"
#include "activity/stages.h"
#include "core/clock.h"

namespace keldrin::game {
namespace {

constexpr double kDayMs = 86'400'000.0;

// The labels are the keys of xp_by_source, so types with the same label, such as "task_done" and
// "note_cleared", have their points added together.
const char* source_of(std::string_view type) {
  if (type == "session_ended") return "Studio time";
  if (type == "save_time") return "Studio time (no timer)";
  if (type == "stage_advanced") return "Stages";
  if (type == "song_finished") return "Songs finished";
  if (type == "task_done" || type == "note_cleared") return "Notes & tasks";
  if (type == "bounce_added") return "Bounces";
  if (type == "song_revived") return "Revivals";
  if (type == "quest_completed") return "Quests";
  if (type == "achievement_unlocked") return "Achievements";
  return "Other";
}

// One decimal, halves away from zero.
double one_decimal(double v) { return std::round(v * 10.0) / 10.0; }

// The local hour of an instant, 0 when it cannot be converted.
int local_hour(std::int64_t ms) {
  // Far beyond any real session the calendar would overflow; such a row counts in slot 0.
  if (ms < -1'000'000'000'000'000 || ms > 1'000'000'000'000'000) return 0;
  try {
    auto lt = local::zone()->to_local(date::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms)));
    // floor rounds down also before 1970, so the hour stays within 0 to 23: one hour before the
    // epoch in local time belongs to the previous day and gives 23. The caller uses it as an array
    // index.
    auto day = date::floor<date::days>(lt);
    return static_cast<int>(date::floor<std::chrono::hours>(lt - day).count());
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

bool is_finish(const Ev& e) { return e.type == "song_finished" && !e.data.catchup(); }

std::int64_t event_xp(const Xp& xp, const Ev& e, std::string_view master) {
  XpData d;
  d.catchup = e.data.catchup();
  d.minutes = e.data.minutes();
  d.history = e.data.history();
  d.weekly = e.data.weekly();
  // Set only when there is a target stage; otherwise the field keeps its default.
  if (!e.data.to().empty()) d.to = e.data.to().view();
  return event_xp(xp, e.type.view(), d, master);
}

// The whole event counts at once here, whereas studio_minutes_by_day follows the split of a
// session over midnight.
std::int64_t studio_minutes(const Ev& e) {
  return e.type == "save_time" || e.type == "session_ended" ? e.data.minutes() : 0;
}

Scored score(db::Connection& conn, const std::vector<Ev>& events, const Days& days) {
  return score(xp_values(conn), master_name(conn), events, days);
}

Scored score(const Xp& xp, std::string_view master, const std::vector<Ev>& events, const Days& days) {
  Scored s;
  for (const auto& e : events) {
    const std::int64_t p = event_xp(xp, e, master);
    // Events without points leave no entry, so neither map gains a day or source that is merely
    // zero.
    if (p == 0) continue;
    s.studio_xp = sat_add(s.studio_xp, p);
    auto& src = s.xp_by_source[source_of(e.type)];
    src = sat_add(src, p);
    auto& day = s.xp_by_day[e.day];
    day = sat_add(day, p);
  }
  for (const auto& [d, rec] : days) {
    const std::int64_t p = habit_xp(rec);
    s.artist_xp = sat_add(s.artist_xp, p);
    // The total takes the habit points as they are, but only positive ones appear under a day and
    // a source.
    if (p > 0) {
      auto& src = s.xp_by_source["Artist habits"];
      src = sat_add(src, p);
      auto& day = s.xp_by_day[d];
      day = sat_add(day, p);
    }
  }
  return s;
}

// Each history row opens a stage that lasts until the same song's next row, which is why the order
// by song and time matters. If a song enters A on day 0 and B on day 3, is still in B and today is
// day 5, A gets 3 days and B gets 2.
Result<Json> stage_time(db::Connection& conn) {
  const auto stage_names = progress::stages(conn);
  Json stage_time = Json::array();
  auto hist = conn.prepare("SELECT song_id, to_stage, at FROM stage_history ORDER BY song_id, at");
  if (!hist) return fail(es(hist.error()));
  struct Row {
    std::int64_t song;
    std::string to;
    std::int64_t at;
  };
  std::vector<Row> rows;
  for (;;) {
    auto r = hist->step();
    if (!r) return fail(es(r.error()));
    if (!*r) break;
    auto song = hist->strict_int64(0);
    auto to = hist->strict_text(1);
    auto at = hist->strict_int64(2);
    // A row with a value of another type is dropped as if it were not there, so the stage before
    // it runs on to the next usable row.
    if (song && to && at) rows.push_back({*song, *to, *at});
  }
  const std::int64_t now = now_ms();
  auto current = conn.prepare("SELECT stage FROM songs WHERE id=?1");
  if (!current) return fail(es(current.error()));
  // 128 bits hold sums of differences between any 64-bit times. The set counts a song once per
  // stage however often it returns: visits of 1 and 3 days by one song average 4 days, not 2.
  std::map<std::string, std::pair<__int128, std::set<std::int64_t>>> totals;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // A row without a stage gets no time itself, but it still ends the stage before it.
    if (row.to.empty()) continue;
    std::int64_t end;
    if (i + 1 < rows.size() && rows[i + 1].song == row.song) {
      end = rows[i + 1].at;
    } else {
      // One statement serves all songs and has to be reset before it is bound again.
      current->reset();
      if (auto b = current->bind_all(row.song); !b) return fail(es(b.error()));
      auto r = current->step();
      if (!r) return fail(es(r.error()));
      // The last stage runs to now only if the song is still in it; otherwise its end is unknown
      // and it adds no time, though the song still counts in the average.
      end = *r && !current->is_null(0) && current->text(0) == row.to ? now : row.at;
    }
    auto& t = totals[row.to];
    // Widened before subtracting so that it cannot overflow, and held at 0 when the end lies
    // before the start.
    t.first += std::max<__int128>(static_cast<__int128>(end) - row.at, 0);
    t.second.insert(row.song);
  }
  // Follows the order of the stage list; a stage found only in the history is left out.
  for (const auto& name : stage_names) {
    auto it = totals.find(name);
    if (it == totals.end()) continue;
    const double songs = static_cast<double>(it->second.second.size());
    stage_time.push_back(Json{{"avg_days", one_decimal(static_cast<double>(it->second.first) / songs / kDayMs)},
                              {"songs", it->second.second.size()},
                              {"stage", name}});
  }
  return stage_time;
}

Result<StatsSide> read_stats_side(db::Connection& conn) {
  StatsSide side;
  {
    auto st = conn.prepare("SELECT id, created_at FROM songs");
    if (!st) return fail(es(st.error()));
    for (;;) {
      auto r = st->step();
      if (!r) return fail(es(r.error()));
      if (!*r) break;
      side.created[st->int64(0)] = st->int64(1);
    }
  }
  auto stage = stage_time(conn);
  if (!stage) return fail(stage.error());
  side.stage_time = std::move(*stage);
  {
    auto st = conn.prepare("SELECT started_at, active_ms FROM sessions");
    if (!st) return fail(es(st.error()));
    for (;;) {
      auto r = st->step();
      if (!r) return fail(es(r.error()));
      if (!*r) break;
      auto started = st->strict_int64(0);
      auto active = st->strict_int64(1);
      if (!started || !active) continue;
      auto& slot = side.by_hour[static_cast<std::size_t>(local_hour(*started))];
      // Each session is cut to whole minutes before it is added: 90 seconds count as 1, and two
      // such sessions give 2, not 3.
      slot = sat_add(slot, *active / 60'000);
    }
  }
  return side;
}

Result<Json> stats(db::Connection& conn, const std::vector<Ev>& events, const Scored& scored, local::Date today) {
  auto side = read_stats_side(conn);
  if (!side) return fail(side.error());
  return stats(*side, events, scored, today);
}

// Week and month begin at local midnight and are open towards the future, as only their start is
// compared.
Json stats(const StatsSide& side, const std::vector<Ev>& events, const Scored& scored, local::Date today) {
  const date::year_month_day ymd{today};
  const std::int64_t week_start = local::midnight(local::week_start(today));
  const std::int64_t month_start = local::midnight(local::Date(ymd.year() / ymd.month() / 1));

  // Pointers into `events`, which therefore must stay unchanged until the end of the function.
  std::vector<const Ev*> finishes;
  for (const auto& e : events)
    if (is_finish(e)) finishes.push_back(&e);

  Json avg = nullptr;
  {
    double sum = 0;
    std::int64_t n = 0;
    for (const Ev* f : finishes) {
      // Finishes without a song, or whose song is no longer in the table, are left out of the
      // average but still count as finished.
      if (!f->song_id) continue;
      auto it = side.created.find(*f->song_id);
      if (it == side.created.end()) continue;
      // Converted to double before subtracting, which avoids integer overflow; a finish dated
      // before the creation counts as 0 days.
      const double ms = std::max(static_cast<double>(f->at) - static_cast<double>(it->second), 0.0);
      sum += ms / kDayMs;
      ++n;
    }
    if (n > 0) avg = one_decimal(sum / static_cast<double>(n));
  }

  Json last14 = Json::array();
  // Oldest first and always 14 entries, from 13 days ago through today; days without points show
  // 0.
  for (int i = 13; i >= 0; --i) {
    const local::Date d = today - date::days(i);
    auto it = scored.xp_by_day.find(d);
    last14.push_back(Json{{"date", local::key(d)}, {"xp", it == scored.xp_by_day.end() ? 0 : it->second}});
  }

  std::int64_t week = 0, month = 0, total = 0, sessions = 0, finished_month = 0;
  for (const auto& e : events) {
    const std::int64_t m = studio_minutes(e);
    if (e.at >= week_start) week = sat_add(week, m);
    if (e.at >= month_start) month = sat_add(month, m);
    if (e.at >= 0) total = sat_add(total, m);
    // Only timer sessions count here, although "save_time" events add minutes above.
    sessions += e.type == "session_ended";
  }
  for (const Ev* f : finishes) finished_month += f->at >= month_start;

  Json by_source = Json::object();
  for (const auto& [k, v] : scored.xp_by_source) by_source[k] = v;
  return Json{{"avgDaysToFinish", avg},
              {"byHour", side.by_hour},
              {"finishedMonth", finished_month},
              {"finishedTotal", finishes.size()},
              {"monthMinutes", month},
              {"sessions", sessions},
              {"stageTime", side.stage_time},
              {"totalMinutes", total},
              {"weekMinutes", week},
              {"xpBySource", std::move(by_source)},
              {"xpLast14", std::move(last14)}};
}

}  // namespace keldrin::game

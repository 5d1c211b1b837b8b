#include "progress/campaigns.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "core/clock.h"
#include "core/local_time.h"
#include "core/text.h"
#include "host/app.h"
#include "library/library.h"
#include "progress/progress.h"
#include "progress/stages.h"
#include "sessions/activity.h"

namespace keldrin::campaigns {
namespace {

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kLastSecondOfDay = kDay - 1000;  // 23:59:59.000
constexpr std::int64_t kOverdueShown = 30 * kDay;
constexpr std::size_t kMaxBurndown = 400;

std::int64_t now() { return std::max<std::int64_t>(now_ms(), 0); }

using text::trim;

bool same_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Ten times the value rounded half away from zero, divided by ten.
double one_decimal(double v) { return std::round(v * 10.0) / 10.0; }

std::int64_t floor_day(std::int64_t ms) {
  std::int64_t q = ms / kDay;
  if (ms % kDay != 0 && ms < 0) --q;
  return q * kDay;
}

void announce(host::App& app) { app.emit("campaigns-changed", Json(nullptr)); }

struct CampSong {
  std::int64_t id = 0;
  std::int64_t added_at = 0;
  std::string name;
  std::string stage;
  std::int64_t stage_max = -1;
  std::optional<std::string> release_date;
  std::optional<std::int64_t> done_at;
};

struct Counted {
  std::string name, due, goal;
  std::int64_t created_at = 0;
  bool is_public = false, archived = false;
  std::optional<std::int64_t> completed_at;
  std::vector<CampSong> songs;
  std::int64_t target = 0;  // the effective target
  std::int64_t done = 0;
  std::int64_t due_ms = 0;
};

// The goal's position on the ladder; a goal no longer on it (a renamed stage) falls back to the
// stage before the last.
std::size_t goal_index(const std::vector<std::string>& ladder, std::string_view goal) {
  for (std::size_t i = 0; i < ladder.size(); ++i)
    if (same_ascii(ladder[i], goal)) return i;
  return ladder.size() >= 2 ? ladder.size() - 2 : 0;
}

// Each song is done from the first time its history reached the goal or beyond; a song without
// such a line (its history names stages since removed, or it was put there before history was
// kept) is done from when it joined, when its mark or its stage says so.
Status done_times(db::Connection& conn, std::int64_t campaign_id, const std::vector<std::string>& ladder,
                  std::size_t goal, std::vector<CampSong>& songs) {
  auto at_goal = [&](const std::string& stage) {
    for (std::size_t i = goal; i < ladder.size(); ++i)
      if (ladder[i] == stage) return true;
    return false;
  };
  // One pass over the history of all the campaign's songs, oldest first, instead of a query per
  // song: the campaign list reads every song of every campaign.
  auto st = conn.prepare(
      "SELECT sh.song_id, sh.to_stage, sh.at FROM stage_history sh "
      "JOIN campaign_songs cs ON cs.song_id=sh.song_id AND cs.campaign_id=?1 ORDER BY sh.at");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(campaign_id); !b) return b;
  std::unordered_map<std::int64_t, std::int64_t> first;
  while (true) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto song = st->strict_int64(0);
    auto to = st->strict_text(1);
    auto at = st->strict_int64(2);
    if (!song || !to || !at || first.contains(*song) || !at_goal(*to)) continue;
    first.emplace(*song, *at);
  }
  for (auto& s : songs) {
    if (auto it = first.find(s.id); it != first.end())
      s.done_at = it->second;
    else if (s.stage_max >= static_cast<std::int64_t>(goal) || at_goal(s.stage))
      s.done_at = s.added_at;
  }
  return {};
}

Json burndown(std::int64_t created_at, std::int64_t due_ms, std::int64_t now_at, std::int64_t target,
              const std::vector<CampSong>& songs) {
  std::vector<std::int64_t> done;
  for (const auto& s : songs)
    if (s.done_at) done.push_back(*s.done_at);
  std::sort(done.begin(), done.end());
  const std::int64_t start = floor_day(created_at);
  const std::int64_t end = std::max(due_ms, std::min(now_at, due_ms + kOverdueShown)) + kDay;
  Json points = Json::array();
  for (std::int64_t t = start; t <= end && points.size() < kMaxBurndown; t += kDay) {
    const std::int64_t next = t + kDay;
    Json left = nullptr;
    if (t <= now_at) {
      const auto before = std::lower_bound(done.begin(), done.end(), next) - done.begin();
      left = target - static_cast<std::int64_t>(before);
    }
    double ideal = 0;
    if (due_ms > start) {
      ideal = static_cast<double>(target) *
              (1.0 - static_cast<double>(next - start) / static_cast<double>(due_ms - start));
      ideal = one_decimal(std::max(ideal, 0.0));
    }
    points.push_back(Json{{"ideal", ideal}, {"left", left}, {"t", t}});
  }
  return points;
}

}  // namespace

std::optional<std::int64_t> ymd_ms(std::string_view text) {
  auto day = local::parse_key(trim(text));
  if (!day) return std::nullopt;
  auto at = local::to_instant(*day, kLastSecondOfDay);
  if (at.occurs != local::Occurs::once) return std::nullopt;
  return at.ms;
}

Status song_set_release(host::App& app, Library& lib, std::int64_t song_id, std::string date, bool pub) {
  const std::string day = trim(date);
  if (!day.empty() && !ymd_ms(day)) return fail("That date isn't valid.");
  {
    auto conn = lib.conn.lock();
    auto stored = day.empty() ? std::optional<std::string>() : std::optional<std::string>(day);
    if (auto r = conn->execute("UPDATE songs SET release_date=?1, release_public=?2 WHERE id=?3", stored, pub,
                               song_id);
        !r)
      return r;
  }
  progress::changed(app, song_id);
  return {};
}

// What the completion check needs of a campaign, and the rest of its object is built from.
static Result<Counted> tally(db::Connection& conn, std::int64_t id, std::int64_t now_at) {
  auto row = conn.prepare(
      "SELECT name, due, target, goal_stage, public, created_at, completed_at, archived FROM campaigns WHERE id=?1");
  if (!row) return fail(row.error());
  if (auto b = row->bind_all(id); !b) return fail(b.error());
  auto found = row->step();
  if (!found) return fail(found.error());
  if (!*found) return fail("Query returned no rows");
  Counted c;
  c.name = row->text(0);
  c.due = row->text(1);
  c.goal = row->text(3);
  const std::int64_t stored_target = row->int64(2);
  c.created_at = row->int64(5);
  c.is_public = row->int64(4) != 0;
  c.archived = row->int64(7) != 0;
  c.completed_at = row->opt_int64(6);
  auto& songs = c.songs;

  auto st = conn.prepare(
      "SELECT cs.song_id, cs.added_at, s.name, s.stage, s.release_date, s.stage_max FROM campaign_songs cs "
      "JOIN songs s ON s.id=cs.song_id WHERE cs.campaign_id=?1 ORDER BY s.name COLLATE NOCASE");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(id); !b) return fail(b.error());
  while (true) {
    auto r = st->step();
    if (!r) return fail(r.error());
    if (!*r) break;
    auto sid = st->strict_int64(0);
    auto added = st->strict_int64(1);
    auto sname = st->strict_text(2);
    if (!sid || !added || !sname) continue;
    CampSong s;
    s.id = *sid;
    s.added_at = *added;
    s.name = *sname;
    s.stage = st->text(3);
    if (st->type(4) == SQLITE_TEXT) s.release_date = st->text(4);
    s.stage_max = st->is_null(5) ? -1 : st->int64(5);
    songs.push_back(std::move(s));
  }

  const auto ladder = progress::stages(conn);
  if (auto r = done_times(conn, id, ladder, goal_index(ladder, c.goal), songs); !r) return fail(r.error());

  c.target = stored_target >= 1 ? stored_target : static_cast<std::int64_t>(songs.size());
  c.done = static_cast<std::int64_t>(std::count_if(songs.begin(), songs.end(), [](auto& s) {
    return s.done_at.has_value();
  }));
  c.due_ms = ymd_ms(c.due).value_or(now_at);
  return c;
}

Result<Json> campaign_json(db::Connection& conn, std::int64_t id, std::int64_t now_at) {
  auto counted = tally(conn, id, now_at);
  if (!counted) return fail(counted.error());
  const Counted& c = *counted;
  const auto& songs = c.songs;
  const std::int64_t target = c.target, done = c.done, due_ms = c.due_ms;
  Json points = burndown(c.created_at, due_ms, now_at, target, songs);
  const std::int64_t remaining = std::max<std::int64_t>(target - done, 0);
  double days_left = std::ceil(static_cast<double>(due_ms - now_at) / static_cast<double>(kDay));
  if (days_left <= 0) days_left = 0;
  Json pace = nullptr;
  if (target - done >= 1 && days_left != 0) pace = one_decimal(days_left / static_cast<double>(remaining));
  bool on_track = true;
  for (auto it = points.rbegin(); it != points.rend(); ++it) {
    if ((*it)["left"].is_null()) continue;
    on_track = (*it)["left"].get<double>() <= (*it)["ideal"].get<double>() + 0.5;
    break;
  }
  Json per_stage = Json::object();
  Json list = Json::array();
  for (const auto& s : songs) {
    auto& n = per_stage[s.stage.empty() ? "No stage" : s.stage];
    n = n.is_null() ? 1 : n.get<std::int64_t>() + 1;
    list.push_back(Json{{"done_at", s.done_at ? Json(*s.done_at) : Json(nullptr)},
                        {"id", s.id},
                        {"name", s.name},
                        {"release_date", s.release_date ? Json(*s.release_date) : Json(nullptr)},
                        {"stage", s.stage}});
  }
  return Json{{"archived", c.archived},
              {"burndown", std::move(points)},
              {"completed_at", c.completed_at ? Json(*c.completed_at) : Json(nullptr)},
              {"created_at", c.created_at},
              {"days_left", days_left},
              {"done", done},
              {"due", c.due},
              {"due_ms", due_ms},
              {"goal_stage", c.goal},
              {"id", id},
              {"name", c.name},
              {"on_track", on_track},
              {"pace_days", pace},
              {"per_stage", std::move(per_stage)},
              {"public", c.is_public},
              {"remaining", remaining},
              {"songs", std::move(list)},
              {"target", target}};
}

Result<Json> camp_list(Library& lib) {
  auto conn = lib.conn.lock();
  check_all(*conn, lib.events_path);
  const std::int64_t at = now();
  auto st = conn->prepare("SELECT id FROM campaigns ORDER BY archived, completed_at IS NOT NULL, due");
  if (!st) return fail(st.error());
  std::vector<std::int64_t> ids;
  while (true) {
    auto r = st->step();
    if (!r) return fail(r.error());
    if (!*r) break;
    ids.push_back(st->int64(0));
  }
  Json out = Json::array();
  for (auto id : ids) {
    auto c = campaign_json(*conn, id, at);
    if (!c) return fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

Result<std::int64_t> camp_save(host::App& app, Library& lib, std::optional<std::int64_t> id, std::string name,
                               std::string due, std::int64_t target, std::string goal_stage, bool pub) {
  const std::string trimmed = trim(name);
  if (trimmed.empty()) return fail("Give the campaign a name.");
  if (!ymd_ms(due)) return fail("Pick a due date.");
  target = std::max<std::int64_t>(target, 0);
  std::int64_t answer = 0;
  {
    auto conn = lib.conn.lock();
    if (id) {
      if (auto r = conn->execute("UPDATE campaigns SET name=?1, due=?2, target=?3, goal_stage=?4, public=?5 WHERE id=?6",
                                 trimmed, due, target, goal_stage, pub, *id);
          !r)
        return fail(r.error());
      answer = *id;
    } else {
      // A new campaign never takes the id of a deleted one whose milestone is in the log: that
      // milestone's id would keep the new campaign's completion from ever being logged.
      if (auto r = conn->execute(
              "INSERT INTO campaigns(id, name, due, target, goal_stage, public, created_at) VALUES("
              "1 + MAX(COALESCE((SELECT MAX(id) FROM campaigns), 0), COALESCE((SELECT MAX(CAST(substr(id, 10) AS "
              "INTEGER)) FROM events WHERE type='campaign_completed' AND id LIKE 'campaign:%'), 0)),"
              "?1,?2,?3,?4,?5,?6)",
              trimmed, due, target, goal_stage, pub, now());
          !r)
        return fail(r.error());
      answer = conn->last_insert_rowid();
    }
  }
  announce(app);
  return answer;
}

Status camp_archive(host::App& app, Library& lib, std::int64_t id, bool archived, std::optional<bool> del) {
  {
    auto conn = lib.conn.lock();
    if (del.value_or(false)) {
      if (auto r = conn->execute("DELETE FROM campaign_songs WHERE campaign_id=?1", id); !r) return r;
      if (auto r = conn->execute("DELETE FROM campaigns WHERE id=?1", id); !r) return r;
    } else {
      if (auto r = conn->execute("UPDATE campaigns SET archived=?1 WHERE id=?2", archived, id); !r) return r;
    }
  }
  announce(app);
  return {};
}

Status camp_set_songs(host::App& app, Library& lib, std::int64_t id, std::vector<std::int64_t> add,
                      std::vector<std::int64_t> remove) {
  {
    auto conn = lib.conn.lock();
    const std::int64_t at = now();
    for (auto song : add)
      if (auto r = conn->execute(
              "INSERT OR IGNORE INTO campaign_songs(campaign_id, song_id, added_at) VALUES(?1,?2,?3)", id, song, at);
          !r)
        return r;
    for (auto song : remove)
      if (auto r = conn->execute("DELETE FROM campaign_songs WHERE campaign_id=?1 AND song_id=?2", id, song); !r)
        return r;
    (void)check_complete(*conn, lib.events_path, id, at);
  }
  announce(app);
  return {};
}

Result<bool> check_complete(db::Connection& conn, const std::filesystem::path& events_jsonl, std::int64_t id,
                            std::int64_t now_at) {
  // The burndown and the rest of the object have no say in completion, so they are not built.
  auto c = tally(conn, id, now_at);
  if (!c) return fail(c.error());
  if (c->completed_at) return false;
  if (c->target < 1 || c->done < c->target) return false;
  const bool on_time = now_at <= c->due_ms;
  // The completion and its milestone are one step: a campaign once completed is never examined
  // again, so a completion without its milestone could never earn it later.
  if (auto r = conn.exec("SAVEPOINT campaign_done"); !r) return fail(r.error());
  auto undo = [&](std::string error) -> Result<bool> {
    (void)conn.exec("ROLLBACK TO campaign_done; RELEASE campaign_done");
    return fail(std::move(error));
  };
  if (auto r = conn.execute("UPDATE campaigns SET completed_at=?1 WHERE id=?2", now_at, id); !r) return undo(r.error());
  if (auto r = sessions::log_event(conn, events_jsonl, fmt::format("campaign:{}", id), "campaign_completed", now_at,
                                   std::nullopt, 0, Json{{"name", c->name}, {"on_time", on_time}});
      !r)
    return undo(r.error());
  if (auto r = conn.exec("RELEASE campaign_done"); !r) return undo(r.error());
  return true;
}

void check_all(db::Connection& conn, const std::filesystem::path& events_jsonl) {
  const std::int64_t at = now();
  auto st = conn.prepare("SELECT id FROM campaigns WHERE completed_at IS NULL AND archived=0");
  if (!st) return;
  std::vector<std::int64_t> ids;
  while (true) {
    auto r = st->step();
    if (!r || !*r) break;
    if (auto id = st->strict_int64(0)) ids.push_back(*id);
  }
  st->reset();
  for (auto id : ids) (void)check_complete(conn, events_jsonl, id, at);
}

}  // namespace keldrin::campaigns

/*
 * Turns the event log and the tables around it into the JSON game state, awarding quests and
 * achievements on the way, and builds two smaller summaries that only read. An evaluation loads
 * the log, gathers everything else into one Inputs and computes from memory: quests, then
 * achievements, then score, streak and statistics, so that the later steps see the earlier awards.
 * KeptState keeps the last answer under a set of change marks and can compute with the library's
 * lock let go, going back to a full evaluation under the lock when an award is due or something
 * moved. game_state holds one KeptState and passes new awards on.
 */
#include "game/state.h"

#include <cmath>
#include <memory>
#include <mutex>

#include "activity/levels.h"
#include "activity/points.h"
#include "activity/recent.h"
#include "artist/artist.h"
#include "core/clock.h"
#include "game/achievements.h"
#include "game/log.h"
#include "game/quests.h"
#include "game/stats.h"
#include "game/streak.h"
#include "host/app.h"
#include "library/library.h"

namespace keldrin::game {
namespace {

// The map is const and a day without an entry has to read as 0, so this uses find and inserts
// nothing.
template <class M>
std::int64_t at_or0(const M& map, local::Date d) {
  auto it = map.find(d);
  return it == map.end() ? 0 : it->second;
}

// "base" and "next" are both absolute thresholds from level_start, for this level and the one
// after; neither is a remainder still to be earned.
Json xp_object(const Scored& s, local::Date today) {
  const std::int64_t total = sat_add(s.studio_xp, s.artist_xp);
  const std::int64_t level = level_of(total);
  // The next multiple of ten strictly above the level: 7 gives 10, 10 gives 20 and 23 gives 30.
  const std::int64_t next_title_level = level - level % 10 + 10;
  return Json{{"artist", s.artist_xp},
              {"base", level_start(level)},
              {"level", level},
              {"next", level_start(level + 1)},
              {"nextTitle", title_for(next_title_level)},
              {"nextTitleLevel", next_title_level},
              {"studio", s.studio_xp},
              {"title", title_for(level)},
              {"today", at_or0(s.xp_by_day, today)},
              {"total", total}};
}

}  // namespace

// Reaching the target exactly is enough: with a target of 5, five reels and a ticked finishing
// give true, four reels do not.
bool daily_done(const Json& day, std::int64_t reels_per_day) {
  return int_or0(day, "reels") >= reels_per_day && true_of(day, "finishing");
}

namespace {

// Everything an evaluation reads besides the log.
struct Inputs {
  // Taken once, so that quests, streak and statistics of one evaluation agree on the day even if
  // midnight passes during it.
  local::Date today;
  std::int64_t now = 0;
  Days days;
  std::int64_t target = 0;
  Xp xp;
  QuestRows quests;
  AchievementSide achievements;
  StatsSide stats;
};

// The first database error ends the reading, except for the target, which falls back to a default
// inside reels_per_day. `draw` goes to read_quests alone: the awarding evaluation passes true,
// KeptState::side passes false because its result is first computed without writing.
Result<Inputs> read_inputs(db::Connection& conn, bool draw) {
  Inputs in;
  in.today = local::today();
  in.now = now_ms();
  auto days = load_days(conn);
  if (!days) return fail(days.error());
  in.days = std::move(*days);
  in.target = reels_per_day(conn);
  in.xp = xp_values(conn);
  auto quests = read_quests(conn, in.today, in.now, draw);
  if (!quests) return fail(quests.error());
  in.quests = std::move(*quests);
  auto achievements = read_achievement_side(conn);
  if (!achievements) return fail(achievements.error());
  in.achievements = std::move(*achievements);
  auto stats = read_stats_side(conn);
  if (!stats) return fail(stats.error());
  in.stats = std::move(*stats);
  return in;
}

// The state from the loaded log and what was read. With `conn` the awards are written on the way
// (the caller holds the lock); without it nothing is touched but the log in memory, and an award
// due sets `held_back` instead (the answer is then worth nothing).
Result<Json> compute(db::Connection* conn, const std::filesystem::path& events_path, LogLoader& log, const Inputs& in,
                     bool& held_back) {
  const local::Date today = in.today;
  Json newly = Json::array();
  auto quests = quest_answer(conn, events_path, in.quests, log.events(), today, in.now, in.xp, newly, held_back);
  if (!quests || held_back) return quests;
  // Again, so that the quests just completed are in it.
  if (conn)
    if (auto st = log.load(); !st) return fail(st.error());
  auto achieved = run_achievements(conn, events_path, log, in.achievements, in.days, in.target, today, in.xp, newly,
                                   held_back);
  if (!achieved || held_back) return achieved;

  // Taken after the reload and after run_achievements, which gets the loader itself, so score and
  // streak work on the log as the award steps left it.
  const auto& events = log.events();
  // The master stage comes from the achievement side already read, which keeps this step off the
  // database and usable when `conn` is null.
  const Scored scored = score(in.xp, in.achievements.master, events, in.days);

  const Json today_day = in.days.count(today) ? in.days.at(today) : Json(nullptr);
  const Streak st = streak(active_days(events, in.days, in.target), today);
  Json frozen = Json::array();
  for (auto d : st.frozen) frozen.push_back(local::key(d));
  Json streak_obj{{"best", st.best},
                  {"dailiesDone", daily_done(today_day, in.target)},
                  {"days", st.days},
                  {"freezes", st.freezes},
                  {"frozen", std::move(frozen)},
                  {"needMinutes", kActiveMinutes},
                  {"needShorts", in.target},
                  {"today", st.today},
                  {"todayMinutes", at_or0(studio_minutes_by_day(events), today)},
                  {"todayShorts", int_or0(today_day, "reels")}};

  Json stat = stats(in.stats, events, scored, today);

  Json values = Json::array();
  for (const auto& row : xp_table())
    values.push_back(
        Json{{"default", row.points}, {"key", row.key}, {"label", row.label}, {"value", in.xp.get(row.key)}});
  Json habits = Json::object();
  for (const auto& h : habit_table()) habits[std::string(h.name)] = h.points;

  return Json{{"achievements", std::move(*achieved)},
              {"habitXp", std::move(habits)},
              {"newly", std::move(newly)},
              {"quests", std::move(*quests)},
              {"stats", std::move(stat)},
              {"streak", std::move(streak_obj)},
              {"values", std::move(values)},
              {"xp", xp_object(scored, today)}};
}

}  // namespace

// The loader lives for this one call, so the log is loaded anew each time; KeptState passes its
// own to the overload below to keep it loaded.
Result<Json> evaluate(db::Connection& conn, const std::filesystem::path& events_path) {
  LogLoader log(conn);
  return evaluate(conn, events_path, log);
}

// `held_back` is not looked at here: with a connection, compute writes a due award instead of
// setting it.
Result<Json> evaluate(db::Connection& conn, const std::filesystem::path& events_path, LogLoader& log) {
  if (auto st = log.load(); !st) return fail(st.error());
  auto in = read_inputs(conn, true);
  if (!in) return fail(in.error());
  bool held_back = false;
  return compute(&conn, events_path, log, *in, held_back);
}

// One reading of the inputs together with the marks it was taken under. side() hands it out again
// only while these marks and the day in `in` all still match.
struct KeptState::Side {
  Inputs in;
  std::int64_t data_version = -1, schema_version = -1, unseen = 0;
  std::uint64_t other = 0;
};

// Both the connection and the library are kept as references and must outlive this object.
KeptState::KeptState(db::Connection& conn, const Library& lib)
    : conn_(conn), lib_(lib), log_(std::make_unique<LogLoader>(conn, lib)) {}
// Defined here because the header only declares LogLoader and Side, and their unique_ptr members
// need the complete types to delete them.
KeptState::~KeptState() = default;

// Four marks, since none covers the others: data_version moves on commits of other connections,
// the change counter on rows this connection writes, schema_version on schema changes, and the day
// at local midnight.
Result<KeptState::Marks> KeptState::marks() const {
  // Reading the data version starts no write and moves nothing; within the lock no other thread
  // of ours can write between these reads and the evaluation.
  auto version = conn_.query_int("PRAGMA data_version");
  if (!version) return fail(es(version.error()));
  auto schema = conn_.query_int("PRAGMA schema_version");
  if (!schema) return fail(es(schema.error()));
  return Marks{.data_version = version->value_or(-1),
               .schema_version = schema->value_or(-1),
               .changes = sqlite3_total_changes64(conn_.raw()),
               .day = local::today().time_since_epoch().count()};
}

Result<const KeptState::Side*> KeptState::side() {
  auto m = marks();
  if (!m) return fail(m.error());
  const std::int64_t unseen = lib_.unseen_changes(conn_);
  // Rows of every table but the log, this connection's own (another's move the data version).
  const std::uint64_t other = lib_.changes.seen - lib_.changes.events_added - lib_.changes.events_changed;
  // Log rows cancel out of `other`: with 12 changes seen, 3 events added and 1 changed it is 8,
  // and one more added event makes that 13 - 4 - 1, still 8. So new events alone do not force the
  // other tables to be read again.
  if (side_ && side_->in.today == local::today() && side_->data_version == m->data_version &&
      side_->schema_version == m->schema_version && side_->unseen == unseen && side_->other == other) {
    // The day still matches but the clock has moved on, and compute passes this instant to the
    // quest answer.
    side_->in.now = now_ms();
    return side_.get();
  }
  // Dropped before reading, so a failed read leaves nothing behind and the next call reads again.
  side_.reset();
  auto in = read_inputs(conn_, false);
  if (!in) return fail(in.error());
  side_ = std::make_unique<Side>(Side{.in = std::move(*in),
                                      .data_version = m->data_version,
                                      .schema_version = m->schema_version,
                                      .unseen = unseen,
                                      .other = other});
  return side_.get();
}

// An empty optional means that the caller has to evaluate; an error means that the marks or the
// stage time could not be read.
Result<std::optional<Json>> KeptState::unchanged() {
  auto before = marks();
  if (!before) return fail(before.error());
  if (!answer_ || *before != marks_) return std::optional<Json>();
  // Time in a current stage grows with the clock although no row changes, so the marks cannot
  // vouch for this one part. It is replaced in a copy, and the kept answer stays as it was.
  auto stage = stage_time(conn_);
  if (!stage) return fail(stage.error());
  Json out = *answer_;
  out["stats"]["stageTime"] = std::move(*stage);
  return std::optional<Json>(std::move(out));
}

Result<Json> KeptState::evaluate(const std::filesystem::path& events_path) {
  auto kept = unchanged();
  if (!kept) return fail(kept.error());
  if (*kept) return std::move(**kept);
  // Forgotten before the work starts, so a failure further down cannot leave an old answer to be
  // handed out.
  answer_.reset();
  auto state = game::evaluate(conn_, events_path, *log_);
  if (!state) return state;
  // The marks after the evaluation's own writes: an answer that awarded nothing wrote nothing, and
  // one that did is worked out again next time (its "newly" must not be handed out twice).
  auto after = marks();
  if (!after) return fail(after.error());
  if ((*state)["newly"].empty()) {
    answer_ = *state;
    marks_ = *after;
  }
  return state;
}

Result<Json> KeptState::evaluate(Mutex<db::Connection>::Guard& held, const std::filesystem::path& events_path) {
  auto kept = unchanged();
  if (!kept) return fail(kept.error());
  if (*kept) return std::move(**kept);
  answer_.reset();
  // The log and the side are brought up to date while the lock is held, because compute reads both
  // after it is let go.
  if (auto st = log_->load(); !st) return fail(st.error());
  auto in = side();
  if (!in) return fail(in.error());
  // Taken before the lock is let go: a write by another thread during the computation then shows
  // as a difference from these marks at the check below.
  auto read = marks();
  if (!read) return fail(read.error());

  // Worked out over what was read, without the lock: the log is this object's own, and nothing
  // below touches the connection.
  bool held_back = false;
  held.lock().unlock();
  if (hook_) hook_(Phase::compute);
  auto state = compute(nullptr, events_path, *log_, (*in)->in, held_back);
  // The lock has to be back before marks() uses the connection again, and the caller expects to
  // hold it on return.
  held.lock().lock();
  if (hook_) hook_(Phase::write);

  // An award to write, or anything written meanwhile: the whole evaluation again under the lock,
  // which reads only what is new and writes the awards.
  auto now = marks();
  if (!now) return fail(now.error());
  // A failed computation is tried again under the lock as well. `answer_` was reset above, so the
  // nested call cannot return early with an old answer and really evaluates.
  if (!state || held_back || *now != *read) return evaluate(events_path);
  // Reached only when no award was held back and the marks stood still, so this answer may be
  // given out again.
  answer_ = *state;
  marks_ = *now;
  return state;
}

namespace {

// The game state kept between requests, for one library.
struct LoadedState {
  std::mutex mu;  // taken before the library's lock
  const Library* lib = nullptr;
  std::unique_ptr<KeptState> kept;
};

}  // namespace

// Two locks are taken in a fixed order, `mu` and then the library's. `mu` stays held throughout,
// so no second request can use the same KeptState while evaluate has let the library's lock go.
Result<Json> game_state(host::App& app, Library& lib) {
  if (!app.state<LoadedState>()) app.manage(std::make_shared<LoadedState>());
  auto loaded = app.state<LoadedState>();
  // This first: the evaluation lets the library's lock go while it works.
  std::lock_guard held(loaded->mu);
  auto conn = lib.conn.lock();
  // A KeptState refers to one library and its connection, so a different library needs a new one;
  // the old log and answer go with it.
  if (loaded->lib != &lib || !loaded->kept) {
    loaded->kept = std::make_unique<KeptState>(*conn, lib);
    loaded->lib = &lib;
  }
  auto state = loaded->kept->evaluate(conn, lib.events_path);
  if (!state) return state;
  // evaluate returns with the lock held, so the file is written under it. The result of write_push
  // is dropped on purpose of the answer: a failure there must not lose "newly", which is handed
  // out only once.
  if (!(*state)["newly"].empty()) {
    (void)artist::write_push(*conn, artist::sync_dir(lib.events_path));
    app.emit("artist-changed", Json{{"local", true}});
  }
  return state;
}

// A log or day table that cannot be loaded counts as empty, so the result then holds low or zero
// figures instead of an error.
Json community_summary(db::Connection& conn, std::int64_t days) {
  std::vector<Ev> events = load_events(conn).value_or(std::vector<Ev>{});
  Days artist = load_days(conn).value_or(Days{});
  const Scored scored = score(conn, events, artist);
  const std::int64_t total = sat_add(scored.studio_xp, scored.artist_xp);
  const local::Date today = local::today();
  const Streak st = streak(active_days(events, artist, reels_per_day(conn)), today);
  const auto minutes = studio_minutes_by_day(events);

  std::map<local::Date, std::int64_t> finished, released, posts;
  std::int64_t finished_total = 0;
  for (const auto& e : events)
    if (is_finish(e)) ++finished[e.day], ++finished_total;
  // A released day counts as 1 however many songs it stands for, so the size of this map is a
  // number of days.
  for (const auto& [d, rec] : artist)
    if (true_of(rec, "released")) released[d] = 1;
  std::int64_t posts_total = 0;
  if (auto q = conn.prepare(
          "SELECT COALESCE(published_at_utc, scheduled_at_utc) FROM c_posts WHERE status='published' AND "
          "COALESCE(published_at_utc, scheduled_at_utc) IS NOT NULL")) {
    // An error while stepping ends the loop like the last row does, and the posts counted so far
    // stand.
    for (;;) {
      auto r = q->step();
      if (!r || !*r) break;
      if (auto ms = q->strict_int64(0)) ++posts[day_of(*ms)], ++posts_total;
    }
  }
  // The number of released days is only the fallback. The newest snapshot with a "releases" value
  // replaces it, provided its text parses and the value reads as an integer.
  std::int64_t releases = static_cast<std::int64_t>(released.size());
  if (auto text = conn.query_text("SELECT data FROM artist_snapshots WHERE json_extract(data,'$.releases') IS NOT "
                                  "NULL ORDER BY date DESC LIMIT 1");
      text && *text)
    if (auto j = parse_json(**text))
      if (auto n = int_of(*j, "releases")) releases = *n;

  // The callers ask for about a year; the bound only keeps the date arithmetic in range.
  const std::int64_t k = std::min<std::int64_t>(std::max<std::int64_t>(days, 1) - 1, 3'000'000);
  // The limits apply to the daily entries only: a day with 1500 studio minutes is listed as 1440,
  // while the total further down still adds 1500.
  auto capped = [](std::int64_t v, std::int64_t cap) { return std::min(std::max<std::int64_t>(v, 0), cap); };
  Json daily = Json::array();
  // Both ends are included: `days` of 7 gives k = 6 and runs from six days ago through today, and
  // 0 or less is raised to 1, which leaves today alone.
  for (local::Date d = today - date::days(k); d <= today; d += date::days(1)) {
    Json entry{{"day", local::key(d)},
               {"posts", capped(at_or0(posts, d), 50)},
               {"songs_finished", capped(at_or0(finished, d), 20)},
               {"songs_released", capped(at_or0(released, d), 20)},
               {"studio_minutes", capped(at_or0(minutes, d), 1440)},
               {"xp", capped(at_or0(scored.xp_by_day, d), 5000)}};
    // Days with nothing above zero are left out, so the list can have gaps and has to be read by
    // "day", not by position.
    bool any = false;
    for (const char* key : {"posts", "songs_finished", "songs_released", "studio_minutes", "xp"})
      any = any || entry[key].get<std::int64_t>() > 0;
    if (any) daily.push_back(std::move(entry));
  }

  // The latest day up to today with points or studio minutes; posts play no part. upper_bound
  // finds the first day after today and one step back is the wanted one: with days 3, 8 and 12 and
  // today 10 it finds 12 and steps back to 8. At begin() there is no such day.
  std::optional<local::Date> last;
  auto latest = [&](const auto& map) {
    auto it = map.upper_bound(today);
    if (it == map.begin()) return;
    --it;
    if (!last || it->first > *last) last = it->first;
  };
  latest(scored.xp_by_day);
  latest(minutes);
  std::int64_t minutes_total = 0;
  for (const auto& [d, m] : minutes) minutes_total = sat_add(minutes_total, m);

  const std::int64_t total_xp = std::max<std::int64_t>(total, 0);
  // The title below is taken from this limited level, while "total_xp" keeps the full sum.
  const std::int64_t level = std::min<std::int64_t>(level_of(total_xp), 1000);
  return Json{{"best_streak", st.best},
              {"daily", std::move(daily)},
              {"last_active", last ? Json(local::key(*last)) : Json(nullptr)},
              {"level", level},
              {"posts", posts_total},
              {"songs_finished", finished_total},
              {"songs_released", std::max<std::int64_t>(releases, 0)},
              {"streak", st.days},
              {"studio_minutes", std::max<std::int64_t>(minutes_total, 0)},
              {"title", title_for(level)},
              {"total_xp", total_xp}};
}

// Adds up points itself instead of calling score, as it needs no split by day or source. Failed
// loads count as empty here too.
Json phone_fields(db::Connection& conn) {
  std::vector<Ev> events = load_events(conn).value_or(std::vector<Ev>{});
  Days artist = load_days(conn).value_or(Days{});
  const Xp xp = xp_values(conn);
  const std::string master = master_name(conn);
  std::int64_t studio_xp = 0, unlocked = 0;
  for (const auto& e : events) {
    studio_xp = sat_add(studio_xp, event_xp(xp, e, master));
    unlocked += e.type == "achievement_unlocked";
  }
  const local::Date today = local::today();
  Json studio_days = Json::array();
  // Counts studio minutes alone, so a day that is active for the streak only through its reels is
  // missing from this list.
  for (const auto& [d, m] : studio_minutes_by_day(events))
    if (m >= kActiveMinutes && d >= today - date::days(400)) studio_days.push_back(local::key(d));

  Json quests = Json::array();
  for (const Period& p : periods(today)) {
    auto q = conn.prepare("SELECT data, done_at FROM quests WHERE period=?1 ORDER BY rowid");
    // A period whose query fails is skipped, and the other periods are still listed.
    if (!q || !q->bind_all(p.key)) continue;
    for (;;) {
      auto r = q->step();
      if (!r || !*r) break;
      // The column type tells the state: NULL is an open quest, an integer a completed one, and a
      // row with another type is passed over.
      const int done_type = q->type(1);
      if (done_type != SQLITE_NULL && done_type != SQLITE_INTEGER) continue;
      // Stays null when the data is absent, does not parse or has no title; the quest is still
      // listed.
      Json title = nullptr;
      if (auto text = q->opt_text(0))
        if (auto j = parse_json(*text); j && j->is_object() && j->contains("title")) title = (*j)["title"];
      quests.push_back(Json{{"done", done_type == SQLITE_INTEGER}, {"title", std::move(title)}, {"weekly", p.week}});
    }
  }

  std::int64_t habits = 0;
  for (const auto& [d, rec] : artist) habits = sat_add(habits, habit_xp(rec));
  const Streak st = streak(active_days(events, artist, reels_per_day(conn)), today);
  // "level" rests on studio and habit points together, "studioXp" on the log alone, so the level
  // cannot be derived from that field.
  return Json{{"achievements", unlocked},
              {"freezes", st.freezes},
              {"level", level_of(sat_add(studio_xp, habits))},
              {"quests", std::move(quests)},
              {"streak", st.days},
              {"streakMinutes", kActiveMinutes},
              {"studioDays", std::move(studio_days)},
              {"studioXp", studio_xp}};
}

}  // namespace keldrin::game

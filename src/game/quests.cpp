/*
 * Turns the activity log, songs and open notes into the daily and weekly quest lists. run_quests
 * takes one clock reading and passes it through read_quests, which makes sure both periods have
 * rows, and quest_answer, which recounts progress and completes what reached its goal. A missing
 * period is filled by generate, whose choices come from a Draw seeded with the period key. Rows
 * and periods are matched by position, so both steps must be given the same local date. Once
 * done_at is set a quest stays done, whatever a later recount gives.
 */
#include "game/quests.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "activity/log.h"
#include "activity/points.h"
#include "activity/stages.h"
#include "core/clock.h"

namespace keldrin::game {
namespace {

// The primary key lets a quest key occur once per period, which the INSERT OR IGNORE in
// read_quests relies on. The table keeps its implicit rowid, and that is what preserves draw
// order. A null done_at means the quest is still open.
constexpr const char* kQuests = R"sql(
CREATE TABLE IF NOT EXISTS quests (
  period TEXT NOT NULL,
  key TEXT NOT NULL,
  data TEXT NOT NULL,
  done_at INTEGER,
  PRIMARY KEY(period, key)
);
)sql";

constexpr std::int64_t kDayMs = 86'400'000;

// xorshift64 seeded with the FNV-1a hash of the period key (lowest bit set, so never zero).
class Draw {
 public:
  // Bytes are taken as unsigned char so that one above 127 is not sign-extended into the hash.
  explicit Draw(std::string_view key) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : key) {
      h ^= c;
      h *= 1099511628211ull;
    }
    x_ = h | 1;
  }
  // Each shift-and-xor is reversible, so a nonzero state can never turn into zero, where the
  // generator would stay stuck.
  std::uint64_t next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    return x_;
  }
  // `from` must not be empty, since the remainder would divide by zero. The reference points into
  // `from`, and each pick uses up one step of the sequence.
  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[next() % from.size()];
  }

 private:
  std::uint64_t x_;
};

// now − last activity without overflow.
__int128 idle(std::int64_t now, const SongLite& s) { return static_cast<__int128>(now) - s.last_activity; }

std::string hours(std::int64_t ms) {
  // Fixed one decimal, ties to even as the C library prints them.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(ms) / 3'600'000.0);
  return buf;
}

// Two empty ids compare equal, so a quest without a song id matches events that carry no song.
bool same_song(const Ev& e, std::optional<std::int64_t> song) { return e.song_id == song; }

}  // namespace

// Each end is the midnight of a later date, not the start plus a fixed number of hours, so a day
// with a clock change keeps its real length. For Wednesday the 15th the week runs from Monday the
// 13th up to, but not including, Monday the 20th.
std::array<Period, 2> periods(local::Date d) {
  const local::Date monday = local::week_start(d);
  return {Period{"d:" + local::key(d), local::midnight(d), local::midnight(d + date::days(1)), false},
          Period{"w:" + local::key(monday), local::midnight(monday), local::midnight(monday + date::days(7)), true}};
}

// `song` may be null, which stores null for both its name and id. Otherwise both are copied, so
// the pointer need only live through the call.
Json quest(std::string_view key, std::string_view kind, std::string title, std::string detail, std::int64_t goal,
           const SongLite* song) {
  return Json{{"detail", std::move(detail)},
              {"goal", goal},
              {"key", key},
              {"kind", kind},
              {"song", song ? Json(song->name) : Json(nullptr)},
              {"song_id", song ? Json(song->id) : Json(nullptr)},
              {"title", std::move(title)}};
}

// A failed query and a missing value both fall through to 0, which merely keeps the note quests
// out of the pool.
std::int64_t open_notes(db::Connection& conn) {
  auto n = conn.query_int(
      "SELECT COUNT(*) FROM notes n JOIN songs s ON s.id=n.song_id WHERE n.done=0 AND s.hidden=0");
  return n && *n ? **n : 0;
}

// One fixed quest comes first, then up to two from a shuffled pool, so a period gets at most
// three. The order of pool entries and of draw calls is part of the result: moving or adding one
// changes what a given key yields. The result also depends on the current songs and notes, so
// calling again later in the period can give other quests.
Result<std::vector<Json>> generate(db::Connection& conn, const Period& period, std::int64_t now) {
  const auto stages = progress::stages(conn);
  auto songs = load_songs(conn, stages);
  if (!songs) return fail(songs.error());
  const std::int64_t ready = static_cast<std::int64_t>(progress::milestones(stages).ready);
  const std::int64_t open = open_notes(conn);

  Draw draw(period.key);
  std::vector<Json> quests, pool;
  if (period.week) {
    quests.push_back(quest("hours", "minutes", "Spend 5 hours in the studio",
                           "Timer and save minutes this week, Monday to Sunday.", 300, nullptr));
    pool.push_back(quest("finish", "finish", "Finish a song", "Get one to Ready. Boss defeated.", 1, nullptr));
    pool.push_back(quest("stages3", "stages", "Advance 3 stages", "Across any songs.", 3, nullptr));
    pool.push_back(quest("bounces3", "bounces", "Bounce 3 new versions",
                         "Any songs. Exports to your bounce folder count.", 3, nullptr));
    // 5,184,000,000 ms is 60 days, the figure shown in the title.
    if (std::any_of(songs->begin(), songs->end(), [&](const SongLite& s) { return idle(now, s) >= 5'184'000'000; }))
      pool.push_back(quest("revive", "revive", fmt::format("Revive a song untouched {}+ days", 60),
                           "Save a new version of something you'd forgotten about.", 1, nullptr));
    if (open >= 10)
      pool.push_back(quest("notes10", "notes", "Clear 10 notes", fmt::format("{} open right now.", open), 10, nullptr));
  } else {
    quests.push_back(quest("focus", "minutes", "Put in 60 focused minutes",
                           "Any song. Timer minutes and time counted from saves both count.", 60, nullptr));
    std::vector<SongLite> a, b1, b2, c1, c2;
    for (const auto& s : *songs) {
      const __int128 i = idle(now, s);
      const bool before_ready = s.stage_index < ready;
      // Less than two hours of studio time and not yet at Ready. A song with no stage (index -1)
      // also needs activity within the last 121 days.
      if (s.studio_ms <= 7'199'999 && before_ready && (s.stage_index >= 0 || i < 10'454'400'000)) a.push_back(s);
      // 2,592,000,000 ms is 30 days. b1 is the committed part of b2, so b2 only matters when b1 is
      // empty.
      if (s.committed && i >= 2'592'000'000 && before_ready) b1.push_back(s);
      if (i >= 2'592'000'000 && before_ready) b2.push_back(s);
      if (0 < s.stage_index && before_ready) c1.push_back(s);
      // Less than 31 days idle. Stage -1 and stage 0 pass here but not in c1, which wants a song
      // already past its first stage.
      if (i < 2'678'400'000 && before_ready) c2.push_back(s);
    }
    if (!a.empty()) {
      const SongLite& s = draw.pick(a);
      // 360,000 ms is six minutes, or 0.1h; anything shorter is worded as no time at all.
      std::string time = s.studio_ms >= 360'000 ? fmt::format("{} logged so far.", hours(s.studio_ms) + "h")
                                                : std::string("No time logged on it yet.");
      pool.push_back(quest("song_session", "song_session", fmt::format("45-minute session on {}", s.name),
                           fmt::format("{} Starts a 45-minute countdown on it.", time), 45, &s));
    }
    if (open >= 1) {
      // With 7 open notes the goal is 3, with 1 it is 1. The goal is 1 only when `open` is 1, so
      // testing `open` for the plural also suits the goal.
      const std::int64_t goal = std::min<std::int64_t>(open, 3);
      pool.push_back(quest("notes", "notes", fmt::format("Clear {} open note{}", goal, open == 1 ? "" : "s"),
                           fmt::format("{} open across your songs.", open), goal, nullptr));
    }
    if (const auto& from = b1.empty() ? b2 : b1; !from.empty()) {
      const SongLite& s = draw.pick(from);
      // Whole days, rounded down: 45.5 days reads as 45. Both source lists require 30 days, so the
      // text never shows less.
      const auto days = static_cast<std::int64_t>(idle(now, s) / kDayMs);
      pool.push_back(quest("revisit", "save_song", fmt::format("Open {} and save a new version", s.name),
                           fmt::format("Untouched for {} days.", days), 1, &s));
    }
    if (const auto& from = c1.empty() ? c2 : c1; !from.empty()) {
      const SongLite& s = draw.pick(from);
      pool.push_back(quest("bounce_song", "bounce_song", fmt::format("Bounce a new version of {}", s.name),
                           "Export it, then A/B it against the last bounce in the Library.", 1, &s));
    }
    if (!songs->empty())
      pool.push_back(quest("stage", "stages", "Move a song to its next stage",
                           "Any song, any stage. Use the stage bar in the Library.", 1, nullptr));
  }
  // A Fisher-Yates shuffle working from the back: four entries take three draws, with n at 4, 3
  // and 2. The first two slots, the ones used below, are settled only by the last swap, so the
  // loop cannot stop early.
  if (pool.size() >= 2)
    for (std::size_t n = pool.size(); n >= 2; --n) std::swap(pool[n - 1], pool[draw.next() % n]);
  for (std::size_t i = 0; i < pool.size() && i < 2; ++i) quests.push_back(std::move(pool[i]));
  return quests;
}

// The binary search for `start` and the stop at `end` both need `events` ascending by `at`.
std::int64_t progress_of(const std::vector<Ev>& events, std::int64_t start, std::int64_t end, std::string_view kind,
                         std::optional<std::int64_t> song_id) {
  auto first = std::lower_bound(events.begin(), events.end(), start,
                                [](const Ev& e, std::int64_t at) { return e.at < at; });
  std::int64_t n = 0;
  // A session quest takes the longest single event, not the sum: 20 and 30 minutes on the song
  // give 30, short of a goal of 45.
  std::optional<std::int64_t> longest;
  for (auto it = first; it != events.end() && it->at < end; ++it) {
    const Ev& e = *it;
    const bool minutes = e.type == "save_time" || e.type == "session_ended";
    if (kind == "minutes") {
      // Stored minutes can be any 64-bit value, and a plain signed sum could overflow.
      if (minutes) n = sat_add(n, e.data.minutes());
    } else if (kind == "finish") {
      // Finishes and stage moves with the catch-up mark do not count, so the marks must be set on
      // the list before it gets here.
      n += e.type == "song_finished" && !e.data.catchup();
    } else if (kind == "stages") {
      n += e.type == "stage_advanced" && !e.data.catchup();
    } else if (kind == "bounces") {
      n += e.type == "bounce_added" && !e.data.history();
    } else if (kind == "revive") {
      n += e.type == "song_revived";
    } else if (kind == "notes") {
      n += e.type == "note_cleared";
    } else if (kind == "song_session") {
      if (minutes && same_song(e, song_id)) {
        const std::int64_t m = e.data.minutes();
        longest = longest ? std::max(*longest, m) : m;
      }
    } else if (kind == "save_song") {
      n += e.type == "set_saved" && same_song(e, song_id);
    } else if (kind == "bounce_song") {
      n += e.type == "bounce_added" && same_song(e, song_id) && !e.data.history();
    } else {
      // An unknown or empty kind makes no progress, and as quest_answer keeps goals at 1 or more,
      // such a quest never completes.
      return 0;
    }
  }
  return kind == "song_session" ? longest.value_or(0) : n;
}

Result<QuestRows> read_quests(db::Connection& conn, local::Date today, std::int64_t now, bool draw) {
  QuestRows out;
  for (std::size_t i = 0; const Period& p : periods(today)) {
    auto& slot = out[i++];
    auto count = conn.query_int("SELECT COUNT(*) FROM quests WHERE period=?1", p.key);
    if (!count) return fail(es(count.error()));
    // One stored row is enough for the period to count as drawn, so later changes to songs or
    // notes do not alter its quests.
    if (count->value_or(0) == 0) {
      // The slot stays empty, which is how quest_answer tells an undrawn period from one whose
      // list is empty.
      if (!draw) continue;
      auto drawn = generate(conn, p, now);
      if (!drawn) return fail(drawn.error());
      for (const Json& q : *drawn) {
        const auto k = q.value("key", Json()).is_string() ? q["key"].get<std::string>() : std::string();
        if (auto st = conn.execute("INSERT OR IGNORE INTO quests(period, key, data) VALUES(?1,?2,?3)", p.key, k,
                                   dump(q));
            !st)
          return fail(es(st.error()));
      }
    }
    auto rows = conn.prepare("SELECT key, data, done_at FROM quests WHERE period=?1 ORDER BY rowid");
    if (!rows) return fail(es(rows.error()));
    if (auto b = rows->bind_all(p.key); !b) return fail(es(b.error()));
    slot.emplace();
    for (;;) {
      auto r = rows->step();
      if (!r || !*r) break;
      auto key = rows->strict_text(0);
      auto text = rows->opt_text(1);
      // A row without a usable key or data is left out rather than failing the whole read.
      if (!key || !text) continue;
      slot->push_back(QuestRow{.key = std::move(*key), .data = std::move(*text), .done = !rows->is_null(2)});
    }
  }
  return out;
}

Result<Json> quest_answer(db::Connection* conn, const std::filesystem::path& events_path, const QuestRows& rows,
                          const std::vector<Ev>& events, local::Date today, std::int64_t now, const Xp& xp, Json& newly,
                          bool& held_back) {
  Json answer = Json::object();
  for (std::size_t i = 0; const Period& p : periods(today)) {
    const auto& slot = rows[i++];
    if (!slot) {
      held_back = true;
      return answer;
    }
    const std::int64_t points = xp.get(p.week ? "weekly_quest" : "daily_quest");
    Json list = Json::array();
    for (const QuestRow& row : *slot) {
      // Data that does not parse becomes an empty object: goal 1, empty kind, progress 0. The row
      // is still listed but cannot complete.
      Json q = parse_json(row.data).value_or(Json::object());
      if (!q.is_object()) q = Json::object();
      std::int64_t goal = int_of(q, "goal").value_or(1);
      // A goal of 0 or less would be met with no progress at all.
      if (goal < 1) goal = 1;
      const std::string kind = q.contains("kind") && q["kind"].is_string() ? q["kind"].get<std::string>() : "";
      const std::optional<std::int64_t> song = int_of(q, "song_id");
      const std::int64_t progress = progress_of(events, p.start, p.end, kind, song);
      bool done = row.done;
      if (!done && progress >= goal) {
        if (!conn) {
          held_back = true;
          return answer;
        }
        if (auto st = conn->execute("UPDATE quests SET done_at=?3 WHERE period=?1 AND key=?2", p.key, row.key, now);
            !st)
          return fail(es(st.error()));
        const std::string title = q.contains("title") && q["title"].is_string() ? q["title"].get<std::string>() : "";
        // The event id is built from the period and quest keys alone, so it is the same on every
        // attempt to complete this quest.
        auto logged = sessions::log_event(*conn, events_path, fmt::format("quest:{}:{}", p.key, row.key),
                                          "quest_completed", now, song, points,
                                          Json{{"key", row.key}, {"period", p.week ? "week" : "day"}, {"title", title}});
        if (!logged) return fail(es(logged.error()));
        // The quest is announced only when log_event reports true; it is marked done either way.
        if (*logged) newly.push_back(Json{{"kind", "quest"}, {"title", title}, {"xp", points}});
        done = true;
      }
      // Capped at the goal, so 75 minutes towards 60 shows as 60.
      q["progress"] = std::min(progress, goal);
      q["done"] = done;
      q["xp"] = points;
      list.push_back(std::move(q));
    }
    answer[p.week ? "weekly" : "daily"] = std::move(list);
  }
  return answer;
}

// Drawing is on and a connection is passed, so neither case that sets `held_back` can arise and
// the flag is not checked. Completions logged here are not added to `events`; the caller's list
// stays as it was loaded.
Result<Json> run_quests(db::Connection& conn, const std::filesystem::path& events_path,
                        const std::vector<Ev>& events, local::Date today, Json& newly) {
  const std::int64_t now = now_ms();
  const Xp xp = xp_values(conn);
  auto rows = read_quests(conn, today, now, true);
  if (!rows) return fail(rows.error());
  bool held_back = false;
  return quest_answer(&conn, events_path, *rows, events, today, now, xp, newly, held_back);
}

// IF NOT EXISTS makes this harmless to repeat on a database that already has the table.
Status migrate(db::Connection& c) { return c.exec(kQuests); }

}  // namespace keldrin::game

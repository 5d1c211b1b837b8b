/*
 * Judges the achievements from the event log, the day records and a few library values, and logs
 * an event for each one newly reached. gather folds all the input into one Facts, judge answers
 * for one key from it, and run_achievements joins both with the table and the unlocks already
 * logged. The caller reads the AchievementSide first and passes it in. The log is the only record
 * of an unlock, so it is reloaded after a pass that adds one.
 */
#include "game/achievements.h"

#include <map>
#include <set>

#include "activity/levels.h"
#include "activity/log.h"
#include "activity/recent.h"
#include "core/clock.h"
#include "game/quests.h"
#include "game/stats.h"
#include "game/streak.h"

namespace keldrin::game {
namespace {

struct Facts {
  std::int64_t sessions = 0, total_minutes = 0, longest_session = 0;
  std::vector<std::pair<local::Date, std::optional<std::int64_t>>> finishes;  // local date, song
  std::map<std::int64_t, local::Date> created;
  std::int64_t campaigns_on_time = 0, pbs = 0, longest_revival = 0, notes_cleared = 0, open_notes = 0;
  std::int64_t best_streak = 0, quests = 0, new_bounces = 0, shorts_days = 0, level = 1;
  bool released = false;
};

// Folds only the ASCII letters of text, so lower has to be in lower case already: "Released"
// matches "released". The size check keeps the index within both.
bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

Facts gather(const AchievementSide& side, const std::vector<Ev>& events, const Days& days, std::int64_t target,
             local::Date today, const Xp& xp) {
  Facts f;
  bool have_session = false;
  for (const auto& e : events) {
    const std::string_view t = e.type;
    if (t == "session_ended") {
      ++f.sessions;
      const std::int64_t m = e.data.minutes();
      // The first session sets the value even if it is below the default 0; after that the larger
      // one stays.
      f.longest_session = have_session ? std::max(f.longest_session, m) : m;
      have_session = true;
      f.total_minutes = sat_add(f.total_minutes, m);
    } else if (t == "save_time") {
      f.total_minutes = sat_add(f.total_minutes, e.data.minutes());
    } else if (is_finish(e)) {
      f.finishes.emplace_back(e.day, e.song_id);
    } else if (t == "campaign_completed") {
      f.campaigns_on_time += e.data.on_time();
    } else if (t == "speedrun_pb") {
      ++f.pbs;
    } else if (t == "song_revived") {
      f.longest_revival = std::max(f.longest_revival, e.data.days());
    } else if (t == "note_cleared") {
      ++f.notes_cleared;
    } else if (t == "quest_completed") {
      ++f.quests;
    } else if (t == "bounce_added") {
      f.new_bounces += !e.data.history();
    } else if (t == "stage_advanced" && !e.data.catchup() && equals_lower(e.data.to().view(), "released")) {
      f.released = true;
    }
  }
  f.created = side.created;
  f.open_notes = side.open_notes;
  f.best_streak = streak(active_days(events, days, target), today).best;
  for (const auto& [d, rec] : days) {
    // A record adds at most one day however far it passes the target: with a target of 3, records
    // of 3 and 7 reels make 2 days.
    f.shorts_days += int_or0(rec, "reels") >= target;
    // A day record can mark a release as well as a stage event can, and one found earlier is kept.
    f.released = f.released || true_of(rec, "released");
  }
  const Scored s = score(xp, side.master, events, days);
  f.level = level_of(sat_add(s.studio_xp, s.artist_xp));
  return f;
}

// holds alone decides the unlock, while progress is only reported beside the goal. The limits in
// judge therefore have to agree with the goals in the achievements table.
struct Judged {
  std::int64_t progress;
  bool holds;
};

Judged judge(std::string_view key, const Facts& f) {
  auto flag = [](bool b) { return Judged{b ? 1 : 0, b}; };
  // Progress stops at the goal: against 10, a value of 7 gives 7 and does not hold, and 12 gives
  // 10 and holds.
  auto upto = [](std::int64_t v, std::int64_t goal) { return Judged{std::min(v, goal), v >= goal}; };
  // The minutes may also come from save_time events, so a session of 0 minutes and one saved
  // minute are enough together.
  if (key == "first_session") return flag(f.sessions >= 1 && f.total_minutes >= 1);
  if (key == "first_finish") return flag(!f.finishes.empty());
  if (key == "finisher") {
    // Keyed by year and month, so that finishes in May of two different years are not added up.
    // The best month counts, not the latest.
    std::map<std::pair<int, unsigned>, std::int64_t> months;
    std::int64_t best = 0;
    for (const auto& [d, song] : f.finishes) {
      date::year_month_day ymd{d};
      best = std::max(best, ++months[{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month())}]);
    }
    return upto(best, 5);
  }
  if (key == "speedrunner") {
    bool any = false;
    // Compares local dates, not elapsed time: a song created at 23:00 and finished at 01:00 does
    // not count. A finish without a song, or whose song is not in created, cannot qualify.
    for (const auto& [d, song] : f.finishes)
      if (song)
        if (auto it = f.created.find(*song); it != f.created.end() && it->second == d) any = true;
    return flag(any);
  }
  if (key == "necromancer") return upto(f.longest_revival, 90);
  // The count of cleared notes keeps a library that never had a note from earning this; with 4
  // cleared the progress is still 0.
  if (key == "inbox_zero") return flag(f.open_notes == 0 && f.notes_cleared >= 5);
  if (key == "marathon") return upto(f.longest_session, 180);
  if (key == "on_a_roll") return upto(f.best_streak, 7);
  if (key == "unbreakable") return upto(f.best_streak, 30);
  // Progress is in whole hours but the test is in minutes, and both turn at the same point: 5999
  // minutes give 99 and do not hold, 6000 give 100 and hold.
  if (key == "centurion") return Judged{std::min<std::int64_t>(f.total_minutes / 60, 100), f.total_minutes >= 6000};
  if (key == "quest_hunter") return upto(f.quests, 10);
  if (key == "content_machine") return upto(f.shorts_days, 30);
  if (key == "out_there") return flag(f.released);
  if (key == "double_digits") return upto(f.level, 10);
  if (key == "bounce_house") return upto(f.new_bounces, 25);
  if (key == "campaign_victor") return upto(f.campaigns_on_time, 1);
  if (key == "personal_best") return upto(f.pbs, 1);
  // A table row whose key has no branch above ends here and can never unlock.
  return {0, false};
}

}  // namespace

// The table order is the order of the answered list and of the unlocks within a pass. Each key is
// also part of a stored event id, so after renaming one its earlier unlock is no longer found.
const std::array<Achievement, 17>& achievements() {
  static constexpr std::array<Achievement, 17> table = {{
      {"first_session", "\u23F1", "Doors Open", "Log your first timed session", 1},
      {"first_finish", "\U0001F409", "Boss Defeated", "Finish your first song", 1},
      {"finisher", "\U0001F3C1", "Finisher", "Finish 5 songs in one month", 5},
      {"speedrunner", "\u26A1", "Speedrunner", "Finish a song the same day you started it", 1},
      {"necromancer", "\U0001F331", "Second Wind", "Revive a song untouched for 90+ days", 90},
      {"inbox_zero", "\U0001F4ED", "Inbox Zero", "Clear every open note (after clearing at least 5)", 1},
      {"marathon", "\U0001F3C3", "Marathon", "One session of 3 hours or more", 180},
      {"on_a_roll", "\U0001F525", "On a Roll", "Reach a 7-day streak", 7},
      {"unbreakable", "\U0001F6E1", "Unbreakable", "Reach a 30-day streak", 30},
      {"centurion", "\U0001F4AF", "Centurion", "100 hours in the studio", 100},
      {"quest_hunter", "\U0001F5FA", "Quest Hunter", "Complete 10 quests", 10},
      {"content_machine", "\U0001F4F1", "Content Machine", "Hit your shorts goal on 30 days", 30},
      {"out_there", "\U0001F680", "Out in the World", "Release a song", 1},
      {"double_digits", "\U0001F51F", "Double Digits", "Reach level 10", 10},
      {"bounce_house", "\U0001F3A7", "Bounce House", "Export 25 new bounces", 25},
      {"campaign_victor", "\U0001F3C6", "Campaign Victor", "Complete a campaign on time", 1},
      {"personal_best", "\u23F1", "New PB", "Set a speedrun personal best", 1},
  }};
  return table;
}

Result<AchievementSide> read_achievement_side(db::Connection& conn) {
  AchievementSide side;
  auto songs = conn.prepare("SELECT id, created_at FROM songs");
  if (!songs) return fail(es(songs.error()));
  for (;;) {
    auto r = songs->step();
    if (!r || !*r) break;
    auto id = songs->strict_int64(0);
    auto created = songs->strict_int64(1);
    // Stored as a local date so that it can be compared with the day of a finish event. A row with
    // an unreadable id or time is left out.
    if (id && created) side.created[*id] = day_of(*created);
  }
  side.open_notes = open_notes(conn);
  side.master = master_name(conn);
  return side;
}

Result<Json> run_achievements(db::Connection* conn, const std::filesystem::path& events_path, LogLoader& log,
                              const AchievementSide& side, const Days& days, std::int64_t target, local::Date today,
                              const Xp& xp, Json& newly, bool& held_back) {
  Json list;
  // An unlock adds an event with points to the log, so the facts are gathered once more from the
  // reloaded log. Two passes are the limit, even if the second unlocks something too.
  for (int pass = 0; pass < 2; ++pass) {
    // Taken anew in each pass, because the reload at the end of a pass can replace or move the
    // list.
    const auto& events = log.events();
    std::map<std::string, std::int64_t> unlocked;
    for (const auto& e : events)
      if (e.type == "achievement_unlocked" && e.id.starts_with("ach:")) unlocked[e.id.substr(4)] = e.at;
    const std::int64_t now = now_ms();
    const Facts facts = gather(side, events, days, target, today, xp);
    list = Json::array();
    bool any = false;
    for (const auto& a : achievements()) {
      const Judged j = judge(a.key, facts);
      Json at = nullptr;
      // A logged unlock stands even when the facts no longer hold: new open notes bring the
      // progress of inbox_zero back to 0, but its unlock time stays.
      if (auto it = unlocked.find(std::string(a.key)); it != unlocked.end()) {
        at = it->second;
      } else if (j.holds) {
        // Stops before the first write, with the list only partly filled, so the caller has to run
        // this again with a connection.
        if (!conn) {
          held_back = true;
          return list;
        }
        const std::int64_t points = xp.get("achievement");
        auto logged = sessions::log_event(*conn, events_path, "ach:" + std::string(a.key), "achievement_unlocked", now,
                                          std::nullopt, points, Json{{"name", a.name}});
        if (!logged) return fail(es(logged.error()));
        // Only an event that log_event reports as added is announced and calls for a reload.
        if (*logged) {
          newly.push_back(Json{{"icon", a.icon}, {"kind", "achievement"}, {"title", a.name}, {"xp", points}});
          any = true;
        }
        at = now;
      }
      list.push_back(Json{{"desc", a.desc},
                          {"goal", a.goal},
                          {"icon", a.icon},
                          {"key", a.key},
                          {"name", a.name},
                          {"progress", j.progress},
                          {"unlocked_at", at}});
    }
    // With nothing added the log is unchanged, and another pass would have no new events to judge.
    if (!any) break;
    if (auto st = log.load(); !st) return fail(st.error());
  }
  return list;
}

}  // namespace keldrin::game

// The stats sync: the producer's standing, daily history and milestones published to the member's
// profile, each milestone announced once; and the background thread that runs it.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <tuple>
#include <mutex>
#include <thread>

#include "community/community.h"
#include "core/json_member.h"
#include "core/local_time.h"
#include "core/loop.h"
#include "core/saturate.h"
#include "game/state.h"

namespace keldrin::community {
namespace {

// Must stay in ascending order: the loops over it keep the last step that fits and take it for the
// largest.
constexpr std::array<std::int64_t, 9> kMilestones = {7, 14, 30, 50, 75, 100, 150, 200, 365};
// Whole runs go one at a time: the background thread, "Sync now" and a profile save may start
// together, and two runs computing from the same stored record would announce the same milestone
// twice. Taken before the `Library` lock and the session cache, never while either is held.
std::mutex RUN;

Loop& loop() {
  static Loop* l = new Loop;  // the thread may outlive static destruction
  return *l;
}

// The fallback covers a missing key, a value that doesn't read as a 64-bit integer, and an `obj`
// that is not an object, such as the null used when nothing has been posted yet.
std::int64_t int_or(const Json& obj, const char* key, std::int64_t fallback) {
  return obj.is_object() ? int64_member(obj, key).value_or(fallback) : fallback;
}

// The largest milestone at most `streak`; 0 below the first.
std::int64_t reached(std::int64_t streak) {
  // A streak of 60 passes 7, 14, 30 and 50 and stops matching at 75, so the result is 50.
  std::int64_t m = 0;
  for (auto step : kMilestones)
    if (streak >= step) m = step;
  return m;
}

// Subtracts in 128 bits because the difference of two 64-bit numbers can overflow, and caps the
// result at the largest 64-bit value. A fall gives a negative number, which `announce` ignores.
std::int64_t rise(std::int64_t now, std::int64_t before) {
  const __int128 d = static_cast<__int128>(now) - before;
  return d > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                      : static_cast<std::int64_t>(d);
}

Json event(std::string_view kind, Json data, const std::string& user_id) {
  return Json{{"data", std::move(data)}, {"kind", kind}, {"user_id", user_id}};
}

}  // namespace

// Replaces hidden figures with 0 and hidden socials with an empty object, so that publishing
// overwrites what was stored before. Only keys already present are changed, which lets the same
// function serve the profile record and the single days. A flag counts only when it is the boolean
// true.
void apply_hide(Json& record, const Json& hide) {
  if (!record.is_object() || !hide.is_object()) return;
  auto on = [&](const char* flag) {
    auto it = hide.find(flag);
    return it != hide.end() && it->is_boolean() && it->get<bool>();
  };
  auto blank = [&](std::initializer_list<const char*> keys) {
    for (const char* k : keys)
      if (record.contains(k)) record[k] = 0;
  };
  if (on("hours")) blank({"studio_minutes"});
  if (on("songs")) blank({"songs_finished", "songs_released"});
  if (on("posts")) blank({"posts"});
  if (on("socials") && record.contains("socials")) record["socials"] = Json::object();
}

// Collects the newest known number for each network from the last 7 days of snapshots. Rows come
// newest first and the first number found is kept, so older rows only fill gaps: if today's has
// only Instagram and yesterday's has Instagram and TikTok, Instagram comes from today and TikTok
// from yesterday. A failed query gives an empty object.
Json live_socials(db::Connection& c) {
  static constexpr std::array<std::pair<const char*, const char*>, 5> kPairs = {{{"instagram", "instagram"},
                                                                                 {"facebook", "facebook"},
                                                                                 {"tiktok", "tiktok"},
                                                                                 {"youtube", "youtube"},
                                                                                 {"youtubeViews28", "youtube_views_28d"}}};
  Json out = Json::object();
  auto q = c.prepare("SELECT data FROM artist_snapshots WHERE date >= ?1 ORDER BY date DESC");
  if (!q || !q->bind(1, local::key(local::today() - date::days(7)))) return out;
  for (;;) {
    auto more = q->step();
    // An error while reading ends the loop like the last row does, keeping what was collected so
    // far.
    if (!more || !*more) break;
    auto text = q->strict_text(0);
    if (!text) continue;
    auto data = parse_json(*text);
    if (!data || !data->is_object()) continue;
    for (auto [from, to] : kPairs) {
      if (out.contains(to)) continue;
      auto it = data->find(from);
      if (it == data->end() || !it->is_number()) continue;
      // Unsigned values are tested first because the JSON library counts them as integers too;
      // those above the signed range are capped at its maximum.
      if (it->is_number_unsigned())
        out[to] = static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
      else if (it->is_number_integer())
        out[to] = it->get<std::int64_t>();
      else
        out[to] = sat_round(it->get<double>());
    }
  }
  return out;
}

// Compares the record of the last run with the new summary and answers both the events due and the
// record to store next. It sends and stores nothing itself, so the caller decides when the new
// record takes effect.
Announcements announce(const Json& posted, const Json& summary, const std::string& user_id) {
  const std::int64_t level = int_or(summary, "level", 1);
  const std::int64_t streak = int_or(summary, "streak", 0);
  const std::int64_t finished = int_or(summary, "songs_finished", 0);
  const std::int64_t released = int_or(summary, "songs_released", 0);
  const Json title = summary.is_object() ? summary.value("title", Json(nullptr)) : Json(nullptr);
  const std::int64_t previous = int_or(posted, "streak_milestone", 0);

  Announcements out{Json::array(), Json::object()};
  // The stored record counts only for the member it was written for. After a change of account the
  // numbers are not compared, and "joined" is the only event.
  const bool known = posted.is_object() && posted.contains("user_id") && posted["user_id"].is_string() &&
                     posted["user_id"].get<std::string>() == user_id;
  if (!known) {
    out.events.push_back(event("joined", Json{{"level", level}, {"title", title}}, user_id));
  } else {
    // A record without a readable level announces no rise, since there is nothing to compare with.
    if (auto before = int64_member(posted, "level"); before && level > *before)
      out.events.push_back(event("level_up", Json{{"level", level}, {"title", title}}, user_id));
    // Only the highest newly passed milestone is announced: with 7 announced before and a streak
    // of 35, the event is for 30 and 14 is passed over.
    std::int64_t m = 0;
    for (auto step : kMilestones)
      if (streak >= step && previous < step) m = step;
    if (m > 0) out.events.push_back(event("streak", Json{{"days", m}}, user_id));
    for (auto [key, kind, now] : {std::tuple{"songs_finished", "song_finished", finished},
                                  std::tuple{"songs_released", "song_released", released}}) {
      // A missing stored count falls back to `now`, which makes the rise 0 and avoids announcing
      // the whole total as new. With 10 stored and 12 now, the event has count 2 and total 12.
      const std::int64_t count = rise(now, int_or(posted, key, now));
      if (count > 0) out.events.push_back(event(kind, Json{{"count", count}, {"total", now}}, user_id));
    }
  }
  // While the streak still covers the announced milestone it is kept; a broken streak brings it
  // down to the streak's length, so the milestones are announced again as the new streak grows.
  const std::int64_t stored = streak == 0 ? 0 : std::max(reached(streak), std::min(previous, std::max<std::int64_t>(streak, 0)));
  // With 30 announced, a streak of 35 stores 30 again. If the streak breaks and stands at 10, 10
  // is stored, so the next one announced is 14; at 0 the stored value is 0 and 7 is due again.
  out.posted = Json{{"level", level},
                    {"songs_finished", finished},
                    {"songs_released", released},
                    {"streak_milestone", stored},
                    {"user_id", user_id}};
  return out;
}

// Publishes the profile stats, then the days, then the events, and writes the local record last. A
// failed request returns at once and leaves that record as it was, so the next run finds the same
// events still due. Having no session is not an error but an answer with "synced" false.
Result<Json> sync(host::App& app) {
  std::lock_guard one_run(RUN);
  auto t = token();
  if (!t) return fail(t.error());
  const auto* in = std::get_if<SignedIn>(&*t);
  if (!in) return Json{{"synced", false}};
  const std::string uid = in->user_id;

  auto lib = app.state<Library>();
  if (!lib) {
    std::fputs("community sync: Library is not registered\n", stderr);
    std::abort();
  }
  Json summary, posted, socials;
  {
    // One lock covers the three reads, so they describe the same state of the database, and it is
    // released before the requests so that a slow network doesn't hold the database.
    auto conn = lib->conn.lock();
    summary = game::community_summary(*conn, 371);
    posted = get(*conn, "community_posted").value_or(Json(nullptr));
    socials = live_socials(*conn);
  }

  auto rows = rest("GET", "profiles?id=" + eq_id(uid) + "&select=id,hide");
  if (!rows) return fail(rows.error());
  // Without a profile row nothing is published and the local record is not written, so "joined"
  // stays due until a run finds the profile.
  if (!rows->is_array() || rows->empty()) return Json{{"reason", "no profile"}, {"synced", false}};
  const Json& first = (*rows)[0];
  const Json hide = first.is_object() ? first.value("hide", Json(nullptr)) : Json(nullptr);

  Json patch = Json::object();
  for (const char* key : kStatKeys) patch[key] = summary.value(key, Json(nullptr));
  patch["socials"] = socials;
  apply_hide(patch, hide);
  if (auto r = rest("PATCH", "profiles?id=" + eq_id(uid), patch); !r) return fail(r.error());

  Json days = summary.contains("daily") && summary["daily"].is_array() ? summary["daily"] : Json::array();
  // The days carry the member's id because they are merged by user and day: sending a day again
  // updates its row. Hiding applies to them as well, so a flag set later also zeroes the past days
  // in this window.
  for (auto& day : days) {
    if (!day.is_object()) continue;
    day["user_id"] = uid;
    apply_hide(day, hide);
  }
  if (!days.empty()) {
    if (auto r = rest("POST", "daily_stats?on_conflict=user_id,day", days, "resolution=merge-duplicates"); !r)
      return fail(r.error());
  }

  auto due = announce(posted, summary, uid);
  if (!due.events.empty()) {
    if (auto r = rest("POST", "events", due.events); !r) return fail(r.error());
  }

  {
    // The lock is taken anew because it was released during the requests.
    auto conn = lib->conn.lock();
    if (auto st = put(*conn, "community_posted", due.posted); !st) return fail(st.error());
    if (auto st = put(*conn, "community_synced_at", library::now_ms()); !st) return fail(st.error());
  }
  return Json{{"synced", true}};
}

// Waits `first` before the first run and `every` between the end of one run and the start of the
// next. The thread is detached and keeps a reference to `app`, which must therefore outlive it.
void start(host::App& app, std::chrono::milliseconds first, std::chrono::milliseconds every) {
  loop().enter();
  try {
    std::thread([&app, first, every] {
      // `pause` answers false when the loop should end, so a stop during the first wait ends the
      // thread without a run.
      if (loop().pause(first)) {
        do {
          // What comes of a run is dropped: it runs again at the next turn.
          if (session()) (void)sync(app);
        } while (loop().pause(every));
      }
      loop().leave();
    }).detach();
  } catch (const std::exception&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

void stop() { loop().stop(); }

}  // namespace keldrin::community

/*
 * Measures how long the user works in Live and on which song. Every five seconds the thread copies
 * the detector's reading, adds the idle time and the clock, and hands it to `tick`. There `watch`
 * extends the span in which Live could be observed and `step` opens, extends or closes a work row;
 * the `Tracker` carries both open rows to the next tick. `LIVE` holds the latest active flag,
 * which `live_today` reports beside the day's total. `migrate` must have made the tables before
 * the first tick.
 */
#include "sessions/livetime.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "core/clock.h"
#include "core/local_time.h"
#include "core/loop.h"
#include "core/mutex.h"
#include "platform/idle.h"
#include "sessions/ableton.h"
#include "sessions/savetime.h"

namespace keldrin::livetime {

namespace {

constexpr const char* kLiveTime = R"sql(
CREATE TABLE IF NOT EXISTS live_time (
  id INTEGER PRIMARY KEY,
  song_id INTEGER,
  started_at INTEGER NOT NULL,
  ended_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS live_time_at ON live_time(started_at);
CREATE TABLE IF NOT EXISTS live_watch (
  id INTEGER PRIMARY KEY,
  started_at INTEGER NOT NULL,
  ended_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS live_watch_at ON live_watch(started_at);
)sql";

constexpr std::int64_t watch_gap_ms = 40'000;
// Four ticks long, so a few late ticks do not split a row, but a longer pause, such as a sleeping
// machine, is not counted as work.
constexpr std::int64_t live_gap_ms = 20'000;
constexpr std::int64_t tick_ms = 5'000;
constexpr std::int64_t after_last_input_ms = 30'000;
// At 5 s a tick this is one rebuild about every three minutes.
constexpr std::uint64_t rebuild_every = 36;

// Idle seconds as whole milliseconds; NaN and negative readings count as no idle time.
std::int64_t idle_ms(double secs) {
  if (!(secs > 0)) return 0;
  double ms = secs * 1000.0;
  // Converting a double that is out of range to an integer is undefined, so large values are
  // capped before the cast.
  if (ms >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
    return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ms);
}

// Example: an idle time of 2,000 ms starts the row 2 s before `now`, while 9,000 ms starts it only
// 5 s before.
Result<LiveRow> open_row(db::Connection& conn, std::int64_t now, std::optional<std::int64_t> song,
                         std::int64_t idle) {
  // The work since the last input counts, at most one tick of it.
  const std::int64_t start = now - std::min(idle, tick_ms);
  if (auto st = conn.execute("INSERT INTO live_time(song_id, started_at, ended_at) VALUES(?1, ?2, ?3)", song,
                             start, now);
      !st)
    return fail(st.error());
  return LiveRow{song, conn.last_insert_rowid(), start, now};
}

Loop& loop() {
  static Loop* l = new Loop;  // the thread may outlive static destruction
  return *l;
}

}  // namespace

void stop() { loop().stop(); }

Result<WatchRow> watch(db::Connection& conn, const std::optional<WatchRow>& open, std::int64_t now) {
  if (open && now - open->last <= watch_gap_ms) {
    WatchRow row{open->id, now, open->stored};
    // `last` moves on every call, but the table is written only once per `watch_flush_ms`. Until
    // then `stored` tells which end the table holds.
    if (now - open->stored >= watch_flush_ms) {
      if (auto st = conn.execute("UPDATE live_watch SET ended_at=?2 WHERE id=?1", open->id, now); !st)
        return fail(st.error());
      row.stored = now;
    }
    savetime::hold_watch(conn, row.id, row.last);
    return row;
  }
  // The table may lag behind `last`, so the old row gets its true end before a new one replaces
  // it.
  if (open && open->stored != open->last) {
    if (auto st = conn.execute("UPDATE live_watch SET ended_at=?2 WHERE id=?1", open->id, open->last); !st)
      return fail(st.error());
  }
  if (auto st = conn.execute("INSERT INTO live_watch(started_at, ended_at) VALUES(?1, ?1)", now); !st)
    return fail(st.error());
  WatchRow row{conn.last_insert_rowid(), now, now};
  savetime::hold_watch(conn, row.id, row.last);
  return row;
}

// Returns the row that is open after this tick, or nothing when none is. `open` itself is not
// changed, so after an error the caller can go on from the same row.
Result<std::optional<LiveRow>> step(db::Connection& conn, const std::optional<LiveRow>& open, std::int64_t now,
                                    bool active, std::optional<std::int64_t> song, double idle_secs) {
  const std::int64_t idle = idle_ms(idle_secs);
  if (!open) {
    if (!active) return std::optional<LiveRow>{};
    auto row = open_row(conn, now, song, idle);
    if (!row) return fail(row.error());
    return std::optional(*row);
  }
  if (active) {
    if (song != open->song || now - open->last > live_gap_ms) {
      // The old row keeps the end of its latest tick.
      auto row = open_row(conn, now, song, idle);
      if (!row) return fail(row.error());
      return std::optional(*row);
    }
    // Written on each active tick, so a killed process loses at most the time since the last one.
    if (auto st = conn.execute("UPDATE live_time SET ended_at=?2 WHERE id=?1", open->id, now); !st)
      return fail(st.error());
    LiveRow row = *open;
    row.last = now;
    return std::optional(row);
  }
  // Live left the front or closed while the user was still at the machine (or nobody can tell):
  // the row keeps the end of its latest tick.
  if (!(idle_secs >= idle_limit)) return std::optional<LiveRow>{};
  // The user walked away: the row ends half a minute after the last input.
  std::int64_t end = now - idle;
  // The half minute is added only when the sum fits into 64 bits.
  end = end > std::numeric_limits<std::int64_t>::max() - after_last_input_ms ? end : end + after_last_input_ms;
  // The end may move back but not past the latest tick or before the start. With `now` 600,000 and
  // an idle time of 120,000 that is over the limit, it is 510,000 even if the row had reached
  // 595,000. The inner `max` keeps the bounds in the order `std::clamp` requires.
  end = std::clamp(end, open->start, std::max(open->start, open->last));
  // A row with no time left is deleted, not kept with zero length.
  Status st = end > open->start ? conn.execute("UPDATE live_time SET ended_at=?2 WHERE id=?1", open->id, end)
                                : conn.execute("DELETE FROM live_time WHERE id=?1", open->id);
  if (!st) return fail(st.error());
  return std::optional<LiveRow>{};
}

bool tick(host::App& app, Library& lib, Tracker& t, const Reading& r, const Rebuild& rebuild) {
  const bool active = r.running && r.frontmost && r.idle_secs < idle_limit;  // NaN: not active
  bool rebuilt = false;
  {
    auto conn = lib.conn.lock();
    // A failed watch step is dropped: the next tick tries again from the same row.
    if (r.trusted)
      if (auto w = watch(*conn, t.watch, r.now)) t.watch = *w;
    if (auto s = step(*conn, t.live, r.now, active, r.song, r.idle_secs))
      t.live = *s;
    else
      std::fprintf(stderr, "live time: %s\n", s.error().c_str());
    // `LIVE` still holds the previous tick's value here, so the second condition is true on the
    // tick where work has just stopped. Storing the new value before this block would lose that
    // moment.
    if (t.ticks % rebuild_every == 0 || (!active && LIVE.load())) {
      // Set before the call: the return value tells that a rebuild was tried, not that it
      // succeeded or changed anything.
      rebuilt = true;
      if (auto changed = rebuild(*conn, lib.events_path); changed && *changed)
        app.emit("game-changed", Json::object());
    }
  }
  LIVE.store(active);
  ++t.ticks;
  return rebuilt;
}

void start(host::App& app) {
  auto det = app.state<Mutex<ableton::Detector>>();
  auto lib = app.state<Library>();
  if (!det || !lib) {
    std::fputs("live-time tracker: Detector or Library is not registered\n", stderr);
    std::abort();
  }
  loop().enter();
  try {
    std::thread([&app, det, lib] {
      Tracker t;
      do {
        Reading r;
        {
          // Released before the library is locked: the two are never held together.
          auto held = det->lock();
          r.running = held->state.running;
          r.frontmost = held->state.frontmost;
          r.song = held->state.song_id;
          r.trusted = held->state.trusted;
        }
        // Without an idle reading the value is NaN. It fails every comparison, so the tick is not
        // active and `step` closes an open row at its latest tick.
        r.idle_secs = platform::idle_reading().value_or(std::numeric_limits<double>::quiet_NaN());
        r.now = now_ms();
        tick(app, *lib, t, r);
      } while (loop().pause(std::chrono::milliseconds(tick_ms)));
      loop().leave();
    }).detach();
  } catch (const std::exception&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

Result<OJson> live_today(Library& lib) {
  const std::int64_t midnight = local::day_bounds(local::today()).start;
  std::int64_t ms = 0;
  {
    auto conn = lib.conn.lock();
    // A row that crosses midnight counts only from midnight on: work from 23:50 to 00:10 adds ten
    // minutes. With no rows the sum would be null, hence the 0.
    auto sum = conn->query_int(
        "SELECT COALESCE(SUM(ended_at - MAX(started_at, ?1)), 0) FROM live_time WHERE ended_at > ?1", midnight);
    if (!sum) return fail(sum.error());
    ms = sum->value_or(0);
  }
  return OJson{{"idleLimit", idle_limit}, {"live", LIVE.load()}, {"secs", ms / 1000}};
}

// Can be run again on a database that already has the tables, since each statement creates only
// what is absent.
Status migrate(db::Connection& c) { return c.exec(kLiveTime); }

}  // namespace keldrin::livetime

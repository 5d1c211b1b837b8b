#pragma once
// The live-time tracker: every 5 s it records whether the program was watching (`live_watch`)
// and, while Live is running, in front and the user is at the machine, the time spent on the
// song Live shows (`live_time`); it keeps today's studio time current.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "library/library.h"

namespace keldrin::livetime {

// How far the stored end of an open watch row may trail its latest tick.
inline constexpr std::int64_t watch_flush_ms = 300'000;

// Input within this many seconds counts as being at the machine.
inline constexpr double idle_limit = 120.0;

// Whether the tracker's latest tick counted Live time. Written by the tracker thread only.
inline std::atomic<bool> LIVE{false};

// The `live_watch` row the tracker is extending.
struct WatchRow {
  std::int64_t id = 0;
  std::int64_t last = 0;    // its latest tick
  std::int64_t stored = 0;  // the end its row holds, which trails `last` by less than a flush
};
// The `live_time` row the tracker is extending.
struct LiveRow {
  std::optional<std::int64_t> song;
  std::int64_t id = 0;
  std::int64_t start = 0;
  std::int64_t last = 0;  // its latest tick
};

// The functions that take a connection leave locking to their callers.

// Extends the open watch row when its latest tick is at most 40 s ago, else ends it at its latest
// tick and starts one; the open row after the step, or the database error (nothing changed then).
// An extension writes only once the stored end trails by `watch_flush_ms`: an idle program
// writes nothing; until then the save-time rebuild takes the end from `savetime::hold_watch`.
Result<WatchRow> watch(db::Connection& conn, const std::optional<WatchRow>& open, std::int64_t now);

// One step of the Live time: starts, extends, closes or cuts back the open row. `idle_secs` may
// be NaN (unknown: never active, and never taken for a walk-away). The open row after the step,
// or the database error (the caller keeps the row it had).
Result<std::optional<LiveRow>> step(db::Connection& conn, const std::optional<LiveRow>& open, std::int64_t now,
                                    bool active, std::optional<std::int64_t> song, double idle_secs);

// Rebuilds today's studio time from the set saves; true when the day changed. The caller holds
// the connection's lock.
Result<bool> rebuild_today(db::Connection& conn, const std::filesystem::path& events_jsonl);

// What one tick saw before it takes the library lock.
struct Reading {
  bool running = false;
  bool frontmost = false;
  std::optional<std::int64_t> song;
  double idle_secs = 0;  // NaN when unknown
  std::int64_t now = 0;
  bool trusted = true;  // the detector can see Live at all (an X display is reachable)
};

// The tracker thread's own state.
struct Tracker {
  std::optional<WatchRow> watch;
  std::optional<LiveRow> live;
  std::uint64_t ticks = 0;
};

using Rebuild = std::function<Result<bool>(db::Connection&, const std::filesystem::path&)>;

// One tick with the library locked: the watch step (only while the detector can see Live: a period
// nobody could watch must not cancel the save evidence), the Live-time step, the rebuild of today on
// the first and every 36th tick and when Live time stops, "game-changed" when that changed the
// day; then `LIVE` takes this tick's flag. Answers whether it rebuilt.
bool tick(host::App& app, Library& lib, Tracker& t, const Reading& r, const Rebuild& rebuild = rebuild_today);

// Spawns the tracker thread (a tick at once, then every 5 s, for the life of the process). Call it
// once, on the main thread, after the Live detector's start.
void start(host::App& app);

// Ends the thread that `start` spawned and waits for it. Only tests call it: the program's thread
// runs until the process ends.
void stop();

// Command: today's Live time {idleLimit, live, secs}.
Result<OJson> live_today(Library& lib);

// The schema step of the live-time tables, run in the open sequence.
Status migrate(db::Connection& c);

}  // namespace keldrin::livetime

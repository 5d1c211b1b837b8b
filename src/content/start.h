#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"

// The content side's start with the program, and its background loop.
namespace keldrin::content {

// What the start and the loop reach outside themselves; tests hand in their own.
struct StartSeams {
  // Waits between cycles; answering false ends the loop (only tests do).
  std::function<bool(std::chrono::seconds)> sleep;
  std::function<std::int64_t()> now;
  std::function<Result<std::int64_t>(db::Connection&, std::int64_t)> flag_winners;
  std::function<Result<Json>(host::App&, bool)> sync_metrics;
  std::function<Result<Json>(host::App&)> sync_status;
};

// The program's own: a pause that ends only at `stop`, the system clock, the publishing side.
StartSeams default_seams();

// Once, on the main thread, after `Library` is registered: folds synced posts and flags winners,
// gives the inbox its starting point on the first run, restarts the inbox watcher (without the
// `Library` lock, whose order comes after `ContentWatch`) and starts the loop thread, which is
// never joined. Takes `Library` for the first steps only. Failures are dropped.
void start(host::App& app);
void start(host::App& app, StartSeams seams);

// The loop itself, on the caller's thread: one inbox scan, then a cycle every 1200 s: the metrics
// pull every sixth cycle from the first and the status pull every cycle while posts are scheduled,
// both only with a saved token. Holds `Library` only for two short reads a cycle, never during a
// pull. Returns only when `seams.sleep` answers false.
void run_loop(host::App& app, const StartSeams& seams);

// Ends the loop thread that `start` began and waits for it: a test that started the content side
// through start-up calls it before its application handle goes. The program never does.
void stop();

}  // namespace keldrin::content

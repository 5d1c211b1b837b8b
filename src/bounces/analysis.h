#pragma once
#include <atomic>
#include <cstdint>

#include "host/app.h"

// The background measurement of the `bounces` rows.
namespace keldrin::bounces {

// Rows whose `analyzed_v` is below this are waiting to be measured; raising it measures every
// file again.
inline constexpr std::int64_t ANALYSIS_VERSION = 1;

// True while a worker runs; at most one does.
extern std::atomic<bool> ANALYZING;

// Starts the worker unless one is running, and returns at once. The worker measures the pending
// rows newest first on a thread of its own (in the order it read them: a row that arrives without
// a request waits for the end of that queue), taking the `Library` lock only to pick a row and to
// store its result, and says "bounces-changed" {"analyzing": true} after every fifth file and
// {"analyzing": false} when it ends. A request that comes while the worker is on its way out
// keeps it going. Safe from any thread, with or without the `Library` lock held; the
// application must hold the `Library` and live as long as the process.
void request_analysis(host::App& app);

}  // namespace keldrin::bounces

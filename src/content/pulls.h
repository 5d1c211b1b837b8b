#pragma once
#include <cstdint>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"

// The publishing side's pulls that the content loop calls. That side is not built yet: each
// answers "not available yet", which its callers drop.
namespace keldrin::content {

// Pulls post metrics from the scheduling service (`full`: the full pull). Locks `Library` itself,
// never across a network call; the caller must not hold it.
Result<Json> sync_metrics(host::App& app, bool full);

// Pulls the status of the scheduled posts. Same locking as sync_metrics.
Result<Json> sync_status(host::App& app);

}  // namespace keldrin::content

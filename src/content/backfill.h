#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "library/library.h"

// Backfills: a version already out on some networks proposed for the ones it misses. Only
// proposals; the page saves what the user keeps as a plan.
namespace keldrin::content {

// One version at one time on the networks it is not live on: those of `networks` when given, else
// the ones the switches allow. Runs under the caller's `Library` lock; writes nothing.
Result<Json> backfill_plan(db::Connection& c, std::int64_t variant_id, std::string_view start_date,
                           const std::optional<std::vector<std::string>>& networks);

// Command: `backfill_plan` with the `Library` lock held throughout.
Result<Json> content_backfill_plan(Library& lib, std::int64_t variant_id, const std::string& start_date,
                                   const std::optional<std::vector<std::string>>& networks);

// Many versions, at most `per_day` a day from `start_date` on, each at one time on the networks
// of `networks` it misses, fitted around everything on the calendar except the planned videos' own
// unsent posts. `now` is the current time in ms. Runs under the caller's `Library` lock.
Result<Json> backfill_bulk_plan(db::Connection& c, const std::vector<std::int64_t>& variant_ids,
                                const std::vector<std::string>& networks, std::int64_t per_day,
                                std::string_view start_date, std::int64_t now);

// Command: `backfill_bulk_plan` at the current time with the `Library` lock held throughout.
Result<Json> content_backfill_bulk(Library& lib, const std::vector<std::int64_t>& variant_ids,
                                   const std::vector<std::string>& networks, std::int64_t per_day,
                                   const std::string& start_date);

}  // namespace keldrin::content

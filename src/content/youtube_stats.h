#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "content/metricool.h"
#include "content/stats.h"
#include "core/json.h"
#include "core/result.h"

// YouTube analytics, which the scheduling service answers in one of four request shapes depending
// on the account: each shape is probed over the last 30 days, the one holding the most videos is
// used for the whole pull. Takes no lock and writes nothing to the database; blocks on the network.
namespace keldrin::content {

// The path of request shape 0 to 3 over (from, to), UTC ms; `zone` names the content zone and
// `zone_text` is the zone as a query value.
std::string youtube_shape_path(int shape, std::int64_t from, std::int64_t to, std::string_view zone,
                               std::string_view zone_text);

// The items of an analytics answer after `unwrap_data`: an array's elements, or those of an
// object's first array member in key order; none otherwise.
Json answer_items(const Json& answer);

// The YouTube Stats from `from` to `end_cap`, probed over (`probe_start`, `end_cap`); one entry per
// probe and the choice are appended to `debug`. Duplicates by id and address go (the first stays);
// sorted by publication, a missing one counting as 0.
Result<std::vector<Stat>> youtube_stats(const Mc& mc, const Json& settings, std::string_view zone,
                                        std::int64_t from, std::int64_t now, std::int64_t probe_start,
                                        std::int64_t end_cap, std::string& debug);

}  // namespace keldrin::content

#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>

#include "core/json.h"

// Wall-clock times in the content time zone, read from the system's tz files (closing daylight
// saving rule included, so years after the last written transition are right too).
namespace keldrin::content {

// The zone of a listed zone name, loaded once and kept; UTC for a name that is not listed or
// cannot be loaded. Only listed names reach the loader: it would take any text as a file path.
absl::TimeZone zone_named(std::string_view name);

// A local text ("%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M:%S" or "%Y-%m-%d %H:%M",
// white space around it allowed) in the zone, as ms since the epoch. A repeated time gives the
// earlier instant; a skipped time is read one hour later; none when the text does not read,
// the date does not exist or the time is skipped even an hour later.
std::optional<std::int64_t> local_to_utc_ms(std::string_view text, std::string_view zone);
// The wall time of a local text in one of those layouts (white space around it allowed).
std::optional<absl::CivilSecond> read_local_time(std::string_view text);
std::optional<std::int64_t> local_to_utc_ms(const absl::CivilSecond& wall, const absl::TimeZone& zone);

// A day written "YYYY-MM-DD" and nothing else, one the calendar holds.
std::optional<absl::CivilDay> read_day(std::string_view text);

// An instant as "%Y-%m-%dT%H:%M:%S" on the zone's wall clock; empty beyond the calendar's range.
std::string utc_ms_to_local(std::int64_t ms, std::string_view zone);

// A publication time as the scheduling service reports it: {"dateTime", "timezone"}, an
// RFC 3339 text (or a local text in the default zone), or a number of seconds (below 1e12) or ms.
std::optional<std::int64_t> parse_when(const std::optional<Json>& value, std::string_view default_zone);

}  // namespace keldrin::content

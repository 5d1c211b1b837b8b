#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keldrin {

// Milliseconds since the Unix epoch; 0 when the clock reads earlier than the epoch.
std::int64_t now_ms();

// An instant in ms as UTC text "YYYY-MM-DDTHH:MM:SS.mmmZ", for every signed 64-bit value (years
// before 1 and after 9999 included).
std::string iso(std::int64_t ms);

namespace day {
// The local calendar day of an instant as "%Y-%m-%d" (system time zone).
std::string local_key(std::int64_t ms);
// The instant of local midnight that starts the day holding `ms`.
std::int64_t local_midnight(std::int64_t ms);
// The local day key of the Monday that starts the week holding `ms`.
std::string week_start_key(std::int64_t ms);
// Days from one "%Y-%m-%d" key to another; none when either does not parse.
std::optional<int> days_between(std::string_view from, std::string_view to);
// "%Y-%m-%d" plus n days; none when the key does not parse.
std::optional<std::string> add_days(std::string_view key, int n);
// Whether the text is a real calendar date in the form "%Y-%m-%d".
bool valid_key(std::string_view key);
// The local time of day "%H:%M:%S" of an instant.
std::string local_time_of_day(std::int64_t ms);
}  // namespace day

}  // namespace keldrin

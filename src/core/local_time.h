#pragma once
// Local calendar days of the system time zone, shared by every part that counts by day or week.
// The zone is the one TZ names when it is a known zone, else the system's own; it is looked up
// at each call, so a test that sets TZ sees the change at once.
#include <date/date.h>
#include <date/tz.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keldrin::local {

// A calendar date (proleptic Gregorian) as it reads on the local wall clock.
using Date = date::local_days;

const date::time_zone* zone();

// "%Y-%m-%d" with at least four year digits (a minus sign counts inside the four).
std::string key(Date d);
// A real calendar date written exactly "YYYY-MM-DD"; none for anything else.
std::optional<Date> parse_key(std::string_view text);

// The local date of an instant in ms; an instant beyond the years the calendar can hold gives
// today's date instead.
Date day_of(std::int64_t ms);
Date today();

// A day's window in ms: its local midnight (inclusive) to the next day's (exclusive); 23 or 25
// hours long across a clock change. A midnight that occurs twice starts the day at the earlier of
// its two instants; a midnight that never occurs starts it at the first local time that does.
struct Window {
  std::int64_t start = 0;
  std::int64_t end = 0;
};
Window day_bounds(Date d);
std::int64_t midnight(Date d);

// Monday 0 .. Sunday 6, and the Monday that begins the week holding the date.
int weekday(Date d);
Date week_start(Date d);

// A local date and time of day turned into an instant. `ms` is the earlier instant when the
// wall-clock time occurs twice, and the first instant after the gap when it never occurs (the
// caller decides whether that is usable: some skip such times, some want them only when unique).
enum class Occurs { once, twice, never };
struct Instant {
  Occurs occurs = Occurs::once;
  std::int64_t ms = 0;
};
Instant to_instant(Date d, std::int64_t ms_of_day);
// The same in a zone looked up once by the caller, for many conversions in a row.
Instant to_instant(const date::time_zone* z, Date d, std::int64_t ms_of_day);

}  // namespace keldrin::local

/*
 * Reads the system clock and turns instants into UTC text or local calendar days. The UTC path is
 * pure integer arithmetic, while the day helpers go through the zone functions of
 * core/local_time.h. Day keys are parsed before any arithmetic, and a key that does not parse
 * gives an empty result.
 */
#include "core/clock.h"

#include <fmt/format.h>

#include <chrono>

#include "core/local_time.h"

namespace keldrin {
namespace {

// C++ division rounds toward zero, which is wrong before 1970: -1 / 1000 is 0, but the second
// holding -1 ms is -1. With floor_mod's 999 for the rest, iso(-1) ends in 23:59:59.999.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

}  // namespace

std::int64_t now_ms() {
  using namespace std::chrono;
  auto d = system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return duration_cast<milliseconds>(d).count();
}

std::string iso(std::int64_t ms) {
  const std::int64_t milli = floor_mod(ms, 1000);
  const std::int64_t s = floor_div(ms, 1000);
  const std::int64_t sod = floor_mod(s, 86400);
  const std::int64_t days = floor_div(s, 86400);
  // Counts days from 0000-03-01, so that a leap day falls at the end of its counted year; an era
  // is 400 years, or 146097 days. For ms = 0, era is 4, yoe 369 and doy 306, which gives mp 10:
  // January 1 of counted year 1969.
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before, so 1969 becomes
  // 1970 in the example above.
  if (month <= 2) ++year;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day, sod / 3600,
                     sod % 3600 / 60, sod % 60, milli);
}

// The day helpers below are the text-keyed face of core/local_time.h.
namespace day {

std::string local_key(std::int64_t ms) { return local::key(local::day_of(ms)); }

std::int64_t local_midnight(std::int64_t ms) { return local::midnight(local::day_of(ms)); }

std::string week_start_key(std::int64_t ms) { return local::key(local::week_start(local::day_of(ms))); }

std::optional<int> days_between(std::string_view from, std::string_view to) {
  auto a = local::parse_key(from), b = local::parse_key(to);
  if (!a || !b) return std::nullopt;
  // Negative when `to` is the earlier day.
  return static_cast<int>((*b - *a).count());
}

std::optional<std::string> add_days(std::string_view key, int n) {
  auto d = local::parse_key(key);
  if (!d) return std::nullopt;
  // Adds calendar days rather than 24-hour spans, so clock changes do not matter.
  return local::key(*d + date::days(n));
}

bool valid_key(std::string_view key) { return local::parse_key(key).has_value(); }

std::string local_time_of_day(std::int64_t ms) {
  using namespace std::chrono;
  auto lt = local::zone()->to_local(date::sys_time<milliseconds>(milliseconds(ms)));
  auto secs = date::floor<seconds>(lt);
  return date::format("%H:%M:%S", secs - date::floor<date::days>(secs));
}

}  // namespace day
}  // namespace keldrin

#include "core/clock.h"

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <sstream>

namespace keldrin {

std::int64_t now_ms() {
  using namespace std::chrono;
  auto d = system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return duration_cast<milliseconds>(d).count();
}

namespace day {
namespace {
using namespace std::chrono;

// The system zone, or the one TZ names (as the C library does) when it is a known zone.
const date::time_zone* zone() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string name = tz[0] == ':' ? tz + 1 : tz;
    try {
      return date::locate_zone(name);
    } catch (const std::exception&) {
    }
  }
  return date::current_zone();
}

date::local_time<milliseconds> to_local(std::int64_t ms) {
  const date::time_zone* tz = zone();
  return tz->to_local(sys_time<milliseconds>(milliseconds(ms)));
}

std::optional<date::sys_days> parse_key(std::string_view key) {
  // Exactly four-digit year, two-digit month and day.
  if (key.size() != 10 || key[4] != '-' || key[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (key[i] < '0' || key[i] > '9') return std::nullopt;
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (key[i] - '0');
    return v;
  };
  date::year_month_day ymd{date::year(num(0, 4)), date::month(num(5, 2)), date::day(num(8, 2))};
  if (!ymd.ok()) return std::nullopt;
  return date::sys_days(ymd);
}

std::string format_days(date::sys_days d) { return date::format("%Y-%m-%d", d); }
}  // namespace

std::string local_key(std::int64_t ms) {
  auto lt = to_local(ms);
  return date::format("%Y-%m-%d", date::floor<date::days>(lt));
}

std::int64_t local_midnight(std::int64_t ms) {
  const date::time_zone* tz = zone();
  auto lt = to_local(ms);
  auto midnight = date::floor<date::days>(lt);
  // A zone whose midnight is skipped or repeated still yields one instant.
  auto st = tz->to_sys(midnight, date::choose::earliest);
  return duration_cast<milliseconds>(st.time_since_epoch()).count();
}

std::string week_start_key(std::int64_t ms) {
  auto ld = date::floor<date::days>(to_local(ms));
  date::weekday wd{ld};
  int back = (wd.c_encoding() + 6) % 7;  // Monday starts the week
  return format_days(date::sys_days((ld - date::days(back)).time_since_epoch()));
}

std::optional<int> days_between(std::string_view from, std::string_view to) {
  auto a = parse_key(from), b = parse_key(to);
  if (!a || !b) return std::nullopt;
  return static_cast<int>((*b - *a).count());
}

std::optional<std::string> add_days(std::string_view key, int n) {
  auto d = parse_key(key);
  if (!d) return std::nullopt;
  return format_days(*d + date::days(n));
}

bool valid_key(std::string_view key) { return parse_key(key).has_value(); }

std::string local_time_of_day(std::int64_t ms) {
  auto lt = to_local(ms);
  auto secs = date::floor<seconds>(lt);
  return date::format("%H:%M:%S", secs - date::floor<date::days>(secs));
}

}  // namespace day
}  // namespace keldrin

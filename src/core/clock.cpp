#include "core/clock.h"

#include <chrono>

#include "core/local_time.h"

namespace keldrin {

std::int64_t now_ms() {
  using namespace std::chrono;
  auto d = system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return duration_cast<milliseconds>(d).count();
}

// The day helpers below are the text-keyed face of core/local_time.h.
namespace day {

std::string local_key(std::int64_t ms) { return local::key(local::day_of(ms)); }

std::int64_t local_midnight(std::int64_t ms) { return local::midnight(local::day_of(ms)); }

std::string week_start_key(std::int64_t ms) { return local::key(local::week_start(local::day_of(ms))); }

std::optional<int> days_between(std::string_view from, std::string_view to) {
  auto a = local::parse_key(from), b = local::parse_key(to);
  if (!a || !b) return std::nullopt;
  return static_cast<int>((*b - *a).count());
}

std::optional<std::string> add_days(std::string_view key, int n) {
  auto d = local::parse_key(key);
  if (!d) return std::nullopt;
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

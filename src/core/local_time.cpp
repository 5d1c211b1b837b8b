#include "core/local_time.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "core/clock.h"

namespace keldrin::local {
namespace {
using namespace std::chrono;

std::int64_t to_ms(date::sys_time<milliseconds> t) { return t.time_since_epoch().count(); }

// The instants whose local date the calendar can still hold, a day clear of its ends so that no
// zone offset carries them over.
constexpr std::int64_t kMinMs =
    duration_cast<milliseconds>(date::sys_days(date::year(-32767) / 1 / 2).time_since_epoch()).count();
constexpr std::int64_t kMaxMs =
    duration_cast<milliseconds>(date::sys_days(date::year(32767) / 12 / 30).time_since_epoch()).count();
}  // namespace

namespace {
const date::time_zone* find_zone() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string name = tz[0] == ':' ? tz + 1 : tz;
    try {
      return date::locate_zone(name);
    } catch (const std::exception&) {
    }
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    // No readable system zone: wall clock and UTC agree.
    return date::locate_zone("Etc/UTC");
  }
}
}  // namespace

const date::time_zone* zone() {
  // Finding the system zone reads a link on disk, which a pass over years of sessions must not pay
  // per row; a zone changed while the program runs is still seen within a second.
  struct Found {
    std::string tz;
    steady_clock::time_point until;
    const date::time_zone* zone = nullptr;
  };
  thread_local Found found;
  const char* tz = std::getenv("TZ");
  const std::string_view want = tz ? tz : "";
  const auto now = steady_clock::now();
  if (found.zone && now < found.until && found.tz == want) return found.zone;
  found = Found{std::string(want), now + seconds(1), find_zone()};
  return found.zone;
}

std::string key(Date d) {
  date::year_month_day ymd{d};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::optional<Date> parse_key(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int v[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8}, lens[3] = {4, 2, 2};
  for (int f = 0; f < 3; ++f)
    for (std::size_t i = starts[f]; i < starts[f] + lens[f]; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v[f] = v[f] * 10 + (text[i] - '0');
    }
  date::year_month_day ymd{date::year(v[0]), date::month(static_cast<unsigned>(v[1])),
                           date::day(static_cast<unsigned>(v[2]))};
  if (!ymd.ok()) return std::nullopt;
  return Date(ymd);
}

Date day_of(std::int64_t ms) {
  if (ms < kMinMs || ms > kMaxMs) ms = now_ms();
  auto lt = zone()->to_local(date::sys_time<milliseconds>(milliseconds(ms)));
  return date::floor<date::days>(lt);
}

Date today() { return day_of(now_ms()); }

Instant to_instant(Date d, std::int64_t ms_of_day) { return to_instant(zone(), d, ms_of_day); }

Instant to_instant(const date::time_zone* z, Date d, std::int64_t ms_of_day) {
  auto lt = date::local_time<milliseconds>(d.time_since_epoch()) + milliseconds(ms_of_day);
  auto info = z->get_info(date::floor<seconds>(lt));
  auto at = [&](seconds offset) {
    return to_ms(date::sys_time<milliseconds>(lt.time_since_epoch() - offset));
  };
  switch (info.result) {
    case date::local_info::ambiguous:
      // `first` is the offset in force before the change, so it gives the earlier instant.
      return {Occurs::twice, at(info.first.offset)};
    case date::local_info::nonexistent:
      return {Occurs::never, to_ms(date::sys_time<milliseconds>(info.first.end))};
    default:
      return {Occurs::once, at(info.first.offset)};
  }
}

std::int64_t midnight(Date d) { return to_instant(d, 0).ms; }

Window day_bounds(Date d) { return {midnight(d), midnight(d + date::days(1))}; }

int weekday(Date d) { return static_cast<int>((date::weekday(d).c_encoding() + 6) % 7); }

Date week_start(Date d) { return d - date::days(weekday(d)); }

}  // namespace keldrin::local

/*
 * Converts between local wall-clock texts, JSON time values and instants in milliseconds since the
 * epoch. The text readers share a cursor `i`: each moves it past what it accepted, and the caller
 * checks that the whole text was used. Local texts become a civil time first and meet a zone only
 * in `local_to_utc_ms`, where gaps and repeated hours are settled, while RFC 3339 texts carry
 * their own offset and need no zone. Loaded zones sit in one process-wide map behind a shared
 * mutex.
 */
#include "content/local_time.h"

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "content/zones.h"
#include "core/text.h"

namespace keldrin::content {

namespace {

using absl::CivilSecond;

// The limits `parse_when` clamps to when a number lies outside 64 bits.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A run of 1..max ASCII digits at `i`, as a number.
bool digits(std::string_view s, std::size_t& i, std::size_t max, std::int64_t& out) {
  std::size_t start = i;
  out = 0;
  while (i < s.size() && i - start < max && s[i] >= '0' && s[i] <= '9') out = out * 10 + (s[i++] - '0');
  // A digit left over after `max` fails the read instead of being split off: with max 2, "123" is
  // refused, not read as 12.
  return i > start && (i == s.size() || s[i] < '0' || s[i] > '9');
}

bool lit(std::string_view s, std::size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

// A year: one to four digits, or a sign and digits of any length (within 64 bits).
bool year(std::string_view s, std::size_t& i, std::int64_t& out) {
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    bool neg = s[i++] == '-';
    std::size_t start = i;
    std::int64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after a sign have no length limit, so each step is checked and a year beyond 64
      // bits is refused. `v` never goes below zero, which keeps the negation below in range.
      if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, s[i] - '0', &v)) return false;
      ++i;
    }
    out = neg ? -v : v;
    return i > start;
  }
  // Five digits without a sign fail here, so a year above 9999 needs its "+", which is how
  // `utc_ms_to_local` writes it.
  return digits(s, i, 4, out);
}

// The date part "Y-M-D"; the calendar must hold it.
bool date_part(std::string_view s, std::size_t& i, absl::CivilDay& day) {
  std::int64_t y = 0, m = 0, d = 0;
  if (!year(s, i, y) || !lit(s, i, '-') || !digits(s, i, 2, m) || !lit(s, i, '-') || !digits(s, i, 2, d))
    return false;
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  absl::CivilDay c(y, static_cast<int>(m), static_cast<int>(d));
  // CivilDay normalises instead of failing: 2023-02-30 becomes 2023-03-02. Comparing the fields
  // with the input is what rejects such dates.
  if (c.year() != y || c.month() != m || c.day() != d) return false;
  day = c;
  return true;
}

bool time_part(std::string_view s, std::size_t& i, bool seconds, int& h, int& mi, int& se) {
  std::int64_t a = 0, b = 0, c = 0;
  if (!digits(s, i, 2, a) || !lit(s, i, ':') || !digits(s, i, 2, b)) return false;
  if (seconds && (!lit(s, i, ':') || !digits(s, i, 2, c))) return false;
  // Second 60 is refused here, while `read_rfc3339` accepts it.
  if (a > 23 || b > 59 || c > 59) return false;
  h = static_cast<int>(a), mi = static_cast<int>(b), se = static_cast<int>(c);
  return true;
}

// The four local layouts, tried in order; the first that reads the whole text wins.
std::optional<CivilSecond> read_local(std::string_view s) {
  struct Layout {
    char sep;
    bool seconds;
  };
  // Each try starts again from position 0, because a failed one leaves the cursor part way.
  // "2024-05-01 10:30" fails both 'T' layouts at the separator, then the third for want of
  // seconds, and the fourth reads it.
  for (Layout l : {Layout{'T', true}, Layout{'T', false}, Layout{' ', true}, Layout{' ', false}}) {
    std::size_t i = 0;
    absl::CivilDay day;
    int h = 0, m = 0, sec = 0;
    if (date_part(s, i, day) && lit(s, i, l.sep) && time_part(s, i, l.seconds, h, m, sec) && i == s.size())
      return CivilSecond(day.year(), day.month(), day.day(), h, m, sec);
  }
  return std::nullopt;
}

std::optional<std::int64_t> to_ms(absl::Time t) {
  // Infinite times are caught before the conversion, which would turn them into ordinary-looking
  // extreme second counts.
  if (t == absl::InfinitePast() || t == absl::InfiniteFuture()) return std::nullopt;
  std::int64_t s = absl::ToUnixSeconds(t);
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(s, 1000, &ms)) return std::nullopt;
  return ms;
}

// The first n characters (code points) of a text, or all of it.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    // Steps over one lead byte, then its continuation bytes (10xxxxxx), so a cut never splits a
    // UTF-8 character.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

// "YYYY-MM-DDTHH:MM:SS[.fff…](Z|±HH:MM)"; the fraction is cut to ms.
std::optional<std::int64_t> read_rfc3339(std::string_view s) {
  std::size_t i = 0;
  std::int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // `digits` also takes shorter runs, so the position checks after each field enforce the fixed
  // widths: "2024-5-01" fails because `i` is 6, not 7.
  if (!digits(s, i, 4, y) || i != 4 || !lit(s, i, '-') || !digits(s, i, 2, mo) || i != 7 || !lit(s, i, '-') ||
      !digits(s, i, 2, d) || i != 10)
    return std::nullopt;
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return std::nullopt;
  ++i;
  if (!digits(s, i, 2, h) || i != 13 || !lit(s, i, ':') || !digits(s, i, 2, mi) || i != 16 || !lit(s, i, ':') ||
      !digits(s, i, 2, se) || i != 19)
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  absl::CivilDay day(y, static_cast<int>(mo), static_cast<int>(d));
  // The year needs no check: a day of at most 99 that spills over always lands in another month.
  if (day.month() != mo || day.day() != d) return std::nullopt;
  std::int64_t frac_ms = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start < 3) frac_ms = frac_ms * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    // Pads a short fraction to milliseconds: ".5" is read as 5 and becomes 500, ".25" becomes 250.
    for (std::size_t k = i - start; k < 3; ++k) frac_ms *= 10;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i++] == '-' ? -1 : 1;
    std::int64_t oh = 0, om = 0;
    std::size_t at = i;
    if (!digits(s, i, 2, oh) || i != at + 2 || !lit(s, i, ':') || !digits(s, i, 2, om) || i != at + 5 || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // A leap second reads as the next second.
  CivilSecond wall(day.year(), day.month(), day.day(), static_cast<int>(h), static_cast<int>(mi), 0);
  // The offset is subtracted to reach UTC: 02:00:00+02:00 gives 7200 - 7200, midnight UTC. The
  // fraction is added even before 1970, so 1969-12-31T23:59:59.5Z is -1000 + 500 = -500.
  std::int64_t secs = (wall - CivilSecond(1970, 1, 1, 0, 0, 0)) + se - offset;
  return secs * 1000 + frac_ms;
}

}  // namespace

absl::TimeZone zone_named(std::string_view name) {
  static std::shared_mutex mu;
  static std::map<std::string, absl::TimeZone, std::less<>> loaded;
  {
    std::shared_lock l(mu);
    if (auto it = loaded.find(name); it != loaded.end()) return it->second;
  }
  // Loading happens outside both locks, so two threads may load the same zone at once; `emplace`
  // keeps the first entry and both return it. A listed name that fails to load is stored as UTC
  // and not tried again. Unlisted names are not stored, so callers can't grow the map with
  // arbitrary text.
  absl::TimeZone tz = absl::UTCTimeZone();
  if (is_zone_name(name) && !absl::LoadTimeZone(std::string(name), &tz)) tz = absl::UTCTimeZone();
  if (!is_zone_name(name)) return tz;
  std::unique_lock l(mu);
  return loaded.emplace(std::string(name), tz).first->second;
}

std::optional<std::int64_t> local_to_utc_ms(const CivilSecond& wall, const absl::TimeZone& zone) {
  auto info = zone.At(wall);
  if (info.kind == absl::TimeZone::TimeInfo::SKIPPED) {
    // Never the library's own pick for a gap: the wall time one hour on, read again.
    info = zone.At(wall + 3600);
    // With a one-hour gap from 02:00, 02:30 is read as 03:30. Only a longer gap, such as a skipped
    // day, can still be skipped here.
    if (info.kind == absl::TimeZone::TimeInfo::SKIPPED) return std::nullopt;
  }
  // A repeated time's `pre` is the earlier of its two instants.
  return to_ms(info.pre);
}

std::optional<CivilSecond> read_local_time(std::string_view text) { return read_local(text::trim(text)); }

std::optional<std::int64_t> local_to_utc_ms(std::string_view text, std::string_view zone) {
  auto wall = read_local_time(text);
  if (!wall) return std::nullopt;
  return local_to_utc_ms(*wall, zone_named(zone));
}

std::string utc_ms_to_local(std::int64_t ms, std::string_view zone) {
  // Division truncates towards zero, so negative remainders step back one second: -1 ms belongs to
  // second -1, not 0.
  std::int64_t secs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  CivilSecond c = zone_named(zone).At(absl::FromUnixSeconds(secs)).cs;
  if (c.year() < -262144 || c.year() > 262143) return {};
  // Pads to four digits and signs what lies outside 0 to 9999: 44 gives "0044", -5 gives "-0005",
  // 12024 gives "+12024".
  std::string year = std::to_string(c.year() < 0 ? -c.year() : c.year());
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  if (c.year() < 0) year.insert(0, 1, '-');
  else if (c.year() > 9999) year.insert(0, 1, '+');
  char rest[32];
  std::snprintf(rest, sizeof rest, "-%02d-%02dT%02d:%02d:%02d", c.month(), c.day(), c.hour(), c.minute(), c.second());
  return year + rest;
}

std::optional<std::int64_t> parse_when(const std::optional<Json>& value, std::string_view default_zone) {
  if (!value) return std::nullopt;
  const Json& v = *value;
  if (v.is_object()) {
    auto dt = v.find("dateTime");
    if (dt == v.end() || !dt->is_string()) return std::nullopt;
    std::string_view zone = default_zone;
    if (auto tz = v.find("timezone"); tz != v.end() && tz->is_string() && is_zone_name(tz->get_ref<const std::string&>()))
      zone = tz->get_ref<const std::string&>();
    // Nineteen characters are exactly "YYYY-MM-DDTHH:MM:SS", so a trailing fraction doesn't make
    // the layouts fail.
    return local_to_utc_ms(first_chars(dt->get_ref<const std::string&>(), 19), zone);
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // Must come first, since only this reader honours an offset; a text without one fails it and
    // is read in the default zone.
    if (auto t = read_rfc3339(s)) return t;
    return local_to_utc_ms(first_chars(s, 19), default_zone);
  }
  if (v.is_number()) {
    double d = v.get<double>();
    if (std::isnan(d)) return 0;
    // 1,700,000,000 is taken as seconds and becomes 1,700,000,000,000; that same value given
    // directly is already ms. Negative numbers count as seconds.
    if (d < 1e12) d *= 1000;
    // Casting a double outside the 64-bit range is undefined, so both ends are clamped first,
    // after the scaling that may push a value over.
    if (d >= 9223372036854775807.0) return kMax;
    if (d <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<absl::CivilDay> read_day(std::string_view s) {
  auto num = [&](std::size_t from, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // The length test must precede the indexing here and in `num`, which does no bounds check of its
  // own.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
  absl::CivilDay day(*y, *m, *d);
  if (day.year() != *y || day.month() != *m || day.day() != *d) return std::nullopt;
  return day;
}

}  // namespace keldrin::content

/*
 * Converts between milliseconds since the Unix epoch and RFC 3339 text by arithmetic alone, with
 * no zone data. `parse` reads the text through `Reader` into `Fields`, which `to_ms` checks and
 * turns into an instant; `format_utc` goes the other way. The two day functions are inverses that
 * count years from 1 March, which puts the leap day last and lets one linear formula give the
 * month starts.
 */
#include "core/rfc3339.h"

#include <fmt/format.h>

namespace keldrin::rfc3339 {
namespace {

constexpr std::int64_t ms_per_day = 86'400'000;

// Days from 1970-01-01 to a valid date. That date itself becomes year 1969, era 4, yoe 369, doy
// 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Taking 399 off a negative year makes the division round
  // down: -1 gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. On an era's last day, doe 146096, this is
  // (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool valid_date(int y, int m, int d) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

// A cursor over the text that moves only when a step succeeds, so after a failure another form can
// be tried at the same place. A failed `digits` may still have changed `out`.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool digits(int n, int& out) {
    if (i_ + static_cast<std::size_t>(n) > s_.size()) return false;
    out = 0;
    for (int k = 0; k < n; ++k) {
      const char ch = s_[i_ + static_cast<std::size_t>(k)];
      if (ch < '0' || ch > '9') return false;
      out = out * 10 + (ch - '0');
    }
    i_ += static_cast<std::size_t>(n);
    return true;
  }
  bool lit(char ch) {
    if (i_ < s_.size() && s_[i_] == ch) return ++i_, true;
    return false;
  }
  bool any_of(std::string_view set) {
    if (i_ < s_.size() && set.find(s_[i_]) != std::string_view::npos) return ++i_, true;
    return false;
  }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool done() const { return i_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<std::int64_t> to_ms(const Fields& f) {
  if (!valid_date(f.year, f.month, f.day) || f.hour < 0 || f.hour > 23 || f.minute < 0 || f.minute > 59 ||
      f.second < 0 || f.second > 59 || f.millis < 0 || f.millis > 999)
    return std::nullopt;
  // The offset is subtracted because it lies east of UTC: 10:00 at +02:00 is 08:00 UTC.
  const std::int64_t secs =
      days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) * 86400 +
      f.hour * 3600 + f.minute * 60 + f.second - std::int64_t{f.offset_minutes} * 60;
  return secs * 1000 + f.millis;
}

std::string format_utc(std::int64_t ms) {
  // 0000-01-01T00:00:00 and the last millisecond of 9999.
  constexpr std::int64_t first = -62'167'219'200'000, last = 253'402'300'799'999;
  if (ms < first || ms > last) return {};
  std::int64_t days = ms / ms_per_day, rest = ms % ms_per_day;
  // Division rounds toward zero, so instants before 1970 borrow a day: -1 ms becomes day -1 with
  // 86399999 ms, which is 1969-12-31T23:59:59.999.
  if (rest < 0) rest += ms_per_day, --days;
  const Civil c = civil_from_days(days);
  const auto secs = rest / 1000, millis = rest % 1000;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.y, c.m, c.d, secs / 3600,
                                secs / 60 % 60, secs % 60);
  if (millis) out += fmt::format(".{:03}", millis);
  out += "+00:00";
  return out;
}

std::optional<std::int64_t> parse(std::string_view text) {
  Reader r(text);
  Fields f;
  if (!r.digits(4, f.year) || !r.lit('-') || !r.digits(2, f.month) || !r.lit('-') || !r.digits(2, f.day) ||
      !r.any_of("Tt ") || !r.digits(2, f.hour) || !r.lit(':') || !r.digits(2, f.minute) || !r.lit(':') ||
      !r.digits(2, f.second))
    return std::nullopt;
  if (r.lit('.')) {
    int digit = 0, n = 0;
    while (r.digits(1, digit)) {
      if (n < 3) f.millis = f.millis * 10 + digit;
      ++n;
    }
    if (n == 0) return std::nullopt;
    // Short fractions are scaled up to milliseconds: ".5" reads as 5 and becomes 500, while
    // ".1239" stays 123.
    for (int k = n; k < 3; ++k) f.millis *= 10;
  }
  if (!r.any_of("Zz")) {
    // The sign is read before any_of moves past it, as any_of doesn't tell which character
    // matched.
    const char sign = r.peek();
    int hh = 0, mm = 0;
    if (!r.any_of("+-") || !r.digits(2, hh) || !r.lit(':') || !r.digits(2, mm) || hh > 23 || mm > 59)
      return std::nullopt;
    f.offset_minutes = (hh * 60 + mm) * (sign == '-' ? -1 : 1);
  }
  if (!r.done()) return std::nullopt;
  return to_ms(f);
}

}  // namespace keldrin::rfc3339

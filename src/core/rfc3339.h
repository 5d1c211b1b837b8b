#pragma once
// RFC 3339 instants in UTC, as the companion exchange files and outside services write them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keldrin::rfc3339 {

// "2026-06-01T10:00:00+00:00", with ".mmm" only when the milliseconds are not zero. The zero
// offset is always "+00:00", never "Z". Empty outside the years 0000 to 9999, which the form
// cannot hold.
std::string format_utc(std::int64_t ms);

// "YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)" ("T" or a blank between date and time, either
// letter in any case) as ms since the epoch; digits of the fraction past the milliseconds are
// dropped. None for anything else, an impossible date or time included.
std::optional<std::int64_t> parse(std::string_view text);

// The instant of a UTC calendar date and time of day; none for an impossible one.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  int offset_minutes = 0;  // east of UTC
};
std::optional<std::int64_t> to_ms(const Fields& f);

}  // namespace keldrin::rfc3339

#pragma once
// Saturating arithmetic: totals clamp at the ends of the signed range instead of wrapping.
#include <cmath>
#include <cstdint>
#include <limits>

namespace keldrin {

inline std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

inline std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  const __int128 v = static_cast<__int128>(a) * static_cast<__int128>(b);
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Rounded half away from zero and clamped to the signed range; NaN gives 0.
inline std::int64_t sat_round(double v) {
  if (std::isnan(v)) return 0;
  v = std::round(v);
  // 2^63 is the first double past the signed range.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace keldrin

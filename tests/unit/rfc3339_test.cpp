/*
 * Checks UTC timestamp text in both directions: milliseconds since 1970 are formatted and parsed
 * back, then a wider set of input spellings is read, including ones that must be refused. An empty
 * string marks a time that cannot be written, and an empty optional marks text that cannot be
 * read.
 */
#include "core/rfc3339.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace keldrin {
namespace {

TEST(Rfc3339, WritesUtcWithPlusZeroAndMillisecondsOnlyWhenSet) {
  const struct {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {-5, "1969-12-31T23:59:59.995+00:00"},
      {1780308000000, "2026-06-01T10:00:00+00:00"},
      {1780308000070, "2026-06-01T10:00:00.070+00:00"},
      {951782400000, "2000-02-29T00:00:00+00:00"},
      {-62167219200000, "0000-01-01T00:00:00+00:00"},
      {253402300799999, "9999-12-31T23:59:59.999+00:00"},
      // Years the form cannot hold.
      {-62167219200001, ""},
      {253402300800000, ""},
      {std::numeric_limits<std::int64_t>::min(), ""},
      {std::numeric_limits<std::int64_t>::max(), ""},
  };
  // The text of -5 ends in .995 because the fraction counts up from the second below, 23:59:59.
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339::format_utc(c.ms), c.text) << c.ms;
    // An empty text has nothing to read back, so the round trip is skipped.
    if (*c.text) {
      EXPECT_EQ(rfc3339::parse(c.text), c.ms) << c.text;
    }
  }
}

TEST(Rfc3339, ReadsOffsetsAndCutsTheFractionToMilliseconds) {
  // Local time minus offset gives UTC: 16:30 at -05:30 is 22:00Z. Digits past the third are
  // dropped, not rounded, so .9999 before 1970 gives -1, where rounding would give 0.
  const struct {
    const char* text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"2026-06-02T00:00:00+02:00", 1780351200000},
      {"2026-06-01T22:00:00Z", 1780351200000},
      {"2026-06-01t22:00:00z", 1780351200000},
      {"2026-06-01 16:30:00-05:30", 1780351200000},
      {"2026-06-01T22:00:00.1Z", 1780351200100},
      {"2026-06-01T22:00:00.123999Z", 1780351200123},
      {"1969-12-31T23:59:59.9999Z", -1},
      {"", std::nullopt},
      {"2026-06-01", std::nullopt},
      {"2026-06-01T22:00:00", std::nullopt},
      {"2026-06-01T22:00:00.Z", std::nullopt},
      {"2026-06-01T22:00:00+0200", std::nullopt},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-06-01T24:00:00Z", std::nullopt},
      {"2026-06-01T22:00:00Z ", std::nullopt},
      {"+2026-06-01T22:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339::parse(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace keldrin

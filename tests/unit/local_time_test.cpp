/*
 * Checks the conversions between instants in epoch milliseconds and local calendar days, with the
 * time zone switched for each case, and then the ISO text of instants. Days are written as keys
 * such as 2024-03-31 and instants as UTC text, so a failure shows readable values. The cases lean
 * on days of 23 and 25 hours, where adding 24 hours to a midnight gives the wrong result. A
 * ZoneScope has to be alive before a conversion runs, because the functions take no zone argument.
 */
#include "core/local_time.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/clock.h"
#include "zone_scope.h"

namespace keldrin {
namespace {

using testing::ZoneScope;

// A malformed key fails the test but yields a default date, so the remaining cases of the table
// still run.
local::Date date_of(const char* key) {
  auto d = local::parse_key(key);
  EXPECT_TRUE(d) << key;
  return d.value_or(local::Date{});
}

// Zones whose clocks change at midnight (Sao Paulo in its daylight-saving years, Santiago, Havana,
// where midnight itself happens twice) and one that changes in the small hours (Berlin).
TEST(LocalTime, DayWindowsAcrossClockChanges) {
  // The start and end are UTC, so a change of offset shows in them. On 2018-11-04 Sao Paulo goes
  // from three hours behind UTC to two, so the day runs from 03:00Z to 02:00Z, which is 23 hours.
  struct {
    const char* zone;
    const char* day;
    const char* start;
    const char* end;
    int hours;
  } cases[] = {
      // Midnight never happens: the day starts at the first local time that does (01:00).
      {"America/Sao_Paulo", "2018-11-04", "2018-11-04T03:00:00.000Z", "2018-11-05T02:00:00.000Z", 23},
      {"America/Sao_Paulo", "2018-11-03", "2018-11-03T03:00:00.000Z", "2018-11-04T03:00:00.000Z", 24},
      // Clocks go back from midnight to 23:00, so the Saturday is 25 hours long.
      {"America/Sao_Paulo", "2018-02-17", "2018-02-17T02:00:00.000Z", "2018-02-18T03:00:00.000Z", 25},
      {"America/Santiago", "2024-04-06", "2024-04-06T03:00:00.000Z", "2024-04-07T04:00:00.000Z", 25},
      {"America/Santiago", "2024-09-08", "2024-09-08T04:00:00.000Z", "2024-09-09T03:00:00.000Z", 23},
      // Midnight happens twice: the earlier one begins the day and ends the one before.
      {"America/Havana", "2024-11-03", "2024-11-03T04:00:00.000Z", "2024-11-04T05:00:00.000Z", 25},
      {"America/Havana", "2024-11-02", "2024-11-02T04:00:00.000Z", "2024-11-03T04:00:00.000Z", 24},
      {"Europe/Berlin", "2024-03-31", "2024-03-30T23:00:00.000Z", "2024-03-31T22:00:00.000Z", 23},
      {"Europe/Berlin", "2024-10-27", "2024-10-26T22:00:00.000Z", "2024-10-27T23:00:00.000Z", 25},
      {"UTC", "1969-12-31", "1969-12-31T00:00:00.000Z", "1970-01-01T00:00:00.000Z", 24},
  };
  for (const auto& c : cases) {
    ZoneScope tz(c.zone);
    // The window is half open: its end is the first instant of the next day. The checks below
    // therefore test end - 1 as inside and end as outside.
    auto w = local::day_bounds(date_of(c.day));
    EXPECT_EQ(iso(w.start), c.start) << c.zone << " " << c.day;
    EXPECT_EQ(iso(w.end), c.end) << c.zone << " " << c.day;
    EXPECT_EQ(w.end - w.start, c.hours * 3'600'000LL) << c.zone << " " << c.day;
    // Every instant of the window belongs to the day, and none just outside it.
    EXPECT_EQ(local::key(local::day_of(w.start)), c.day) << c.zone;
    EXPECT_EQ(local::key(local::day_of(w.end - 1)), c.day) << c.zone;
    EXPECT_NE(local::key(local::day_of(w.start - 1)), c.day) << c.zone;
    EXPECT_NE(local::key(local::day_of(w.end)), c.day) << c.zone;
  }
}

TEST(LocalTime, DoubledAndMissingWallClockTimes) {
  // A time that occurs twice resolves to the earlier instant: 02:30 in Berlin on 2024-10-27 is
  // both 00:30Z and 01:30Z, and 00:30Z is expected. A time that is skipped resolves to the first
  // instant after the gap: 02:30 on 2024-03-31 gives 01:00Z, when the clocks there show 03:00.
  struct {
    const char* zone;
    const char* day;
    int hour, minute;
    local::Occurs occurs;
    const char* at;
  } cases[] = {
      {"Europe/Berlin", "2024-10-27", 2, 30, local::Occurs::twice, "2024-10-27T00:30:00.000Z"},
      {"Europe/Berlin", "2024-03-31", 2, 30, local::Occurs::never, "2024-03-31T01:00:00.000Z"},
      {"Europe/Berlin", "2024-03-31", 3, 0, local::Occurs::once, "2024-03-31T01:00:00.000Z"},
      {"Europe/Berlin", "2024-10-27", 3, 0, local::Occurs::once, "2024-10-27T02:00:00.000Z"},
      {"America/Sao_Paulo", "2018-02-17", 23, 30, local::Occurs::twice, "2018-02-18T01:30:00.000Z"},
      {"America/Sao_Paulo", "2018-11-04", 0, 30, local::Occurs::never, "2018-11-04T03:00:00.000Z"},
      {"America/Sao_Paulo", "2018-11-04", 0, 0, local::Occurs::never, "2018-11-04T03:00:00.000Z"},
      {"America/Santiago", "2024-04-06", 23, 59, local::Occurs::twice, "2024-04-07T02:59:00.000Z"},
      {"America/Havana", "2024-11-03", 0, 0, local::Occurs::twice, "2024-11-03T04:00:00.000Z"},
      {"America/Havana", "2024-11-03", 1, 0, local::Occurs::once, "2024-11-03T06:00:00.000Z"},
  };
  for (const auto& c : cases) {
    ZoneScope tz(c.zone);
    // The second argument is the time on the clock, not the time elapsed since midnight. On
    // 2024-10-27 in Berlin, 3:00 is passed as 10'800'000 ms but lies four hours after the day's
    // start, 22:00Z to 02:00Z.
    auto r = local::to_instant(date_of(c.day), (c.hour * 60 + c.minute) * 60'000LL);
    EXPECT_EQ(r.occurs, c.occurs) << c.zone << " " << c.day << " " << c.hour << ":" << c.minute;
    EXPECT_EQ(iso(r.ms), c.at) << c.zone << " " << c.day << " " << c.hour << ":" << c.minute;
  }
}

TEST(LocalTime, DatesOfInstantsAndWeeksFromMonday) {
  // Instant -1 needs rounding down, as rounding toward zero would put it in 1970. The first Berlin
  // case is 23:30Z on the 30th, which is already 00:30 on the 31st there. Week starts may fall in
  // an earlier month or year than the day itself.
  struct {
    const char* zone;
    std::int64_t ms;
    const char* day;
    const char* monday;
  } cases[] = {
      {"UTC", -1, "1969-12-31", "1969-12-29"},
      {"UTC", 0, "1970-01-01", "1969-12-29"},
      // The last instant before the skipped midnight is still Saturday.
      {"America/Sao_Paulo", 1541300399999, "2018-11-03", "2018-10-29"},
      {"America/Sao_Paulo", 1541300400000, "2018-11-04", "2018-10-29"},  // a Sunday
      {"America/Sao_Paulo", 1541386800000, "2018-11-05", "2018-11-05"},  // Monday starts its own week
      // The repeated hour before midnight belongs to Saturday both times.
      {"America/Santiago", 1712458800000, "2024-04-06", "2024-04-01"},
      {"America/Santiago", 1712462400000, "2024-04-07", "2024-04-01"},
      {"Europe/Berlin", 1711841400000, "2024-03-31", "2024-03-25"},
      {"Europe/Berlin", 1735603200000, "2024-12-31", "2024-12-30"},
      {"Europe/Berlin", 1704063600000, "2024-01-01", "2024-01-01"},
  };
  for (const auto& c : cases) {
    ZoneScope tz(c.zone);
    auto d = local::day_of(c.ms);
    EXPECT_EQ(local::key(d), c.day) << c.zone << " " << c.ms;
    EXPECT_EQ(local::key(local::week_start(d)), c.monday) << c.zone << " " << c.ms;
    // Weekdays count from 0 for Monday.
    EXPECT_EQ(local::weekday(local::week_start(d)), 0);
  }
}

TEST(LocalTime, InstantsBeyondTheCalendarGiveToday) {
  ZoneScope tz("Europe/Berlin");
  for (auto ms : {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    // Midnight may pass during the test, so today is read before and after the conversion and
    // either date is accepted.
    auto before = local::today();
    auto d = local::day_of(ms);
    EXPECT_TRUE(d == before || d == local::today()) << ms;
  }
}

TEST(LocalTime, DayKeys) {
  // A key needs the exact padded form as well as a date that exists. The case with a plus sign has
  // the right length and would pass a number parser that accepts signs.
  struct {
    const char* text;
    bool ok;
  } cases[] = {{"2024-02-29", true},  {"2023-02-29", false}, {"2024-13-01", false}, {"2024-1-01", false},
               {"2024/01/01", false}, {"+024-01-01", false}, {"", false},           {"2024-01-01 ", false}};
  for (const auto& c : cases) {
    auto d = local::parse_key(c.text);
    EXPECT_EQ(d.has_value(), c.ok) << c.text;
    if (d) {
      // Formatting an accepted key must give back the same text.
      EXPECT_EQ(local::key(*d), c.text);
    }
  }
}

TEST(Iso, EveryInstantIncludingNegativeAndLongYears) {
  // Negative instants round down, so -1 ends in .999 and the smallest value, which ends in 808,
  // gives .192. Years are padded to four characters with the minus sign included, hence -001, and
  // longer years are written in full without a plus sign.
  struct {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},
      {951'868'799'999, "2000-02-29T23:59:59.999Z"},
      {-2'203'891'200'000, "1900-03-01T00:00:00.000Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {253'402'300'800'000, "10000-01-01T00:00:00.000Z"},
      {-62'167'219'200'000, "0000-01-01T00:00:00.000Z"},
      {-62'167'219'200'001, "-001-12-31T23:59:59.999Z"},
      {std::numeric_limits<std::int64_t>::max(), "292278994-08-17T07:12:55.807Z"},
      {std::numeric_limits<std::int64_t>::min(), "-292275055-05-16T16:47:04.192Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso(c.ms), c.text) << c.ms;
}

}  // namespace
}  // namespace keldrin

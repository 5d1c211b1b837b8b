// Wall-clock times in the content zone and the posting-time planner.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <sstream>

#include "content/local_time.h"
#include "content/planner.h"
#include "content/settings.h"
#include "core/process.h"
#include "library/library.h"
#include "test_util.h"

namespace keldrin {
namespace {

using content::local_to_utc_ms;
using content::parse_when;
using content::utc_ms_to_local;

// Checks how wall-clock text, JSON values and UTC milliseconds convert into each other, then how
// the planner turns them into posting times. The conversions are tested with fixed cases around
// clock changes and against Python's zone data. The planner tests use a temporary library: they
// write posts and settings as rows, and plan() lays the given settings over the defaults before
// calling plan_times. Each item gets a day and a slot that is late enough and keeps its distance
// from posts on the same networks. Instants are in milliseconds, and results beyond the 64-bit
// range saturate.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ContentLocalTime, WallTimesToInstants) {
  struct Case {
    const char* zone;
    const char* text;
    // Empty when the text must be refused, either as malformed or because no such local time
    // exists.
    std::optional<std::int64_t> ms;
  };
  // A skipped time moves one hour on the wall clock, whatever the size of the gap. In New York
  // 02:30 becomes 03:30, which is 07:30 UTC. At Lord Howe 02:15 becomes 03:15 although the clocks
  // jump just 30 minutes, giving 16:15 UTC the day before. An hour on does not help in Apia, where
  // the whole day is missing. Single-digit months, days and hours are accepted, but a zone suffix,
  // a date without a time and 24:00 are not.
  const Case cases[] = {
      {"America/New_York", "2026-03-08T02:30", 1772955000000},  // skipped: one hour on
      {"America/New_York", "2026-11-01T01:30", 1793511000000},  // repeated: the first
      {"Australia/Lord_Howe", "2026-10-04T02:15", 1791044100000},  // a 30-minute gap
      {"Australia/Lord_Howe", "2026-04-05T01:45", 1775313900000},
      {"Pacific/Apia", "2011-12-30T12:00", std::nullopt},  // the day that never was
      {"America/New_York", "2040-07-01T12:00", 2224771200000},  // past the last written change
      {"America/New_York", "2026-06-01T18:00:00Z", std::nullopt},
      {"America/New_York", "2026-02-30T10:00", std::nullopt},
      {"America/New_York", "2026-06-01T24:00", std::nullopt},
      {"America/New_York", "2026-06-01", std::nullopt},
      {"America/New_York", "2026-6-1T9:05", 1780319100000},
      {"UTC", "1970-01-01 00:00:00", 0},
      {"UTC", "+1970-01-01T00:00", 0},
      {"UTC", "99999999999999999999-01-01T00:00", std::nullopt},
      {"UTC", "12345-01-01T00:00", std::nullopt},  // four digits at most without a sign
  };
  for (const auto& c : cases) EXPECT_EQ(local_to_utc_ms(c.text, c.zone), c.ms) << c.zone << " " << c.text;
  // Blanks around the text, a space in place of the T and missing seconds make no difference to
  // the instant.
  EXPECT_EQ(local_to_utc_ms(" 2026-06-01 18:00 ", "Europe/Berlin"), local_to_utc_ms("2026-06-01T18:00", "Europe/Berlin"));
  EXPECT_EQ(local_to_utc_ms("2026-06-01T18:00:00", "Europe/Berlin"), 1780329600000);
}

TEST(ContentLocalTime, InstantsToWallTimes) {
  EXPECT_EQ(utc_ms_to_local(0, "UTC"), "1970-01-01T00:00:00");
  // Rounds down, not towards zero: one millisecond before the epoch belongs to the last second of
  // 1969.
  EXPECT_EQ(utc_ms_to_local(-1, "UTC"), "1969-12-31T23:59:59");
  EXPECT_EQ(utc_ms_to_local(1793511000000, "America/New_York"), "2026-11-01T01:30:00");
  // An hour after the instant above, yet the same wall time, because the clocks went back in
  // between. Local text alone can't tell the two apart, and reading it back gives the first. The
  // 999 ms are dropped.
  EXPECT_EQ(utc_ms_to_local(1793514600999, "America/New_York"), "2026-11-01T01:30:00");
  // Instants too far out for a calendar date give empty text, so callers have to expect an empty
  // string.
  EXPECT_EQ(utc_ms_to_local(kMax, "UTC"), "");
  EXPECT_EQ(utc_ms_to_local(kMin, "Europe/Berlin"), "");
}

TEST(ContentLocalTime, PublicationTimesInEveryShape) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> ms;
  };
  // An unknown zone name, or one shaped like a path, falls back to the zone argument: 18:00 is
  // then New York time, 22:00 UTC. Bare numbers are seconds or milliseconds depending on their
  // size, and huge ones saturate. Text with a valid offset keeps its fraction to the millisecond.
  // Without an offset, or with an impossible one such as +25:00, the date and time are read in the
  // given zone and what follows is ignored.
  const Case cases[] = {
      {R"({"dateTime":"2026-06-01T18:00:00.000","timezone":"Europe/Berlin"})", 1780329600000},
      {R"({"dateTime":"2026-06-01T18:00:00.000","timezone":"Mars/Base"})", 1780351200000},
      {R"({"dateTime":"2026-06-01T18:00:00","timezone":"../../etc/passwd"})", 1780351200000},
      {R"({"timezone":"Europe/Berlin"})", std::nullopt},
      {R"({"dateTime":5})", std::nullopt},
      {R"(1767225600)", 1767225600000},
      {R"(1767225600000)", 1767225600000},
      {R"(1767225600.9)", 1767225600900},
      {R"(-1.5)", -1500},
      {R"(1e300)", kMax},
      {R"(-1e300)", kMin},
      {R"("2026-06-01T18:00:00+02:00")", 1780329600000},
      {R"("2026-06-01T16:00:00.123456Z")", 1780329600123},
      {R"("2026-06-01 18:00:00")", 1780351200000},
      {R"("2026-06-01T18:00:00.5")", 1780351200000},
      {R"("2026-06-01T18:00:00+25:00")", 1780351200000},
      {R"("Ünïcödé-06-01T18:00:00")", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(true)", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_when(Json::parse(c.json), "America/New_York"), c.ms) << c.json;
  EXPECT_EQ(parse_when(std::nullopt, "UTC"), std::nullopt);
  // An offset in the text fixes the instant, so the zone argument must have no effect.
  for (const char* zone : {"UTC", "Asia/Tokyo", "Pacific/Kiritimati"})
    EXPECT_EQ(parse_when(Json("2026-06-01T18:00:00+02:00"), zone), 1780329600000) << zone;
  // A first part of 19 characters, not bytes: the fraction after them is ignored.
  EXPECT_EQ(parse_when(Json::parse(R"({"dateTime":"2026-06-01T18:00:00é"})"), "UTC"), 1780336800000);
}

// Random unique and repeated wall times of 1900-2100 against Python's own zone reading.
TEST(ContentLocalTime, AgreesWithPythonOnRandomWallTimes) {
  // Draws 60 times for each of 40 zones from a fixed seed, so every run checks the same times. The
  // first 20 kept per zone are moved to 2038-2100, where changes have to be worked out from a
  // zone's rule. fold=0 picks the first of two repeated times, as local_to_utc_ms does. A time
  // that does not survive the trip to UTC and back was skipped by a clock change and is left out,
  // since Python treats those differently.
  const char* script = R"PY(
import random
from datetime import datetime, timezone, timedelta
from zoneinfo import ZoneInfo
zones = ["America/New_York","America/Los_Angeles","America/Chicago","America/Sao_Paulo","America/Asuncion",
 "America/Santiago","America/Havana","America/St_Johns","America/Godthab","Europe/London","Europe/Berlin",
 "Europe/Moscow","Europe/Dublin","Europe/Lisbon","Africa/Casablanca","Africa/Cairo","Asia/Tehran","Asia/Jerusalem",
 "Asia/Kolkata","Asia/Kathmandu","Asia/Tokyo","Asia/Shanghai","Asia/Gaza","Australia/Sydney","Australia/Lord_Howe",
 "Australia/Adelaide","Pacific/Auckland","Pacific/Chatham","Pacific/Apia","Pacific/Norfolk","Atlantic/Azores",
 "America/Mexico_City","America/Halifax","Antarctica/Troll","Europe/Chisinau","Asia/Amman","Asia/Beirut",
 "Pacific/Easter","US/Eastern","Etc/GMT+5"]
rng = random.Random(52)
out = []
for z in zones:
  tz = ZoneInfo(z)
  n = 0
  while n < 60:
    d = datetime(1900,1,1) + timedelta(seconds=rng.randrange(0, 200*366*86400))
    if d.year > 2100: continue
    if n < 20: d = d.replace(year=rng.randrange(2038, 2101))
    try: d = d.replace()
    except ValueError: continue
    loc = d.replace(tzinfo=tz, fold=0)
    back = loc.astimezone(timezone.utc).astimezone(tz).replace(tzinfo=None)
    if back != d: continue  # skipped by a clock change
    out.append("%s %s %d" % (z, d.strftime("%Y-%m-%dT%H:%M:%S"), int(loc.timestamp()) * 1000))
    n += 1
print("\n".join(out))
)PY";
  auto r = process::run({"python3", "-c", script});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->exit_code, 0) << r->err;
  std::istringstream lines(r->out);
  std::string zone, wall;
  std::int64_t ms = 0;
  int n = 0, after_2037 = 0;
  // Splitting on blanks works because zone names have none and the wall time joins date and time
  // with a T.
  while (lines >> zone >> wall >> ms) {
    EXPECT_EQ(local_to_utc_ms(wall, zone), ms) << zone << " " << wall;
    EXPECT_EQ(utc_ms_to_local(ms, zone), wall) << zone << " " << ms;
    ++n;
    // The years all have four digits, so comparing them as text orders them as numbers.
    after_2037 += wall.compare(0, 4, "2037") > 0;
  }
  // 40 zones times 60, and 40 times 20 for the late years. Without these counts a script that
  // printed too little would pass unnoticed.
  EXPECT_EQ(n, 2400);
  EXPECT_GE(after_2037, 800);
}

class ContentPlannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = Library::open(tmp / "data");
    ASSERT_TRUE(l) << l.error();
    lib = *l;
    // Two videos with one version each, so a test can tell the planned video's own posts from
    // those of another.
    sql(R"(INSERT INTO c_videos(id, source_path, created_at) VALUES (1, '/a.mp4', 0), (2, '/b.mp4', 0);
           INSERT INTO c_variants(id, video_id, variant_no) VALUES (1, 1, 1), (2, 2, 1);)");
  }
  void sql(const std::string& text) {
    auto c = lib->conn.lock();
    auto r = c->exec(text);
    ASSERT_TRUE(r) << r.error();
  }
  void post(std::int64_t variant, const char* network, const char* status, std::int64_t at) {
    auto c = lib->conn.lock();
    ASSERT_TRUE(c->execute(
        "INSERT INTO c_posts(variant_id, platform, post_type, status, scheduled_at_utc) VALUES(?1, ?2, 'reel', ?3, ?4)",
        variant, network, status, at));
  }
  // Each item is the list of networks one post goes to. `video` names the video being planned,
  // whose own drafts do not block it; `now` is passed in to keep results independent of the clock.
  Result<std::vector<std::int64_t>> plan(Json settings, std::vector<std::vector<std::string>> items,
                                         absl::CivilDay start, std::optional<std::int64_t> video, std::int64_t now) {
    auto c = lib->conn.lock();
    Json s = content::default_settings();
    for (auto& [k, v] : settings.items()) s[k] = v;
    return content::plan_times(*c, s, items, start, video, now);
  }

  TempDir tmp;
  std::shared_ptr<Library> lib;
  const Json ny = {{"tz", "America/New_York"}};
  const absl::CivilDay d{2026, 6, 1};
  // 18:00, 16:00 and 17:30 in New York on day d, and 18:00 the day after. The default plan tries
  // 18:00 first and then 16:00, which is why a clash below leads to k1600.
  static constexpr std::int64_t k1800 = 1780351200000, k1600 = 1780344000000, k1730 = 1780349400000,
                                kNext1800 = 1780437600000;
};

TEST_F(ContentPlannerTest, DaysStepByTheCalendarInTheContentZone) {
  Json s = {{"tz", "America/New_York"}, {"post_slots", "18:00"}};
  // 18:00 on 7, 8 and 9 March. The first step is 82,800,000 ms, or 23 hours, because the clocks go
  // forward on the 8th; adding a fixed 24 hours would give 19:00.
  const std::vector<std::int64_t> want = {1772924400000, 1773007200000, 1773093600000};
  EXPECT_EQ(plan(s, {{"instagram"}, {"instagram"}, {"instagram"}}, absl::CivilDay(2026, 3, 7), 1, 0).value(), want);
  // The machine's own zone plays no part.
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the text that getenv points to. Afterwards `old`
  // serves only to tell whether TZ was set at all.
  std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  EXPECT_EQ(plan(s, {{"instagram"}, {"instagram"}, {"instagram"}}, absl::CivilDay(2026, 3, 7), 1, 0).value(), want);
  old ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
}

TEST_F(ContentPlannerTest, EarliestTimeAndOneDayPerItem) {
  Json s = ny;
  s["post_slots"] = "18:00, 16:00";
  // The default lead is 45 minutes: at 17:30 the earliest time is 18:15, so both slots of the day
  // are out and the item moves to the next day.
  EXPECT_EQ(plan(s, {{"instagram"}}, d, std::nullopt, k1730).value(), std::vector<std::int64_t>{kNext1800});
  // Exactly the earliest time is allowed.
  EXPECT_EQ(plan(s, {{"instagram"}}, d, std::nullopt, k1800 - 2'700'000).value(), std::vector<std::int64_t>{k1800});
  // The second item takes the next day although 16:00 is still free on the first.
  EXPECT_EQ(plan(ny, {{"instagram"}, {"instagram"}}, d, std::nullopt, 0).value(),
            (std::vector<std::int64_t>{k1800, kNext1800}));
}

TEST_F(ContentPlannerTest, SpacingOnSharedNetworksOnly) {
  // 18:30 is half an hour from 18:00, less than the default two hours, but two and a half hours
  // from 16:00. So 16:00 is the slot that fits.
  post(2, "instagram", "scheduled", k1800 + 1'800'000);  // 18:30, another video
  EXPECT_EQ(plan(ny, {{"instagram"}}, d, 1, 0).value(), std::vector<std::int64_t>{k1600});
  EXPECT_EQ(plan(ny, {{"tiktok"}}, d, 1, 0).value(), std::vector<std::int64_t>{k1800});
  // One shared network is enough to block the time for the whole item.
  EXPECT_EQ(plan(ny, {{"tiktok", "instagram"}}, d, 1, 0).value(), std::vector<std::int64_t>{k1600});
  // Exactly the spacing away does not clash.
  sql("DELETE FROM c_posts");
  post(2, "instagram", "scheduled", k1800 + 7'200'000);
  EXPECT_EQ(plan(ny, {{"instagram"}}, d, 1, 0).value(), std::vector<std::int64_t>{k1800});
  // A spacing of 0 never clashes.
  post(2, "instagram", "scheduled", k1800);
  // A negative spacing counts as 0, so even a post at the very same moment on the same network is
  // allowed.
  EXPECT_EQ(plan({{"tz", "America/New_York"}, {"min_gap_min", -5}}, {{"instagram"}}, d, 1, 0).value(),
            std::vector<std::int64_t>{k1800});
}

TEST_F(ContentPlannerTest, SpacingAndSlotSettings) {
  struct Gap {
    Json value;
    std::int64_t ms;
  };
  // Minutes are cut to whole ones: "90.9" gives 90, or 5,400,000 ms. Text that is no decimal
  // number, the empty string and a boolean fall back to 120 minutes. NaN counts as 0, while values
  // too large for the range become kMax instead of overflowing.
  const Gap gaps[] = {{-5, 0},          {"-5", 0},     {"90.9", 5'400'000}, {"word", 7'200'000}, {true, 7'200'000},
                      {"", 7'200'000},  {120, 7'200'000}, {120.7, 7'200'000}, {"1e30", kMax},   {"inf", kMax},
                      {"NaN", 0},       {"+30", 1'800'000}, {" 45 ", 2'700'000}, {"0x10", 7'200'000}};
  for (const auto& g : gaps) EXPECT_EQ(content::spacing_of(Json{{"min_gap_min", g.value}}), g.ms) << g.value;

  using content::Slot;
  struct Slots {
    Json value;
    std::vector<Slot> slots;
  };
  // Entries that are not a valid hour and minute are dropped one by one, and 18:00 steps in only
  // when none is left. Order and repeats are kept, since the order is the order of preference.
  const Slots cases[] = {
      {"x, 25:00", {{18, 0}}},
      {"9:30, 18:00, 9:30", {{9, 30}, {18, 0}, {9, 30}}},
      {nullptr, {{18, 0}}},
      {" 7:5 ,23:59,24:00,1:60,", {{7, 5}, {23, 59}}},
      {"18:00:00, 123:00", {{18, 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(content::slots_of(Json{{"post_slots", c.value}}), c.slots) << c.value;
}

TEST_F(ContentPlannerTest, WhichPostsTakeATime) {
  post(1, "instagram", "draft", 100);
  post(2, "instagram", "draft", 200);
  post(2, "tiktok", "failed", 300);
  post(1, "youtube", "scheduled", 400);
  post(1, "youtube", "published", 500);
  post(2, "facebook", "removed", 600);
  // Of these remote entries only the first counts. The others have a time that is text or a
  // fraction, networks that are not a list, or no object at all. Within the first, a network whose
  // name is missing or not text still takes the time, under an empty name.
  sql(R"(INSERT INTO settings(key, value) VALUES('content_remote', '{"at":1,"posts":[
        {"at":700,"networks":[{"network":"Instagram"},{"network":5},{"status":"x"}]},
        {"at":"123","networks":[{"network":"tiktok"}]}, {"at":1.5,"networks":[{"network":"tiktok"}]},
        {"at":800,"networks":"instagram"}, 7]}'))");
  auto c = lib->conn.lock();
  // The local rows come in no fixed order and are sorted. The last three pairs are the remote
  // ones, which follow in the order of the setting and are left as they are.
  auto sorted = [](const content::Busy& b) {
    auto p = b.pairs();
    std::sort(p.begin(), p.begin() + static_cast<long>(p.size() - 3));
    return p;
  };
  using P = std::vector<std::pair<std::int64_t, std::string>>;
  // Planning video 1 leaves out its own draft at 100, but its scheduled post at 400 still counts.
  // Published and removed posts are absent in both lists.
  EXPECT_EQ(sorted(content::busy_times(*c, 1).value()),
            (P{{200, "instagram"}, {300, "tiktok"}, {400, "youtube"}, {700, "instagram"}, {700, ""}, {700, ""}}));
  EXPECT_EQ(sorted(content::busy_times(*c, std::nullopt).value()),
            (P{{100, "instagram"}, {200, "instagram"}, {300, "tiktok"}, {400, "youtube"}, {700, "instagram"}, {700, ""},
               {700, ""}}));
}

TEST_F(ContentPlannerTest, RemotePostsBlockTheirNetworks) {
  // The name matches whatever its case, so 18:00 is blocked. The second time is text and is
  // ignored, so 16:00 stays free.
  sql(R"(INSERT INTO settings(key, value) VALUES('content_remote',
        '{"posts":[{"at":1780351200000,"networks":[{"network":"Instagram"}]},
                   {"at":"1780344000000","networks":[{"network":"instagram"}]}]}'))");
  EXPECT_EQ(plan(ny, {{"instagram"}}, d, 1, 0).value(), std::vector<std::int64_t>{k1600});
}

TEST_F(ContentPlannerTest, NoFreeTimeAndInstantsNearTheLimits) {
  // A spacing that saturates, against posts at the far ends of time: every day clashes, cleanly.
  sql(R"(INSERT INTO settings(key, value) VALUES('content_remote',
        '{"posts":[{"at":9223372036854775807,"networks":[{"network":"instagram"}]},
                   {"at":-9223372036854775808,"networks":[{"network":"tiktok"}]}]}'))");
  for (const char* gap : {"1e30", "inf"}) {
    Json s = ny;
    s["min_gap_min"] = gap;
    auto r = plan(s, {{"youtube"}, {"instagram"}}, d, 1, 0);
    // YouTube alone has no clash, but the post at the highest instant is nearer than the saturated
    // spacing to every Instagram slot. One item without a time fails the whole plan.
    EXPECT_EQ(r.error(), "No free time in the next two months. Check Settings → Default plan.") << gap;
    // The lowest instant lies more than the saturated spacing away: no clash, and no overflow.
    EXPECT_EQ(plan(s, {{"tiktok"}}, d, 1, 0).value(), std::vector<std::int64_t>{k1800}) << gap;
    EXPECT_FALSE(plan(s, {{"youtube"}}, d, 1, kMax)) << "an earliest time past the limit saturates";
  }
  // The 60th day is still tried; the 61st is not.
  Json s = ny;
  // With a single slot a day, one post is enough to fill that day.
  s["post_slots"] = "18:00";
  // Fills days 1 to 59. Steps of 24 hours are exact here because New York has no clock change in
  // June or July.
  for (int day = 0; day < 59; ++day) post(2, "instagram", "scheduled", k1800 + day * 86'400'000LL);
  EXPECT_EQ(plan(s, {{"instagram"}}, d, 1, 0).value(), std::vector<std::int64_t>{k1800 + 59 * 86'400'000LL});
  post(2, "instagram", "scheduled", k1800 + 59 * 86'400'000LL);
  EXPECT_FALSE(plan(s, {{"instagram"}}, d, 1, 0));
}

}  // namespace
}  // namespace keldrin

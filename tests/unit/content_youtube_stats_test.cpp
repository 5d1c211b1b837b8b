// The YouTube pull against the scheduling service's stand-in: the four request shapes probed and
// written to the debug text, the choice among them, and the chunked pull with the chosen one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content/youtube_stats.h"
#include "fakes/metricool.h"
#include "fakes/youtube_shapes.h"

using namespace keldrin;
using fakes::Metricool;
using fakes::YouTubeShapes;
using Script = fakes::YouTubeShapes::Script;

namespace {

constexpr std::int64_t kDay = 24 * 3600 * 1000;
constexpr std::int64_t kNow = 1780315200000;  // 2026-06-01T12:00:00Z
const std::string kFailed =
    "Metricool returned no YouTube videos for these dates (details in content-debug.log)";

// `n` videos published on consecutive days from the day given (of May 2026 unless another month
// is named), ids from `first`.
std::vector<Json> videos(int n, int day, int first = 1, int month = 5) {
  std::vector<Json> out;
  // The day is not carried into the next month, so day + n - 1 must exist: videos(25, 5) ends on
  // the 29th.
  for (int i = 0; i < n; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2026-%02d-%02dT10:00:00Z", month, day + i);
    out.push_back(YouTubeShapes::video("v" + std::to_string(first + i), at));
  }
  return out;
}

class YouTubeStatsTest : public ::testing::Test {
 protected:
  YouTubeStatsTest() { mc.blog_id = "B"; }

  // `from` bounds the chunked pull that follows the choice. The probes have a window of their own,
  // 30 days back to one day ahead: 2026-05-02 12:00 to 2026-06-02 12:00 UTC.
  Result<std::vector<content::Stat>> pull(std::int64_t from = kNow - 60 * kDay,
                                          const std::string& tz = "UTC") {
    debug.clear();
    content::Mc client{mc.token, mc.user_id, mc.blog_id,
                       http::Client(mc.url("/api"), std::chrono::seconds(30))};
    return content::youtube_stats(client, Json{{"tz", tz}}, tz, from, kNow, kNow - 30 * kDay, kNow + kDay,
                                  debug);
  }
  // The debug entry of one probe, from its heading to the next.
  std::string entry(int shape) {
    auto at = debug.find("\n[youtube " + std::to_string(shape) + "]");
    if (at == std::string::npos) return "";
    // Entries are parted by a blank line. The first of the two newlines closes this entry and the
    // second opens the next heading, so the + 1 below keeps the first. The last entry runs to the
    // end of the text, with any line naming the chosen shape.
    auto end = debug.find("\n\n[youtube ", at + 1);
    return debug.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }

  // Must stay above `shapes`, whose initialiser takes it: members are built in the order they are
  // declared.
  Metricool mc;
  YouTubeShapes shapes{mc};
  std::string debug;
};

TEST_F(YouTubeStatsTest, TheShapeWithTheMostVideosInRangeIsUsed) {
  Json fifty = videos(25, 5);
  for (auto& v : videos(25, 5, 100)) fifty.push_back(v);
  // Among "only old videos", shape 3 has one of 2 May at 10:00, two hours before the probe window
  // opens, so even that one is out of range. Videos sent with status 500 do not count either, nor
  // do the fifty sent with 403, which lose to a single video in a good answer.
  struct Case {
    const char* what;
    std::vector<std::pair<int, YouTubeShapes::Script>> scripts;
    int chosen;  // -1: none
  } cases[] = {
      {"tie keeps the earlier",
       {{0, Script::listing(videos(5, 10))}, {2, Script::listing(videos(5, 10))}},
       0},
      {"six beat five",
       {{0, Script::listing(videos(5, 10))},
        {1, Script::listing(videos(6, 10)).wrapped("videos")},
        {2, Script::listing(videos(5, 10)).wrapped("list", true)}},
       1},
      {"a refusal never wins",
       {{0, Script::text(Json{{"videos", fifty}}.dump(), 403)}, {3, Script::listing(videos(1, 10))}},
       3},
      {"only old videos",
       {{0, Script::listing(videos(5, 1, 1, 4))},
        {1, Script::listing(videos(1, 1, 1, 4))},
        {2, Script::listing(videos(3, 25, 1, 4))},
        {3, Script::listing(videos(1, 2, 1, 5))}},
       -1},
      {"nothing in range but a 2xx elsewhere",
       {{1, Script::listing({}, 201)}, {2, Script::listing(videos(4, 20), 500)}},
       -1},
      {"a dropped probe", {{1, Script::dropped()}, {2, Script::listing(videos(2, 20))}}, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Scripts stay set between cases, so all four are reset before this case's own are laid over
    // them.
    for (int i = 0; i < 4; ++i) shapes.script(i, {});
    for (auto& [shape, script] : c.scripts) shapes.script(shape, script);
    auto r = pull();
    for (int i = 0; i < 4; ++i) EXPECT_NE(entry(i), "") << i;
    if (c.chosen < 0) {
      EXPECT_EQ(r ? "answered" : r.error(), kFailed);
      EXPECT_EQ(debug.find("using youtube shape"), std::string::npos);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_NE(debug.find("\nusing youtube shape " + std::to_string(c.chosen) + "\n"), std::string::npos)
          << debug;
      EXPECT_FALSE(r->empty());
    }
  }
  // The refused probe's entry shows its status and its body's first 1500 characters.
  shapes.script(0, Script::text(std::string(1400, 'a') + std::string(300, 'b'), 403));
  (void)pull();
  // The 1400 a's leave room for 100 of the 300 b's within 1500. The newline right after them shows
  // that the rest is cut.
  EXPECT_NE(entry(0).find("\nstatus 403 \u00b7 0 items \u00b7 0 in range\n" + std::string(1400, 'a') +
                          std::string(100, 'b') + "\n"),
            std::string::npos)
      << entry(0).substr(0, 200);
  // A probe whose connection drops shows status 0 and the client's error text.
  shapes.script(1, Script::dropped());
  (void)pull();
  const std::string dropped = entry(1);
  const std::string head = "\nstatus 0 \u00b7 0 items \u00b7 0 in range\n";
  ASSERT_NE(dropped.find(head), std::string::npos) << dropped;
  // The + 1 allows for the entry's closing newline, so an entry that ends with the status line
  // fails.
  EXPECT_GT(dropped.size(), dropped.find(head) + head.size() + 1) << "no error text";
}

TEST_F(YouTubeStatsTest, EveryProbeCarriesTheIdsAndTokenAndItsOwnDates) {
  shapes.script(2, Script::listing(videos(3, 10)));
  auto r = pull(kNow - 10 * kDay, "America/Argentina/Buenos_Aires");
  ASSERT_TRUE(r) << r.error();
  auto seen = mc.seen();
  // Four probes in the order of their numbers, then the chosen shape's pull, whose range is short
  // enough for one chunk.
  ASSERT_EQ(seen.size(), 5u);
  // 12:00 UTC is 09:00 in Buenos Aires.
  EXPECT_EQ(seen[0].target,
            "/api/v2/analytics/posts/youtube?from=2026-05-02T09:00:00&to=2026-06-02T09:00:00"
            "&timezone=America%2FArgentina%2FBuenos_Aires&userId=U&blogId=B");
  EXPECT_EQ(seen[1].target,
            "/api/v2/analytics/posts/"
            "youtube?from=2026-05-02&to=2026-06-02&timezone=America%2FArgentina%2FBuenos_Aires"
            "&userId=U&blogId=B");
  // Shape 2 writes its days without dashes and is the one probe that sends no timezone.
  EXPECT_EQ(seen[2].target, "/api/stats/youtube/videos?start=20260502&end=20260602&userId=U&blogId=B");
  EXPECT_EQ(
      seen[3].target,
      "/api/stats/youtube/videos?start=2026-05-02&end=2026-06-02&timezone=America%2FArgentina%2FBuenos_Aires"
      "&userId=U&blogId=B");
  // The one chunk, from `from` to the end cap.
  EXPECT_EQ(seen[4].target, "/api/stats/youtube/videos?start=20260522&end=20260602&userId=U&blogId=B");
  for (auto& s : seen) {
    EXPECT_EQ(s.header("X-Mc-Auth"), mc.token);
    EXPECT_EQ(s.header("Accept"), "application/json");
  }
  // The debug text shows paths without the base and the ids.
  EXPECT_NE(debug.find("\n[youtube 2] GET /stats/youtube/videos?start=20260502&end=20260602\n"),
            std::string::npos);

  // A zone with a "+" goes encoded, so it is not read back as a space.
  mc.clear();
  (void)pull(kNow - 10 * kDay, "Etc/GMT+5");
  ASSERT_FALSE(mc.seen().empty());
  EXPECT_NE(mc.seen()[0].target.find("&timezone=Etc%2FGMT%2B5&"), std::string::npos) << mc.seen()[0].target;
}

TEST_F(YouTubeStatsTest, ItemsComeFromTheFirstArrayInKeyOrder) {
  // In the first row "items" sorts before "videos", so 2 is counted and not 3. An object under
  // "data" is searched as well, but one under another key, as in the last row, is not. A bare
  // string holds no items.
  struct Case {
    Json answer;
    std::size_t items;
  } cases[] = {
      {{{"a", 1}, {"items", videos(2, 10)}, {"videos", videos(3, 10, 50)}}, 2},
      {{{"data", {{"videos", videos(3, 10)}}}}, 3},
      {{{"data", videos(4, 10)}}, 4},
      {{{"b", "x"}, {"z", videos(1, 10)}}, 1},
      {Json("text"), 0},
      {{{"a", {{"b", videos(1, 10)}}}}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    shapes.script(0, Script::text(c.answer.dump()));
    (void)pull();
    EXPECT_NE(entry(0).find("status 200 \u00b7 " + std::to_string(c.items) + " items \u00b7 " +
                            std::to_string(c.items) + " in range"),
              std::string::npos)
        << entry(0);
  }
}

TEST_F(YouTubeStatsTest, TheDebugTextByteForByte) {
  const std::string one = Json(videos(1, 20)).dump();
  // Character 1500 is "é": it is kept whole, and what follows goes.
  const std::string long_body = std::string(1499, 'x') + "é\u00e9tail";
  shapes.script(0, Script::text("[]"));
  shapes.script(1, Script::listing(videos(1, 20)));
  // The 1499 x's and the first é are 1500 characters but 1501 bytes in UTF-8, so a cut by bytes
  // would split the é.
  shapes.script(2, Script::text(long_body, 404));
  // The two trailing spaces must come through: the body is logged as received, not parsed and
  // dumped again.
  shapes.script(3, Script::text("{}  "));
  auto r = pull(kNow - 10 * kDay);
  ASSERT_TRUE(r) << r.error();
  // Shape 1 is chosen with a single video, as no other probe has one in range.
  EXPECT_EQ(debug,
            "\n[youtube 0] GET "
            "/v2/analytics/posts/youtube?from=2026-05-02T12:00:00&to=2026-06-02T12:00:00&timezone=UTC\n"
            "status 200 \u00b7 0 items \u00b7 0 in range\n[]\n"
            "\n[youtube 1] GET /v2/analytics/posts/youtube?from=2026-05-02&to=2026-06-02&timezone=UTC\n"
            "status 200 \u00b7 1 items \u00b7 1 in range\n" +
                one +
                "\n"
                "\n[youtube 2] GET /stats/youtube/videos?start=20260502&end=20260602\n"
                "status 404 \u00b7 0 items \u00b7 0 in range\n" +
                std::string(1499, 'x') +
                "é\n"
                "\n[youtube 3] GET /stats/youtube/videos?start=2026-05-02&end=2026-06-02&timezone=UTC\n"
                "status 200 \u00b7 0 items \u00b7 0 in range\n{}  \n"
                "\nusing youtube shape 1\n");
}

TEST_F(YouTubeStatsTest, ChunksAreMergedOnceSortedAndFailWhole) {
  // Day-wide bounds meet on a shared day, so the video of 2026-04-22 comes in two chunks; the
  // first report stays. Items without a date sort first.
  const Json early = YouTubeShapes::video("v9", "2026-04-22T10:00:00Z", 7);
  // Same id and date as `early`, with 8 views for 7, to tell which report is kept.
  Json later = early;
  later["views"] = 8;
  Json undated = {{"videoId", "nodate"}, {"views", 3}};
  // Requests to a shape are numbered from 1 and the probe is the first, so nth_body[2] and
  // nth_body[3] answer the two chunks.
  auto s = Script::listing(videos(2, 20));
  s.nth_body[2] = Json::array({YouTubeShapes::video("v2", "2026-05-21T10:00:00Z"), early}).dump();
  s.nth_body[3] =
      Json::array({later, undated, YouTubeShapes::video("v1", "2026-05-20T10:00:00Z", 99)}).dump();
  shapes.script(1, s);
  auto r = pull(kNow - 45 * kDay);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(shapes.requests(1), 3);
  std::vector<std::string> got;
  for (auto& st : *r) got.push_back(st.id + "/" + std::to_string(st.views.value_or(-1)));
  // The order is by date: none, 22 April, 20 May, 21 May. v1 has the 99 views of its chunk, not
  // those listed in the probe, so the probe's answer serves the choice and is not merged in.
  EXPECT_EQ(got, (std::vector<std::string>{"nodate/3", "v9/7", "v1/99", "v2/1"}));
  for (auto& st : *r) EXPECT_EQ(st.network, "youtube");

  // A failing chunk after the choice ends the pull; no other shape is asked.
  s.fail_nth = 3;
  shapes.script(1, s);
  // One video in range against shape 1's two, so shape 1 is still chosen although shape 0 could
  // have answered.
  shapes.script(0, Script::listing(videos(1, 20)));
  mc.clear();
  r = pull(kNow - 45 * kDay);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Metricool 500 Internal Server Error: chunk failed");
  // Four probes and two chunks. The second chunk is shape 1's third request and fails, and the
  // first chunk's videos are not returned.
  EXPECT_EQ(mc.seen().size(), 6u);
}

TEST_F(YouTubeStatsTest, HostileProbesStayBounded) {
  // Above the 64 MiB cap: the probe fails as a transfer, not held whole.
  shapes.script(0, Script::filled(std::size_t{100} << 20));
  // Nested 100,000 levels deep, so code that recursed once per level without a bound could run out
  // of stack.
  shapes.script(1, Script::text(std::string(100000, '[') + std::string(100000, ']')));
  shapes.script(2, Script::text("{\"v\":" + std::string(100000, '[') + std::string(100000, ']') + "}"));
  // The usable answer comes last, so choosing it shows that none of the three before it ended the
  // probing.
  shapes.script(3, Script::listing(videos(1, 20)));
  auto r = pull(kNow - 10 * kDay);
  ASSERT_TRUE(r) << r.error();
  const std::string zero = "\nstatus 0 \u00b7 0 items \u00b7 0 in range\n";
  EXPECT_NE(entry(0).find(zero), std::string::npos) << entry(0).substr(0, 300);
  // The 100 MiB body must not end up in the debug text either.
  EXPECT_LT(entry(0).size(), 2000u);
  EXPECT_NE(entry(1).find("\nstatus 200 \u00b7 0 items \u00b7 0 in range\n"), std::string::npos);
  EXPECT_NE(entry(2).find("\nstatus 200 \u00b7 0 items \u00b7 0 in range\n"), std::string::npos);
  EXPECT_NE(debug.find("\nusing youtube shape 3\n"), std::string::npos);
}

}  // namespace

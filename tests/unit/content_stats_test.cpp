// Post analytics of the four networks read into one form, and the normal form of addresses.
#include <gtest/gtest.h>

#include <clocale>
#include <limits>
#include <ostream>
#include <string>

#include "content/stats.h"

namespace keldrin::content {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of Stat. Inside the unnamed namespace below it would not be found, and a failed comparison would
// lose these named fields.
void PrintTo(const Stat& s, std::ostream* os) {
  // The test is on presence, not on value: an optional holding zero prints as views=0 and an empty
  // one as views=-, a difference that several cases below turn on.
  auto opt = [&](const char* name, const auto& v) {
    *os << ' ' << name << '=';
    if (v)
      *os << *v;
    else
      *os << "-";
  };
  *os << s.network << " id=" << s.id << " url=" << s.url << " text=" << s.text;
  opt("at", s.at);
  opt("duration", s.duration);
  opt("views", s.views);
  opt("avg_watch", s.avg_watch);
  opt("likes", s.likes);
  opt("comments", s.comments);
  opt("shares", s.shares);
  opt("saves", s.saves);
  opt("skip_rate", s.skip_rate);
}

namespace {

// Figures too large for 64 bits are expected to stop at this limit instead of wrapping round.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Dates that carry no zone of their own are read here. In June it is UTC-4, so 12:00 becomes
// 16:00Z.
constexpr const char* kZone = "America/New_York";
// 2026-06-01T16:00:00Z, and the same day 09:00Z.
constexpr std::int64_t kJune1At16 = 1780329600000;
// 18:00 in Asia/Tokyo (UTC+9) comes to this, so a date object read in kZone instead of its own
// zone would miss it.
constexpr std::int64_t kJune1At09 = 1780304400000;

// The network name goes through as given, which lets the cases try unknown names and other letter
// case.
std::vector<Stat> parse(const char* items, const char* network) {
  return parse_stats(Json::parse(items), network, kZone);
}

// The Facebook item carries comments, shares, saves and a skip rate that must come out empty. The
// first YouTube item carries several keys for one figure to show which is taken: the first in
// order whose value can be read, not the first that is present.
TEST(ContentStats, EachNetworkReadsItsOwnKeysInOrder) {
  struct Case {
    const char* network;
    const char* item;
    // Filled by position: network, id, url, text, at, duration, views, avg_watch, likes, comments,
    // shares, saves, skip_rate. Reordering the members of Stat would shift these figures, in
    // places without a compile error.
    Stat want;
  };
  // In the first YouTube item views is "abc", so viewCount "1.5e3" gives 1500 and videoViews 9 is
  // not reached; shares "2.5" rounds to 3. The long TikTok id is above 2^53, so a detour through
  // double would change its digits. A TikTok average that is present wins over the total; a
  // missing one is worked out as 300 / 100 = 3.0, and stays empty when the views are zero or
  // absent.
  const Case cases[] = {
      {"instagram",
       R"({"reelId":"IG1","url":"https://instagram.com/reel/x","content":"Hook line","publishedAt":"2026-06-01T18:00:00+02:00",
           "durationSeconds":14.5,"views":1000,"averageWatchTime":6.5,"likes":50,"comments":4,"shares":3,"saved":2,
           "reelsSkipRate":0.4})",
       {"instagram", "IG1", "https://instagram.com/reel/x", "Hook line", kJune1At16, 14.5, 1000, 6.5, 50, 4,
        3, 2, 0.4}},
      {"facebook",
       R"({"reelId":"FB1","reelUrl":"https://facebook.com/reel/1","description":"FB text","created":1780329600,
           "length":"20","blueReelsPlayCount":"300","postVideoAvgTimeWatchedSeconds":4,"postVideoReactions":9,
           "comments":7,"shares":7,"saved":7,"reelsSkipRate":0.1})",
       {"facebook",
        "FB1",
        "https://facebook.com/reel/1",
        "FB text",
        kJune1At16,
        20.0,
        300,
        4.0,
        9,
        {},
        {},
        {},
        {}}},
      {"tiktok",
       R"({"videoId":7301234567890123456,"shareUrl":"https://tiktok.com/@a/video/1","videoDescription":"TT",
           "createTime":1780329600000,"duration":30,"viewCount":200,"averageTimeWatched":2.5,"totalTimeWatched":9999,
           "likeCount":20,"commentCount":2,"shareCount":1,"saves":5})",
       {"tiktok",
        "7301234567890123456",
        "https://tiktok.com/@a/video/1",
        "TT",
        kJune1At16,
        30.0,
        200,
        2.5,
        20,
        2,
        1,
        5,
        {}}},
      {"youtube",
       R"({"videoId":"Y1","id":"Y2","video_id":"Y3","videoID":"Y4","watchUrl":"https://youtube.com/watch?v=Y1",
           "url":"u2","link":"u3","title":"","description":"YT desc","publishedAt":"not a date",
           "published":{"dateTime":"2026-06-01T18:00:00","timezone":"Asia/Tokyo"},"publishedDate":1,"date":2,
           "created":3,"durationSeconds":"abc","duration":58,"views":"abc","viewCount":"1.5e3","videoViews":9,
           "averageViewDuration":null,"avgViewDuration":"21","averageViewDurationSeconds":1,"likes":true,
           "likeCount":8,"comments":3,"commentCount":99,"shares":"2.5","shareCount":99,"saved":4,"videoType":"SHORT"})",
       {"youtube",
        "Y1",
        "https://youtube.com/watch?v=Y1",
        "YT desc",
        kJune1At09,
        58.0,
        1500,
        21.0,
        8,
        3,
        3,
        {},
        {}}},
      // Only the later keys of each list.
      {"youtube",
       R"({"video_id":"","videoID":"Y4","link":"https://youtu.be/Y4","description":"later","created":"2026-06-01T12:00:00",
           "duration":10,"videoViews":9,"averageViewDurationSeconds":1.5,"likeCount":8,"commentCount":7,
           "shareCount":6})",
       {"youtube", "Y4", "https://youtu.be/Y4", "later", kJune1At16, 10.0, 9, 1.5, 8, 7, 6, {}, {}}},
      {"youtube",
       R"({"id":"Y2","title":"t"})",
       {"youtube", "Y2", "https://www.youtube.com/watch?v=Y2", "t", {}, {}, {}, {}, {}, {}, {}, {}, {}}},
      // The average watch of a TikTok item from its total time when the average is missing.
      {"tiktok",
       R"({"videoId":"T","totalTimeWatched":300,"viewCount":100})",
       {"tiktok", "T", "", "", {}, {}, 100, 3.0, {}, {}, {}, {}, {}}},
      {"tiktok",
       R"({"videoId":"T","totalTimeWatched":300,"viewCount":0})",
       {"tiktok", "T", "", "", {}, {}, 0, {}, {}, {}, {}, {}, {}}},
      {"tiktok",
       R"({"videoId":"T","totalTimeWatched":300})",
       {"tiktok", "T", "", "", {}, {}, {}, {}, {}, {}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    auto got = parse((std::string("[") + c.item + "]").c_str(), c.network);
    // An ASSERT, because got[0] below would read past the end of an empty result.
    ASSERT_EQ(got.size(), 1u) << c.item;
    // Comparing the whole Stat also catches a figure that was read where none should be.
    EXPECT_EQ(got[0], c.want) << c.item;
  }
}

// An id or an address is enough to keep an item, and empty strings count as neither. Network names
// match by exact case, and an object in place of the outer list gives an empty result, not an
// error.
TEST(ContentStats, ItemsWithoutIdAndAddressAndUnknownNetworksYieldNothing) {
  EXPECT_TRUE(parse(R"([{"content":"no id","views":5}, {"reelId":"","url":""}])", "instagram").empty());
  EXPECT_TRUE(parse(R"([{"reelId":"A"}])", "threads").empty());
  EXPECT_TRUE(parse(R"([{"reelId":"A"}])", "Instagram").empty());
  EXPECT_TRUE(parse(R"({"reelId":"A"})", "instagram").empty());
  // Entries that are not objects are passed over without ending the read, and an object as reelId
  // is no id. Two of the seven entries remain, in their order.
  auto kept = parse(
      R"([{"url":"https://instagram.com/reel/b"}, 1, "x", null, [], {"reelId":{"a":1}}, {"reelId":"C"}])",
      "instagram");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].url, "https://instagram.com/reel/b");
  EXPECT_EQ(kept[1].id, "C");
}

// The type is compared whole and without regard to case: "Short" here and "SHORT" above pass,
// "shorts" does not. A missing or empty type passes too, while the number 5 is dropped.
TEST(ContentStats, YouTubeKeepsShortsAndUntypedItems) {
  auto got = parse(R"([{"videoId":"a","videoType":"Short"}, {"videoId":"b","videoType":"video"},
                       {"videoId":"c"}, {"videoId":"d","videoType":""}, {"videoId":"e","videoType":"shorts"},
                       {"videoId":"f","videoType":5}])",
                   "youtube");
  std::vector<std::string> ids;
  for (const auto& s : got) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "d"}));

  // With no address in the item, one is built from the id with its letter case kept. It must share
  // a normal form with an address copied from the site, here one with a start time added.
  auto only_id = parse(R"([{"videoId":"AbC"}])", "youtube");
  ASSERT_EQ(only_id.size(), 1u);
  EXPECT_EQ(only_id[0].url, "https://www.youtube.com/watch?v=AbC");
  EXPECT_EQ(norm_url(only_id[0].url), norm_url("https://youtube.com/watch?v=AbC&t=3s"));
}

// Figures read through one single-key network, in the process's own locale and under one whose
// decimal mark is a comma.
TEST(ContentStats, FiguresReadTheSameInEveryLocale) {
  struct Case {
    const char* views;
    std::optional<std::int64_t> want;
  };
  // The quotes inside a value decide whether the JSON holds text or a number. Text has to be a
  // decimal number from end to end, so blanks, commas, hex, inf and nan leave the figure empty.
  // Halves round away from zero (2.5 to 3, -2.5 to -3), values out of range stop at the nearest
  // limit, and ones too small for a double become 0.
  const Case cases[] = {
      {"1500", 1500},
      {"\"1.5e3\"", 1500},
      {"\"12\"", 12},
      {"\"-0.4\"", 0},
      {"\".5\"", 1},
      {"\"1,500\"", {}},
      {"\" 12\"", {}},
      {"\"12 \"", {}},
      {"\"\"", {}},
      {"\"12abc\"", {}},
      {"\"inf\"", {}},
      {"\"nan\"", {}},
      {"\"0x10\"", {}},
      {"true", {}},
      {"null", {}},
      {"[1]", {}},
      {"2.5", 3},
      {"-2.5", -3},
      {"1e300", kMax},
      {"-1e300", std::numeric_limits<std::int64_t>::min()},
      {"\"1e400\"", kMax},
      {"\"-1e400\"", std::numeric_limits<std::int64_t>::min()},
      {"\"1e-400\"", 0},
      {"\"0."
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000"
       "000000000000000000000000000000001\"",
       0},
      {"18446744073709551615", kMax},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  // The argument only labels failures; the caller has to switch the locale before the call.
  auto run = [&](const char* locale) {
    for (const auto& c : cases) {
      auto got = parse((std::string(R"([{"reelId":"A","views":)") + c.views + "}]").c_str(), "instagram");
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].views, c.want) << c.views << " in " << locale;
    }
    // "0,25" must stay unread even where the comma is the decimal mark, and the duration beside it
    // must still be read.
    auto real = parse(R"([{"reelId":"A","reelsSkipRate":"0.25","durationSeconds":"1e3"},
                          {"reelId":"B","reelsSkipRate":"0,25","durationSeconds":7}])",
                      "instagram");
    ASSERT_EQ(real.size(), 2u);
    EXPECT_EQ(real[0].skip_rate, 0.25) << locale;
    EXPECT_EQ(real[0].duration, 1000.0) << locale;
    EXPECT_EQ(real[1].skip_rate, std::nullopt) << locale;
    EXPECT_EQ(real[1].duration, 7.0) << locale;
  };
  run("C");
  // Copied into a string, because a later setlocale call may overwrite the text this pointer leads
  // to.
  const std::string before = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
      << "the de_DE.UTF-8 locale is missing (scripts/install-deps)";
  run("de_DE.UTF-8");
  // The locale belongs to the whole process, so tests that run later would inherit it. A failed
  // ASSERT inside run leaves only the lambda, so this line is still reached.
  std::setlocale(LC_ALL, before.c_str());
}

TEST(ContentStats, DatesInTheContentZone) {
  struct Case {
    const char* created;
    std::optional<std::int64_t> want;
  };
  // At 02:30 on March 8 New York has no such time; taken at UTC-5 it is 07:30Z, which the clock
  // there shows as 03:30. A small number counts as seconds and is multiplied by 1000, while a
  // 13-digit one is already milliseconds. An unknown zone name falls back to New York: 12:00 gives
  // 16:00Z.
  const Case cases[] = {
      {R"("2026-03-08T02:30:00")", 1772955000000},  // skipped by the clock change: read an hour later
      {R"("2026-06-01T18:00:00+02:00")", kJune1At16},
      {R"("2026-06-01T12:00:00.000-0400 and more")", kJune1At16},  // cut to 19 characters, local
      {"1700000000", 1700000000000},
      {"1700000000000", 1700000000000},
      {R"({"dateTime":"2026-06-01T18:00:00","timezone":"Asia/Tokyo"})", kJune1At09},
      {R"({"dateTime":"2026-06-01T12:00:00","timezone":"Mars/Base"})", kJune1At16},
      {R"("yesterday")", {}},
      {"true", {}},
  };
  for (const auto& c : cases) {
    auto got = parse((std::string(R"([{"videoId":"T","createTime":)") + c.created + "}]").c_str(), "tiktok");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at, c.want) << c.created;
  }
}

TEST(ContentStats, AddressesShareANormalForm) {
  struct Case {
    const char* a;
    const char* b;
  };
  // Scheme, www, letter case, closing slashes, query, fragment and outer blanks make no
  // difference. The v parameter of a watch address does count, wherever it stands in the query.
  const Case same[] = {
      {"https://instagram.com/reel/AbC", "https://INSTAGRAM.com/Reel/abc"},
      {"https://www.instagram.com/reel/x", "https://instagram.com/reel/x"},
      {"http://instagram.com/reel/x", "https://instagram.com/reel/x"},
      {"http://www.instagram.com/reel/x//", "https://instagram.com/reel/x"},
      {"https://instagram.com/reel/x/?igsh=abc", "https://instagram.com/reel/x"},
      {"https://instagram.com/reel/x#top", "  https://instagram.com/reel/x\n"},
      {"https://www.youtube.com/watch?v=AbC", "https://youtube.com/watch?feature=share&v=AbC#t=1"},
  };
  for (const auto& c : same) EXPECT_EQ(norm_url(c.a), norm_url(c.b)) << c.a << " / " << c.b;

  struct Exact {
    const char* in;
    const char* want;
  };
  // On a YouTube /watch path the v value moves into the path with its case kept; other paths are
  // lowered and lose their query. The path is matched before lowering, so /WATCH?v=AbC ends as
  // plain /watch. Letters outside ASCII are lowered as well.
  const Exact exact[] = {
      {"https://www.youtube.com/watch?v=AbC&t=3s", "https://youtube.com/watch/AbC"},
      {"https://m.youtube.com/watch?t=3&v=XyZ#x", "https://youtube.com/watch/XyZ"},
      {"https://youtu.be/AbC", "https://youtu.be/abc"},
      {"https://www.youtube.com/shorts/AbC?v=Q", "https://youtube.com/shorts/abc"},
      {"https://WWW.YOUTUBE.COM/WATCH?v=AbC", "https://youtube.com/watch"},
      {"https://Örnek.example/Ü", "https://örnek.example/ü"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : exact) EXPECT_EQ(norm_url(c.in), c.want) << c.in;
  // YouTube ids differ by case, so lowering them would merge two videos into one.
  EXPECT_NE(norm_url("https://youtube.com/watch?v=AbC"), norm_url("https://youtube.com/watch?v=abc"));
}

TEST(ContentStats, HostileAnswersAreReadWithoutHarm) {
  const std::string huge(10 << 20, 'x');
  Json items = Json::array();
  items.push_back({{"videoId", huge},
                   {"shareUrl", huge},
                   {"videoDescription", huge},
                   {"createTime", huge},
                   {"viewCount", huge},
                   {"duration", huge}});
  // Numbers given as id or text are turned into text, 12 into "12" and 3.5 into "3.5".
  items.push_back({{"videoId", 12}, {"videoDescription", 3.5}, {"viewCount", Json::array({1})}});
  auto got = parse_stats(items, "tiktok", kZone);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id.size(), huge.size());
  EXPECT_EQ(got[0].at, std::nullopt);
  EXPECT_EQ(got[0].views, std::nullopt);
  EXPECT_EQ(got[1].id, "12");
  EXPECT_EQ(got[1].text, "3.5");
  EXPECT_EQ(norm_url(huge).size(), huge.size());

  Json many = Json::array();
  // Each fourth entry is a bare number, which leaves 750,000 objects out of a million.
  for (int i = 0; i < 1'000'000; ++i) {
    if (i % 4 == 0)
      many.push_back(i);
    else
      many.push_back({{"videoId", i}});
  }
  // Instagram does not read videoId, so these items have neither id nor address and are dropped.
  EXPECT_EQ(parse_stats(many, "instagram", kZone).size(), 0u);
  EXPECT_EQ(parse_stats(many, "tiktok", kZone).size(), 750'000u);
}

}  // namespace
}  // namespace keldrin::content

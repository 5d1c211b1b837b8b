// Analytics items landing on the right local posts, on a real library file.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "content/stats_apply.h"
#include "library_fixture.h"

namespace keldrin {
namespace {

using content::Stat;

// 2030-05-01 18:00 UTC; hours and days from it.
constexpr std::int64_t kT0 = 1903888800000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;

// Gives an SQL literal: NULL for none, else quoted with inner quotes doubled, so it's becomes
// 'it''s' and cannot end the literal early.
std::string q(std::optional<std::string> s) {
  if (!s) return "NULL";
  std::string out = "'";
  for (char ch : *s) out += ch == '\'' ? std::string("''") : std::string(1, ch);
  return out + "'";
}
std::string q(std::optional<std::int64_t> v) { return v ? std::to_string(*v) : "NULL"; }

struct Post {
  int id;
  const char* platform;
  const char* caption;
  std::optional<std::int64_t> at;  // published, or scheduled when the status is "scheduled"
  const char* status = "published";
  std::optional<std::string> media = {};
  std::optional<std::string> link = {};
};

Stat item(const char* network, std::string id, std::string text, std::optional<std::int64_t> at,
          std::string url = "") {
  Stat s;
  s.network = network;
  s.id = std::move(id);
  s.url = std::move(url);
  s.text = std::move(text);
  s.at = at;
  // Each item brings 100 views unless a test changes it, a number by which written figures are
  // told from seeded ones.
  s.views = 100;
  return s;
}

class StatsApplyTest : public LibraryTest {
 protected:
  // A video, version and post all numbered `id`.
  void post(const Post& p) {
    // The time goes into one column and the other stays NULL, as a scheduled post has no
    // publication time yet.
    const bool scheduled = std::string(p.status) == "scheduled";
    // With one id for video, version and post, a later pair such as 3:2 shows that post 3 was
    // joined to another post's version, and 3:3 that it came with a new one.
    const std::string id = std::to_string(p.id);
    exec("INSERT INTO c_videos(id, source_path, created_at) VALUES(" + id + ", '/v/" + id + ".mp4', 0);" +
         "INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES(" + id + ", " + id + ", 1, " +
         q(std::string(p.caption)) + ");" +
         "INSERT INTO c_posts(id, variant_id, platform, post_type, caption, status, platform_media_id, "
         "permalink, "
         "published_at_utc, scheduled_at_utc) VALUES(" +
         id + ", " + id + ", '" + p.platform + "', 'post', " + q(std::string(p.caption)) + ", '" + p.status +
         "', " + q(p.media) + ", " + q(p.link) + ", " + q(scheduled ? std::nullopt : p.at) + ", " +
         q(scheduled ? p.at : std::nullopt) + ")");
  }
  content::StatCounts apply(const std::vector<Stat>& stats, std::int64_t now = kT0 + 100 * kHour) {
    auto c = lib->conn.lock();
    auto r = content::apply_stats(*c, stats, now);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : content::StatCounts{-1, -1, -1};
  }
  // The posts that received figures, and the version of each post, in post order.
  std::string measured() {
    return text("SELECT group_concat(post_id, ',') FROM (SELECT post_id FROM c_metrics ORDER BY post_id)");
  }
  std::string versions() {
    return text(
        "SELECT group_concat(p, ' ') FROM (SELECT id || ':' || variant_id AS p FROM c_posts ORDER BY id)");
  }
};

// `got` is evaluated once, since it is a call that writes to the store. As a macro it reports
// failures at the test's own line.
#define EXPECT_COUNTS(got, m, a, s) \
  do {                              \
    const auto g = (got);           \
    EXPECT_EQ(g.matched, m);        \
    EXPECT_EQ(g.added, a);          \
    EXPECT_EQ(g.skipped, s);        \
  } while (0)

TEST_F(StatsApplyTest, MatchingFindsTheItemsOwnPost) {
  // The key of a caption ignores letter case and punctuation, so `Abcdefghijk!` equals
  // `abcdefghijk`. Equal keys match even when short; when one only starts the other, the shorter
  // needs 12 bytes, which is why 11 bytes fail below and 12 match.
  const std::string key = "nobody talks about how the drop hits";
  struct Case {
    const char* name;
    std::vector<Post> posts;
    Stat stat;
    std::int64_t matched;
    const char* measured;  // the post given the figures
    const char* versions;  // "post:version" after the call
  };
  // A media id or address finds the post whatever caption and time say. By caption, a post must be
  // less than 36 hours away and lead the next by some 6: 2 h against 9 h wins, 10 h against 13 h
  // is ambiguous. A post without time counts as 129,599,999 ms away, 1 ms under 36 h. A rival at
  // 107,999,998 ms leads by 21,600,001 ms and wins; at 108,000,000 ms the lead is 21,599,999 ms,
  // just under 6 h, and nothing matches.
  const Case cases[] = {
      {"media id, whatever caption and time",
       {{1, "instagram", "other words", kT0 - 90 * kDay, "published", "M1"},
        {2, "instagram", key.c_str(), kT0}},
       item("instagram", "M1", key, kT0),
       1,
       "1",
       "1:1 2:2"},
      {"normal forms of the address",
       {{1, "instagram", "other", kT0 - 90 * kDay, "published", std::nullopt,
         "https://www.instagram.com/reel/AbC/"}},
       item("instagram", "", "", kT0, "http://instagram.com/reel/abc?igsh=x"),
       1,
       "1",
       "1:1"},
      {"two captions 10 h and 13 h away are ambiguous: imported",
       {{1, "instagram", key.c_str(), kT0 - 10 * kHour}, {2, "instagram", key.c_str(), kT0 + 13 * kHour}},
       item("instagram", "N", key, kT0),
       0,
       "3",
       "1:1 2:2 3:3"},
      {"2 h and 9 h away: the nearer",
       {{1, "instagram", key.c_str(), kT0 + 9 * kHour}, {2, "instagram", key.c_str(), kT0 - 2 * kHour}},
       item("instagram", "N", key, kT0),
       1,
       "2",
       "1:1 2:2"},
      {"one caption 36 h away is too far",
       {{1, "instagram", key.c_str(), kT0 - 36 * kHour}},
       item("instagram", "N", key, kT0),
       0,
       "2",
       "1:1 2:2"},
      {"a post without time stands 129,599,999 ms away: 6 h and 1 ms behind the other",
       {{1, "tiktok", key.c_str(), std::nullopt, "scheduled"}, {2, "tiktok", key.c_str(), kT0 + 107'999'998}},
       item("tiktok", "N", key, kT0),
       1,
       "2",
       "1:1 2:2"},
      {"a post without time 6 h behind the other: ambiguous, joined to the nearer's version",
       {{1, "tiktok", key.c_str(), std::nullopt, "scheduled"}, {2, "tiktok", key.c_str(), kT0 + 108'000'000}},
       item("tiktok", "N", key, kT0),
       0,
       "3",
       "1:1 2:2 3:2"},
      {"a post without time alone",
       {{1, "tiktok", key.c_str(), std::nullopt, "scheduled"}},
       item("tiktok", "N", key, kT0),
       1,
       "1",
       "1:1"},
      {"keys of 11 bytes, equal",
       {{1, "tiktok", "abcdefghijk", kT0}},
       item("tiktok", "N", "Abcdefghijk!", kT0),
       1,
       "1",
       "1:1"},
      {"keys of 11 bytes, one the start of the other",
       {{1, "tiktok", "abcdefghijk", kT0}},
       item("tiktok", "N", "abcdefghijk xy", kT0),
       0,
       "2",
       "1:1 2:2"},
      {"keys of 12 bytes, one the start of the other",
       {{1, "tiktok", "abcdefghijkl", kT0}},
       item("tiktok", "N", "abcdefghijkl xy", kT0),
       1,
       "1",
       "1:1"},
      {"an Instagram post with a media id but no address takes part",
       {{1, "instagram", key.c_str(), kT0, "published", "OLD"}},
       item("instagram", "NEW", key, kT0 + kHour),
       1,
       "1",
       "1:1"},
      {"a TikTok post with a media id does not: joined under its version",
       {{1, "tiktok", key.c_str(), kT0, "published", "OLD"}},
       item("tiktok", "NEW", key, kT0 + kHour),
       0,
       "2",
       "1:1 2:1"},
      {"other networks' posts are no candidates",
       {{1, "youtube", "other", kT0, "published", "M1"}},
       item("tiktok", "M1", "", kT0),
       0,
       "2",
       "1:1 2:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM c_metrics; DELETE FROM c_posts; DELETE FROM c_variants; DELETE FROM c_videos;");
    for (const auto& p : c.posts) post(p);
    const auto got = apply({c.stat});
    EXPECT_EQ(got.matched, c.matched);
    // One item goes in and none of these cases skips it, so it is either matched or added.
    EXPECT_EQ(got.added, 1 - c.matched);
    EXPECT_EQ(measured(), c.measured);
    EXPECT_EQ(versions(), c.versions);
  }
}

// How an item that matches no post of its own network finds a version. Facebook joins an Instagram
// post's version: at 4 minutes whatever the caption, at 2 hours only with the same caption, at 36
// hours not at all, and is otherwise skipped. TikTok joins a YouTube post's version with the same
// caption at 70 hours but not at 73, and is then imported. The Instagram item is imported even
// with the same caption. Without a time, Facebook and TikTok items are both skipped.
TEST_F(StatsApplyTest, ItemsJoinVersionsOfOtherNetworks) {
  struct Case {
    const char* name;
    Post other;
    Stat stat;
    std::string versions;  // "post:version" after the call
    std::int64_t skipped;
  };
  const std::string key = "when the bass finally drops";
  const Case cases[] = {
      {"Facebook 4 minutes after Instagram, any caption",
       {1, "instagram", "something else entirely", kT0},
       item("facebook", "F", key, kT0 + 4 * 60'000),
       "1:1 2:1",
       0},
      {"Facebook 2 h away with the same caption",
       {1, "instagram", key.c_str(), kT0},
       item("facebook", "F", key, kT0 + 2 * kHour),
       "1:1 2:1",
       0},
      {"Facebook 2 h away with another caption: skipped, never imported",
       {1, "instagram", "something else entirely", kT0},
       item("facebook", "F", key, kT0 + 2 * kHour),
       "1:1",
       1},
      {"Facebook 36 h away",
       {1, "instagram", key.c_str(), kT0},
       item("facebook", "F", key, kT0 + 36 * kHour),
       "1:1",
       1},
      {"TikTok 70 h after YouTube with the same caption",
       {1, "youtube", key.c_str(), kT0},
       item("tiktok", "T", key, kT0 + 70 * kHour),
       "1:1 2:1",
       0},
      {"TikTok 73 h after YouTube: imported",
       {1, "youtube", key.c_str(), kT0},
       item("tiktok", "T", key, kT0 + 73 * kHour),
       "1:1 2:2",
       0},
      {"YouTube 1 h after Instagram with another caption: imported",
       {1, "instagram", "something else entirely", kT0},
       item("youtube", "Y", key, kT0 + kHour),
       "1:1 2:2",
       0},
      {"Instagram never joins",
       {1, "tiktok", key.c_str(), kT0},
       item("instagram", "I", key, kT0 + kHour),
       "1:1 2:2",
       0},
      {"Facebook without time",
       {1, "instagram", key.c_str(), kT0},
       item("facebook", "F", key, std::nullopt),
       "1:1",
       1},
      {"TikTok without time: skipped",
       {1, "youtube", key.c_str(), kT0},
       item("tiktok", "T", key, std::nullopt),
       "1:1",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM c_metrics; DELETE FROM c_posts; DELETE FROM c_variants; DELETE FROM c_videos;");
    post(c.other);
    // The other post has id 1 and another network, so nothing can match; the item is added, as
    // post 2, or skipped.
    EXPECT_COUNTS(apply({c.stat}), 0, 1 - c.skipped, c.skipped);
    EXPECT_EQ(versions(), c.versions);
  }
}

TEST_F(StatsApplyTest, JoinedAndImportedPostsCarryTheItem) {
  post({1, "instagram", "Caption of the version\n#techno", kT0});
  // One minute after the Instagram post, so it joins version 1. The new post then takes the
  // version's caption, not the item's own words, and the item's time as both scheduled and
  // published time.
  Stat fb = item("facebook", "F1", "fb words", kT0 + 60'000, "https://facebook.com/reel/F1");
  // Ten days later it can join nothing and is imported. It has no id, so its address takes the
  // id's place in `source_path`, and the media id is stored as an empty text.
  Stat tt =
      item("tiktok", "", "A clip never tracked\n#music", kT0 + 10 * kDay, "https://tiktok.com/@a/video/9");
  tt.duration = 14.5;
  EXPECT_COUNTS(apply({fb, tt}), 0, 2, 0);
  EXPECT_EQ(text("SELECT platform || '|' || post_type || '|' || caption || '|' || status || '|' || "
                 "platform_media_id || '|' || "
                 "permalink || '|' || scheduled_at_utc || '|' || published_at_utc FROM c_posts WHERE id=2"),
            "facebook|reel|Caption of the version\n#techno|published|F1|https://facebook.com/reel/F1|" +
                std::to_string(kT0 + 60'000) + "|" + std::to_string(kT0 + 60'000));
  EXPECT_EQ(
      text("SELECT source_path || '|' || length_sec || '|' || status || '|' || imported || '|' || created_at "
           "FROM c_videos WHERE id<>1"),
      "metricool:tiktok:https://tiktok.com/@a/video/9|14.5|posted|1|" + std::to_string(kT0 + 10 * kDay));
  EXPECT_EQ(text("SELECT x.variant_no || '|' || x.caption || '|' || p.post_type || '|' || "
                 "p.platform_media_id || '|' || "
                 "p.caption FROM c_variants x JOIN c_posts p ON p.variant_id=x.id WHERE x.id<>1"),
            "1|A clip never tracked\n#music|post||A clip never tracked\n#music");
}

TEST_F(StatsApplyTest, MatchedPostsAreCompletedOnce) {
  // One hour before the item and with the same caption, so `s1` finds it without a media id; the
  // other two are found by M2 and M3.
  post({1, "tiktok", "a", kT0 - kHour, "scheduled"});
  post({2, "tiktok", "b", kT0, "removed", "M2"});
  post({3, "tiktok", "c", kT0, "published", "M3", "https://tiktok.com/old"});
  exec("UPDATE c_videos SET length_sec=6 WHERE id=3");
  Stat s1 = item("tiktok", "M1", "a", kT0, "https://tiktok.com/one");
  s1.duration = 15;
  Stat s2 = item("tiktok", "M2", "", kT0);
  s2.views = 77;
  Stat s3 = item("tiktok", "M3", "", kT0 + 5 * kHour, "https://tiktok.com/new");
  s3.duration = 9;
  s3.avg_watch = 12;
  EXPECT_COUNTS(apply({s1, s2, s3}), 3, 0, 0);
  // Only gaps are filled. Post 1 gets status, media id, link and time; post 2 stays removed; post
  // 3 keeps its old link and its time although the item is 5 hours later.
  EXPECT_EQ(text("SELECT group_concat(status || '|' || ifnull(platform_media_id, '-') || '|' || "
                 "ifnull(permalink, '-') || '|' || "
                 "ifnull(published_at_utc - " +
                 std::to_string(kT0) + ", '-'), ' ') FROM c_posts"),
            "published|M1|https://tiktok.com/one|0 removed|M2|-|0 published|M3|https://tiktok.com/old|0");
  EXPECT_EQ(text("SELECT group_concat(ifnull(length_sec, '-'), ' ') FROM c_videos"), "15.0 - 6.0");
  // Post 3's share is its average watch over the stored length: 12 / 6 = 2, held at 1.5. The
  // item's own 9 seconds would have given about 1.33.
  EXPECT_EQ(text("SELECT group_concat(post_id || ':' || views || ':' || ifnull(watch_pct, '-'), ' ') FROM "
                 "c_metrics"),
            "1:100:- 2:77:- 3:100:1.5");

  // A later item with another length leaves the length; its average watch is a share of it.
  s1.duration = 20;
  // 3 of the stored 15 seconds is 0.2; the new length of 20 would give 0.15.
  s1.avg_watch = 3;
  apply({s1}, kT0 + 200 * kHour);
  EXPECT_EQ(count("SELECT length_sec FROM c_videos WHERE id=1"), 15);
  EXPECT_EQ(text("SELECT watch_pct FROM c_metrics WHERE post_id=1 ORDER BY captured_at_utc DESC LIMIT 1"),
            "0.2");
}

TEST_F(StatsApplyTest, SnapshotsFollowThePostsAge) {
  struct Case {
    std::optional<std::int64_t> age;  // now minus publication; none: never published
    std::int64_t captured_ago;
    // When false, the latest snapshot is rewritten in place.
    bool new_row;
  };
  // Snapshots thin out with age. At 3 days, one taken 6 hours ago allows a new row and one taken 5
  // hours ago does not; at 20 days 23 hours are enough and 22 are not, and at 40 days it takes 7
  // days. A post without a publication time follows the slowest step.
  const Case cases[] = {
      {3 * kDay, 5 * kHour, false},    {3 * kDay, 6 * kHour, true},    {-kDay, 5 * kHour, false},
      {7 * kDay, 5 * kHour, false},    {20 * kDay, 22 * kHour, false}, {20 * kDay, 23 * kHour, true},
      {37 * kDay, 22 * kHour, false},  {40 * kDay, 6 * kDay, false},   {40 * kDay, 7 * kDay, true},
      {std::nullopt, 6 * kDay, false}, {std::nullopt, 7 * kDay, true},
  };
  const std::int64_t now = kT0 + 100 * kDay;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "age " << (c.age ? *c.age / kHour : -1) << " h, captured "
                                      << c.captured_ago / kHour << " h ago");
    exec("DELETE FROM c_metrics; DELETE FROM c_posts; DELETE FROM c_variants; DELETE FROM c_videos;");
    post({1, "tiktok", "a", c.age ? std::optional(now - *c.age) : std::nullopt,
          c.age ? "published" : "scheduled", "M"});
    // Two snapshots a day apart: the newer one alone decides the spacing and is the one rewritten.
    exec("INSERT INTO c_metrics(post_id, captured_at_utc, views) VALUES(1, " +
         std::to_string(now - c.captured_ago - kDay) + ", 1), (1, " + std::to_string(now - c.captured_ago) +
         ", 2)");
    apply({item("tiktok", "M", "", std::nullopt)}, now);
    EXPECT_EQ(count("SELECT count(*) FROM c_metrics"), c.new_row ? 3 : 2);
    EXPECT_EQ(count("SELECT views FROM c_metrics ORDER BY captured_at_utc DESC LIMIT 1"), 100);
    // A rewritten row keeps its first capture time, so frequent calls cannot keep pushing the next
    // row away.
    EXPECT_EQ(count("SELECT max(captured_at_utc) FROM c_metrics"), c.new_row ? now : now - c.captured_ago);
  }
}

TEST_F(StatsApplyTest, AnImportNeverLandsOnAnotherVideo) {
  // The video that this import would create, by its `source_path`, is already there but has no
  // version or post to match.
  exec(
      "INSERT INTO c_videos(id, source_path, imported, status, created_at) VALUES(5, 'metricool:tiktok:T1', "
      "1, 'posted', 0)");
  post({9, "instagram", "unrelated", kT0 - 90 * kDay});
  // The item is counted as skipped and leaves video 5 alone; the one version counted below is post
  // 9's own.
  EXPECT_COUNTS(apply({item("tiktok", "T1", "clip", kT0)}), 0, 0, 1);
  EXPECT_EQ(versions(), "9:9");
  EXPECT_EQ(count("SELECT count(*) FROM c_variants"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM c_metrics"), 0);
}

TEST_F(StatsApplyTest, AFailingItemLeavesNothingHalfWritten) {
  // The trigger lets C's import begin and fails it at its post, after which its video and version
  // must be gone again.
  exec(
      "CREATE TRIGGER stop_c BEFORE INSERT ON c_posts WHEN NEW.platform_media_id='C' "
      "BEGIN SELECT RAISE(ABORT, 'posts of C refused'); END");
  // The items lie 80 hours apart with different captions, so none matches or joins an earlier one.
  std::vector<Stat> stats = {item("tiktok", "A", "a", kT0), item("tiktok", "B", "b", kT0 + 80 * kHour),
                             item("tiktok", "C", "c", kT0 + 160 * kHour),
                             item("tiktok", "D", "d", kT0 + 240 * kHour)};
  {
    auto c = lib->conn.lock();
    auto r = content::apply_stats(*c, stats, kT0 + 300 * kHour);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("posts of C refused"), std::string::npos) << r.error();
  }
  // Items stand on their own: A and B stay complete, C is undone as a whole, and D is not reached
  // because the call ends at the first failure.
  EXPECT_EQ(text("SELECT group_concat(source_path, ' ') FROM c_videos"),
            "metricool:tiktok:A metricool:tiktok:B");
  EXPECT_EQ(count("SELECT count(*) FROM c_variants"), 2);
  EXPECT_EQ(text("SELECT group_concat(platform_media_id, ' ') FROM c_posts"), "A B");
  EXPECT_EQ(count("SELECT count(*) FROM c_metrics"), 2);
}

TEST_F(StatsApplyTest, ThePostListIsKeptCurrentWithinACall) {
  post({1, "tiktok", "the same hook line", kT0, "scheduled"});
  // A takes the scheduled post and gives it its media id; B then cannot take it by caption, and
  // is joined under its version as a re-read of the posts would have it.
  EXPECT_COUNTS(apply({item("tiktok", "A", "The same hook line", kT0 + kHour),
                       item("tiktok", "B", "The same hook line", kT0 + kHour)}),
                1, 1, 0);
  EXPECT_EQ(text("SELECT group_concat(id || ':' || variant_id || ':' || platform_media_id || ':' || status, "
                 "' ') FROM c_posts"),
            "1:1:A:published 2:1:B:published");
  // A post added for one item is found by the next with its media id.
  EXPECT_COUNTS(
      apply({item("youtube", "Y", "fresh", kT0 + 90 * kDay), item("youtube", "Y", "fresh", kT0 + 90 * kDay)}),
      1, 1, 0);
  // One video is post 1's and one is Y's import; B and the second Y added none.
  EXPECT_EQ(count("SELECT count(*) FROM c_videos"), 2);
}

TEST_F(StatsApplyTest, ManyItemsOfOneClipAndHugeTexts) {
  const std::string huge(1 << 20, 'w');
  std::vector<Stat> stats;
  for (int i = 0; i < 10'000; ++i)
    stats.push_back(item("tiktok", "H", i % 500 == 0 ? huge : "short words", kT0 + (i % 7) * kHour,
                         i % 3 ? "" : "https://tiktok.com/@a/video/H"));
  stats.push_back(item("instagram", "", huge + " " + huge, kT0, huge));
  // In one transaction of the caller's, so that the items' savepoints do not each reach the disk.
  exec("BEGIN");
  // The first item imports the clip and the other 9,999 match it by media id H, whatever their
  // text, time or link; the Instagram item is the second import.
  EXPECT_COUNTS(apply(stats, kT0 + kDay), 9'999, 2, 0);
  exec("COMMIT");
  EXPECT_EQ(count("SELECT count(*) FROM c_videos"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM c_posts"), 2);
  // All items share one `now`, so those after the first rewrite the clip's one snapshot.
  EXPECT_EQ(count("SELECT count(*) FROM c_metrics"), 2);
}

}  // namespace
}  // namespace keldrin

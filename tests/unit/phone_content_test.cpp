// The phone snapshot's content section: what still needs its Instagram and Facebook posts, the
// queue, and how recent posts did.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "content/captions.h"
#include "content/schema.h"
#include "core/process.h"
#include "phone/phone.h"
#include "phone_fixture.h"
#include "test_util.h"

namespace keldrin {
namespace {

using phone::Post;
using phone::Ver;
using phone_fixture::kDay;
using phone_fixture::kNow;
constexpr std::int64_t kHour = 3'600'000;

// `from_now` counts milliseconds from kNow, so -3 * kDay is three days ago; nullopt leaves the
// post without a time. The default id of 0 serves tests that pass no metrics, since metrics are
// looked up by post id.
Post post(const char* net, const char* status, std::optional<std::int64_t> from_now, std::int64_t id = 0,
          const char* type = "reel") {
  // The fields are filled by position. Network, type and status are all text, so swapping two of
  // them here or in phone::Post would still compile and quietly change what the cases mean.
  Post p{id, net, type, status, std::nullopt};
  if (from_now) p.at = kNow + *from_now;
  return p;
}

// Calls phone::content_section directly, with no app or publisher around it. Each test gets its
// own database with the content schema, and "now" is the constant kNow, so window edges can be
// tested to the millisecond and items compared as exact text.
class PhoneContent : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so no test works on a connection that
  // never opened or a schema that is half made.
  void SetUp() override {
    auto c = db::Connection::open(tmp / "library.db");
    ASSERT_TRUE(c);
    conn = std::move(*c);
    ASSERT_TRUE(content::migrate(conn));
  }
  // Without `metrics` no post has a row, which is a different case from a row full of nulls.
  // Captions are looked up through `conn` by version id, so a test that checks them must insert
  // rows with matching ids first.
  Json section(const std::vector<Ver>& vers, const phone::MetricsMap& metrics = {}) {
    return phone::content_section(vers, metrics, kNow, settings, *pattern, conn);
  }
  // Members are destroyed in reverse order, so the connection closes before the directory that
  // holds its file goes.
  TempDir tmp;
  db::Connection conn;
  Json settings = Json::object();
  // Built from `settings`, so it must stay declared after it: members are initialized in the order
  // of declaration.
  std::unique_ptr<RE2> pattern = content::cta_of(settings);
};

// Each case is one version run through all three lists. "Live" means scheduled or published.
// to_post wants the earliest timed live TikTok or YouTube post between 4 days ago and 14 days
// ahead, both ends included, and a live post missing on Instagram or Facebook. The queue groups
// scheduled posts by instant. recent wants a published post, no archiving, and an earliest live
// time at most 60 days old.
TEST_F(PhoneContent, WhichVersionsLandInEachList) {
  struct Case {
    const char* what;
    std::vector<Post> posts;
    bool archived;
    Json to_post;  // [{at, need}]
    Json queue;    // [{at, nets}]
    // Whether the version appears in recent at all; the content of its item is left to
    // RecentSumsAndMetrics.
    bool recent;
  };
  // Turns an offset into the absolute time the section reports, with the same base as post(), so a
  // case states the same offset for input and result.
  const auto at = [](std::int64_t from_now) { return kNow + from_now; };
  const Case cases[] = {
      {"TikTok 3 days ago, Instagram tomorrow",
       {post("tiktok", "published", -3 * kDay), post("instagram", "scheduled", kDay)},
       false,
       Json::array({{{"at", at(-3 * kDay)}, {"need", {"facebook"}}}}),
       Json::array({{{"at", at(kDay)}, {"nets", {"instagram"}}}}),
       true},
      {"TikTok 5 days ago alone",
       {post("tiktok", "published", -5 * kDay)},
       false,
       Json::array(),
       Json::array(),
       true},
      {"TikTok exactly 4 days ago",
       {post("tiktok", "published", -4 * kDay)},
       false,
       Json::array({{{"at", at(-4 * kDay)}, {"need", {"instagram", "facebook"}}}}),
       Json::array(),
       true},
      {"YouTube exactly 14 days ahead",
       {post("youtube", "scheduled", 14 * kDay)},
       false,
       Json::array({{{"at", at(14 * kDay)}, {"need", {"instagram", "facebook"}}}}),
       Json::array({{{"at", at(14 * kDay)}, {"nets", {"youtube"}}}}),
       false},
      {"YouTube a millisecond later",
       {post("youtube", "scheduled", 14 * kDay + 1)},
       false,
       Json::array(),
       Json::array({{{"at", at(14 * kDay + 1)}, {"nets", {"youtube"}}}}),
       false},
      {"Instagram and Facebook both live",
       {post("tiktok", "published", -kDay), post("instagram", "published", -kDay),
        post("facebook", "scheduled", kDay)},
       false,
       Json::array(),
       Json::array({{{"at", at(kDay)}, {"nets", {"facebook"}}}}),
       true},
      {"a failed Instagram post is no post",
       {post("tiktok", "published", -kDay), post("instagram", "failed", -kDay),
        post("facebook", "published", -kDay)},
       false,
       Json::array({{{"at", at(-kDay)}, {"need", {"instagram"}}}}),
       Json::array(),
       true},
      {"only a failed YouTube post",
       {post("youtube", "failed", -kDay)},
       false,
       Json::array(),
       Json::array(),
       false},
      {"network and status compared byte for byte",
       {post("TikTok", "published", -kDay), post("tiktok", "Published", -kDay)},
       false,
       Json::array(),
       Json::array(),
       true},
      {"the earliest timed video post decides, untimed ones ignored",
       {post("youtube", "scheduled", std::nullopt), post("tiktok", "scheduled", 2 * kDay),
        post("youtube", "published", -6 * kDay)},
       false,
       Json::array(),
       Json::array({{{"at", at(2 * kDay)}, {"nets", {"tiktok"}}}}),
       true},
      {"TikTok and YouTube at one instant",
       {post("tiktok", "scheduled", kHour), post("youtube", "scheduled", kHour),
        post("tiktok", "scheduled", kHour)},
       false,
       Json::array({{{"at", at(kHour)}, {"need", {"instagram", "facebook"}}}}),
       Json::array({{{"at", at(kHour)}, {"nets", {"tiktok", "youtube", "tiktok"}}}}),
       false},
      {"at two instants, the later one first",
       {post("tiktok", "scheduled", 2 * kHour), post("youtube", "scheduled", kHour)},
       false,
       Json::array({{{"at", at(kHour)}, {"need", {"instagram", "facebook"}}}}),
       Json::array(
           {{{"at", at(kHour)}, {"nets", {"youtube"}}}, {{"at", at(2 * kHour)}, {"nets", {"tiktok"}}}}),
       false},
      {"scheduled an hour ago kept, three hours ago dropped",
       {post("facebook", "scheduled", -kHour), post("instagram", "scheduled", -3 * kHour)},
       false,
       Json::array(),
       Json::array({{{"at", at(-kHour)}, {"nets", {"facebook"}}}}),
       false},
      {"archived: to_post and queue, not recent",
       {post("tiktok", "published", -kDay), post("instagram", "scheduled", kDay)},
       true,
       Json::array({{{"at", at(-kDay)}, {"need", {"facebook"}}}}),
       Json::array({{{"at", at(kDay)}, {"nets", {"instagram"}}}}),
       false},
      {"earliest live exactly 60 days ago",
       {post("instagram", "published", -60 * kDay)},
       false,
       Json::array(),
       Json::array(),
       true},
      {"a millisecond older",
       {post("instagram", "published", -60 * kDay - 1)},
       false,
       Json::array(),
       Json::array(),
       false},
      {"a scheduled post older than the window decides",
       {post("instagram", "published", -kDay), post("facebook", "scheduled", -61 * kDay)},
       false,
       Json::array(),
       Json::array(),
       false},
      {"published without time, only a future scheduled time",
       {post("instagram", "published", std::nullopt), post("facebook", "published", std::nullopt),
        post("facebook", "scheduled", 3 * kDay)},
       false,
       Json::array(),
       Json::array({{{"at", at(3 * kDay)}, {"nets", {"facebook"}}}}),
       false},
  };
  // The checks are EXPECTs, so one wrong case does not hide those after it, and `what` names the
  // case that failed.
  for (const auto& c : cases) {
    // The caption and id are the same in every case, so only the posts and the archived flag can
    // move a version between lists.
    Ver v{.id = 7, .no = 1, .nvers = 1, .caption = "Out now", .posts = c.posts};
    v.archived = c.archived;
    const Json s = section({v});
    // The items carry more fields than the table states, such as captions and the hook. Copying
    // out just the compared ones keeps the cases short; ToPostItemWhole checks a complete item.
    Json to_post = Json::array(), queue = Json::array();
    for (const auto& i : s["to_post"]) to_post.push_back({{"at", i["at"]}, {"need", i["need"]}});
    for (const auto& i : s["queue"]) queue.push_back({{"at", i["at"]}, {"nets", i["nets"]}});
    EXPECT_EQ(to_post, c.to_post) << c.what;
    EXPECT_EQ(queue, c.queue) << c.what;
    // With a single version in the input, the list holds either that one or nothing.
    EXPECT_EQ(s["recent"].size(), c.recent ? 1u : 0u) << c.what;
  }
}

// Input order is the reverse of the expected order for queue and to_post, so a missing sort shows.
// Version 1 is due in 130 hours and version 130 in one hour, all within the 14 days that to_post
// looks ahead.
TEST_F(PhoneContent, ListsSortedAndCut) {
  std::vector<Ver> vers;
  // 130 versions with a future time each, later versions sooner; each published a little earlier
  // than the one before, the first a day ago.
  for (int i = 0; i < 130; ++i)
    vers.push_back({.id = i + 1,
                    .no = 1,
                    .nvers = 1,
                    .posts = {post("tiktok", "scheduled", (130 - i) * kHour),
                              post("facebook", "published", -kDay - i)}});
  // Shares its time with version 1 but comes last in the input. Items in recent carry no id, so
  // the unusual nvers of 9 is what tells the two apart.
  vers.push_back({.id = 500, .no = 1, .nvers = 9, .posts = {post("facebook", "published", -kDay)}});
  const Json s = section(vers);
  ASSERT_EQ(s["queue"].size(), 60u);
  EXPECT_EQ(s["queue"][0]["at"], kNow + kHour);
  // Entry 59 is the sixtieth soonest, 60 hours ahead; the 70 later ones are cut.
  EXPECT_EQ(s["queue"][59]["at"], kNow + 60 * kHour);
  // Newest first, cut to 120; the two at the same time keep the versions' order.
  ASSERT_EQ(s["recent"].size(), 120u);
  EXPECT_EQ(s["recent"][0]["nvers"], 1);
  EXPECT_EQ(s["recent"][1]["nvers"], 9);
  EXPECT_EQ(s["recent"][1]["at"], kNow - kDay);
  // Version 500 takes index 1 and pushes the rest back by one, so index 119 holds the version made
  // with i = 118, published 118 ms before the first.
  EXPECT_EQ(s["recent"][119]["at"], kNow - kDay - 118);
  // to_post ascending by the TikTok time, uncut.
  ASSERT_EQ(s["to_post"].size(), 130u);
  // 130 items and not 131, because version 500 has no TikTok or YouTube post to date it. The
  // version made last is due soonest and so comes first.
  EXPECT_EQ(s["to_post"][0]["id"], 130);
  EXPECT_EQ(s["to_post"][129]["id"], 1);
}

// Covers how a version's numbers are made from its posts' metrics: none at all, a mix of values
// and gaps, and NaN.
TEST_F(PhoneContent, RecentSumsAndMetrics) {
  // The caption has extra spaces, a hashtag and a second line; the expected riff is just "First
  // line".
  const Ver one{.id = 1,
                .no = 2,
                .nvers = 3,
                .caption = "  First   line #tag \nsecond",
                .hook = "hook",
                .song = "Song",
                .winner = true,
                .posts = {post("instagram", "published", -kDay, 11)}};
  // No metrics are passed: the sums are then 0.0, while watch and the values per network are null,
  // so the reader can tell "unknown" from a measured zero in those.
  Json s = section({one});
  ASSERT_EQ(s["recent"].size(), 1u);
  EXPECT_EQ(
      dump(s["recent"][0]),
      R"({"at":)" + std::to_string(kNow - kDay) +
          R"(,"hook":"hook","likes":0.0,"nets":{"instagram":{"c":null,"l":null,"t":false,"v":null,"w":null}},)"
          R"("no":2,"nvers":3,"riff":"First line","song":"Song","ss":0.0,"views":0.0,"watch":null,"winner":true})");

  // Two Instagram posts test summing against picking one for `nets`. The Facebook post is only
  // scheduled, so it sets the item's time but its huge metrics must not reach the sums.
  const Ver two{
      .id = 2,
      .no = 1,
      .nvers = 1,
      .posts = {post("instagram", "published", -2 * kDay, 21), post("tiktok", "published", -kDay, 22),
                post("instagram", "published", -kDay, 23, "trial_reel"),
                post("facebook", "scheduled", -3 * kDay, 24)}};
  // By position a row holds what comes out as v, w, l and c, then two values that are added into
  // ss. A misplaced number changes a different total.
  const phone::MetricsMap m = {{21, {100.0, 0.5, 10.0, 1.0, 2.0, 3.0}},
                               {22, {std::nullopt, 0.7, std::nullopt, std::nullopt, 4.0, std::nullopt}},
                               {23, {300.0, 0.9, 5.0, std::nullopt, std::nullopt, 1.0}},
                               {24, {1e6, 1.0, 1e6, 1e6, 1e6, 1e6}}};
  s = section({two}, m);
  const Json& r = s["recent"][0];
  EXPECT_EQ(r["at"], kNow - 3 * kDay) << "the scheduled Facebook post is the earliest live one";
  // Compared as text because 400 and 400.0 are equal as JSON numbers, and the section must write
  // the real form.
  EXPECT_EQ(dump(r["views"]), "400.0");
  // The mean is weighted by views: (100 * 0.5 + 300 * 0.9) / 400 = 0.8. The TikTok post has a
  // watch value but no views, so it has no weight; a plain mean of the three would give 0.7.
  EXPECT_EQ(r["watch"], 0.8);
  EXPECT_EQ(dump(r["likes"]), "15.0");
  // Positions four and five over the published posts, nulls skipped: 2 + 3 from post 21, 4 from
  // post 22 and 1 from post 23.
  EXPECT_EQ(dump(r["ss"]), "10.0");
  // Instagram shows post 23 alone, not a sum with post 21, and its trial type sets t. Facebook is
  // absent because its post is not published.
  EXPECT_EQ(dump(r["nets"]), R"({"instagram":{"c":null,"l":5.0,"t":true,"v":300.0,"w":0.9},)"
                             R"("tiktok":{"c":null,"l":null,"t":false,"v":null,"w":0.7}})");

  // A NaN watch value must come out as null in both places, while the other numbers of the same
  // row are kept.
  s = section({one}, {{11, {100.0, std::nan(""), 1.0, 1.0, 1.0, 1.0}}});
  EXPECT_EQ(dump(s["recent"][0]["watch"]), "null");
  EXPECT_EQ(dump(s["recent"][0]["nets"]), R"({"instagram":{"c":1.0,"l":1.0,"t":false,"v":100.0,"w":null}})");
}

// Checks every field of one to_post item, the captions against the content module and the rest as
// exact text.
TEST_F(PhoneContent, ToPostItemWhole) {
  // The variant's id must equal the Ver's id of 5, as the caption is found through it: variant 5,
  // then video 1, then song 1 with its keyword and call-to-action line.
  ASSERT_TRUE(conn.exec(R"(
      INSERT INTO c_songs(id, title, created_at, dm_keyword, cta_line) VALUES (1, 'S', 0, 'drop', 'Send {keyword}');
      INSERT INTO c_videos(id, source_path, song_id, created_at) VALUES (1, '/1', 1, 0);
      INSERT INTO c_variants(id, video_id, variant_no, cta) VALUES (5, 1, 2, NULL);)"));
  const Ver v{.id = 5,
              .no = 2,
              .nvers = 2,
              .caption = "Out now dm me\n\n#techno",
              .hook = "h",
              .song = "S",
              .length = 12.0,
              .url = "https://x/5.mp4",
              .posts = {post("youtube", "scheduled", std::nullopt), post("tiktok", "published", -kDay),
                        post("facebook", "draft", kDay)}};
  // The Facebook draft is not live, so facebook stays in `need`. The untimed YouTube post is still
  // listed under ttyt, but the item's time comes from the TikTok post.
  const Json s = section({v});
  ASSERT_EQ(s["to_post"].size(), 1u);
  const Json& i = s["to_post"][0];
  EXPECT_EQ(i["ig"], content::caption_for_variant(conn, settings, "instagram", 5, v.caption, *pattern));
  EXPECT_EQ(i["fb"], content::caption_for_variant(conn, settings, "facebook", 5, v.caption, *pattern));
  // Comparing with caption_for_variant alone would also pass if both sides missed the song's row.
  // This proves that the stored line was used, with {keyword} filled in as "drop".
  EXPECT_NE(i["ig"].get<std::string>().find("Send drop"), std::string::npos) << i["ig"];
  Json rest = i;
  rest.erase("ig");
  rest.erase("fb");
  EXPECT_EQ(dump(rest),
            R"({"at":)" + std::to_string(kNow - kDay) +
                R"(,"hook":"h","id":5,"length":12.0,"need":["instagram","facebook"],"no":2,"nvers":2,)"
                R"("song":"S","trial":true,"ttyt":[{"at":null,"n":"youtube","s":"scheduled"},)"
                R"({"at":)" +
                std::to_string(kNow - kDay) +
                R"(,"n":"tiktok","s":"published"}],"video":"https://x/5.mp4"})");
}

// Equal values of the same JSON kinds: 400.0 and 400 differ here.
bool same(const Json& a, const Json& b) {
  // JSON equality treats 400 and 400.0 as the same, so the kind is checked first. Signed and
  // unsigned integers still compare equal, which matters because parsing gives unsigned ones for
  // positive numbers.
  if (a.is_number_float() != b.is_number_float()) return false;
  if (a.is_object()) {
    if (!b.is_object() || a.size() != b.size()) return false;
    // Walks both objects in step, which relies on both giving their keys in the same order. The
    // size check before it keeps `ib` from running past the end.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !same(*ia, *ib)) return false;
    return true;
  }
  if (a.is_array()) {
    if (!b.is_array() || a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  // Reached by scalars on the left side; a container on the right then simply compares unequal.
  return a == b;
}

// Runs the same random inputs through content_section and through a reading written in Python,
// then compares the results item by item, including order and number kinds.
TEST_F(PhoneContent, AgreesWithTheSeparateReading) {
  // A fixed seed, so that a failing fixture number can be met again on the next run.
  std::mt19937_64 rng(126);
  Json fixtures = Json::array();
  std::vector<Json> ours;
  for (int n = 0; n < 1000; ++n) {
    auto fx = phone_fixture::random_fixture(rng, 1 + static_cast<int>(rng() % 12), 3);
    Json s = phone::content_section(fx.vers, fx.metrics, fx.now, settings, *pattern, conn);
    // The captions depend on the content settings and the database, which the fixture's JSON does
    // not carry, so they are dropped before the comparison.
    for (auto& i : s["to_post"]) {
      i.erase("ig");
      i.erase("fb");
    }
    ours.push_back(std::move(s));
    fixtures.push_back(phone_fixture::to_json(fx));
  }
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(tmp / "in.json") << dump(fixtures);
  // One run takes all the fixtures as a single array, so the interpreter starts once and not a
  // thousand times.
  auto run = process::run({"python3", KELDRIN_SOURCE_DIR "/tests/unit/phone_content_reference.py",
                           (tmp / "in.json").string(), (tmp / "out.json").string()});
  ASSERT_TRUE(run);
  ASSERT_EQ(run->exit_code, 0) << run->err;
  std::ifstream f(tmp / "out.json");
  const Json theirs = Json::parse(f);
  ASSERT_EQ(theirs.size(), ours.size());
  int items = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    // Stops at the first difference, since the message prints the whole fixture and both results.
    ASSERT_TRUE(same(ours[i], theirs[i]))
        << "fixture " << i << "\n"
        << dump(fixtures[i]) << "\nours   " << dump(ours[i]) << "\ntheirs " << dump(theirs[i]);
    items += static_cast<int>(ours[i]["to_post"].size() + ours[i]["queue"].size() + ours[i]["recent"].size());
  }
  // Agreement on empty lists would prove nothing. The count covers all three lists together and
  // asks for more than two items per fixture on average.
  EXPECT_GT(items, 2000) << "the fixtures should reach every list";
}

}  // namespace
}  // namespace keldrin

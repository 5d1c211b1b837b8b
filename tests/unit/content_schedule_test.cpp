// Grouping planned rows into remote posts, the request body of each, and the per-video guard.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "command_fixture.h"
#include "content/captions.h"
#include "content/local_time.h"
#include "content/metricool.h"
#include "content/schedule.h"
#include "content/settings.h"
#include "fakes/metricool.h"
#include "library/settings.h"
#include "test_util.h"

using namespace keldrin;
using content::PostRow;

namespace {

// 2026-06-01 16:00 UTC, 18:00 in Berlin.
constexpr std::int64_t kAt = 1'780'329'600'000;
const std::string kZone = "Europe/Berlin";

// The parameters are not in the order of the struct: type, instant and title come last here so
// that most rows can leave them out. The braces put them back in the order of the members.
PostRow row(std::int64_t id, std::int64_t version, std::string platform, std::string caption,
            std::string post_type = "reel", std::int64_t at = kAt, std::string yt = {}) {
  return {id, version, std::move(platform), std::move(post_type), std::move(caption), std::move(yt), at};
}

// The order of the groups, and of the ids in each, is kept, so a comparison also checks which
// group was opened first.
std::vector<std::vector<std::int64_t>> ids_of(const std::vector<content::Group>& groups) {
  std::vector<std::vector<std::int64_t>> out;
  for (auto& g : groups) out.push_back(g.post_ids);
  return out;
}

TEST(GroupPosts, WhichRowsShareARemotePost) {
  using Ids = std::vector<std::vector<std::int64_t>>;
  struct Case {
    const char* name;
    std::vector<PostRow> rows;
    Ids want;
  };
  // Rows share a post when version, instant and caption are equal, the caption byte for byte, and
  // the group doesn't have the network yet. In the last case row 3 joins row 1. Row 4 finds
  // facebook taken there and goes to the second group, which the trial reel opened because
  // instagram was taken as well.
  const std::vector<Case> cases = {
      {"reel and facebook of one version",
       {row(1, 1, "instagram", "Hi"), row(2, 1, "facebook", "Hi")},
       {{1, 2}}},
      {"reel and trial reel",
       {row(1, 1, "instagram", "Hi"), row(2, 1, "instagram", "Hi", "trial_reel")},
       {{1}, {2}}},
      {"captions differing in case", {row(1, 1, "instagram", "Hi"), row(2, 1, "facebook", "hi")}, {{1}, {2}}},
      {"captions differing in a trailing blank",
       {row(1, 1, "tiktok", "Hi"), row(2, 1, "youtube", "Hi ")},
       {{1}, {2}}},
      {"another version", {row(1, 1, "instagram", "Hi"), row(2, 2, "facebook", "Hi")}, {{1}, {2}}},
      {"another instant",
       {row(1, 1, "instagram", "Hi"), row(2, 1, "facebook", "Hi", "reel", kAt + 60'000)},
       {{1}, {2}}},
      // A row joins the first group that still lacks its network.
      {"first fitting group wins",
       {row(1, 1, "instagram", "Hi"), row(2, 1, "instagram", "Hi", "trial_reel"), row(3, 1, "facebook", "Hi"),
        row(4, 1, "facebook", "Hi")},
       {{1, 3}, {2, 4}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(content::group_posts(c.rows, {}, kZone)), c.want) << c.name;
}

TEST(GroupPosts, GroupCarriesTimeAddressAndYoutubeTitle) {
  auto groups = content::group_posts(
      {row(1, 7, "instagram", "Hi #a"), row(2, 7, "youtube", "Hi #a", "short", kAt, "Own title"),
       row(3, 8, "tiktok", "x")},
      {{7, "https://cdn.test/v7.mp4"}}, kZone);
  // The two versions make two groups. The first was opened by the instagram row, which has no
  // title, and takes "Own title" from the youtube row that joined later. The addresses are looked
  // up by version: 7 has one, and 8 gets an empty string instead of an error.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].local_time, "2026-06-01T18:00:00");
  EXPECT_EQ(groups[0].media_url, "https://cdn.test/v7.mp4");
  EXPECT_EQ(groups[0].yt_title, "Own title");
  EXPECT_EQ(groups[0].providers,
            (std::vector<std::pair<std::string, std::string>>{{"instagram", "reel"}, {"youtube", "short"}}));
  EXPECT_EQ(groups[1].media_url, "");
}

TEST(BuildPayload, BodyOfOneRemotePost) {
  Json settings = content::default_settings();
  settings["tz"] = kZone;
  auto g = content::group_posts({row(1, 1, "instagram", "Hi"), row(2, 1, "facebook", "Hi")},
                                {{1, "https://m/v1.mp4"}}, kZone)[0];
  // The whole text is compared, so an extra or a missing field fails as well as a wrong one. The
  // keys come out sorted, while the providers are an array and keep the order of the rows. The
  // time is local and has no offset, so the zone beside it is needed to fix the instant.
  EXPECT_EQ(content::build_payload(g, settings).dump(),
            R"({"autoPublish":true,"draft":false,"facebookData":{"type":"REEL"},)"
            R"("instagramData":{"showReelOnFeed":true,"type":"REEL"},"media":["https://m/v1.mp4"],)"
            R"("providers":[{"network":"instagram"},{"network":"facebook"}],)"
            R"("publicationDate":{"dateTime":"2026-06-01T18:00:00","timezone":"Europe/Berlin"},)"
            R"("saveExternalMediaFiles":true,"text":"Hi"})");
}

TEST(BuildPayload, NetworkData) {
  // The caption is built to test two rules at once. Its first line alone becomes the TikTok title.
  // Its tags come from all lines and drop repeats regardless of case, so #Beat, #Drums and #beat
  // give Beat and Drums, with the first spelling kept.
  const std::string caption = "First line #Beat\nmore #Drums #beat";
  struct Case {
    const char* name;
    PostRow row;
    Json settings_patch;
    const char* key;
    Json want;
  };
  // The switch for sharing a trial reel counts only as a real boolean: the text "true" gives
  // false. A title of the row's own goes before the one made from the caption.
  const std::vector<Case> cases = {
      {"trial reel, switch on",
       row(1, 1, "instagram", caption, "trial_reel"),
       {{"ig_trial_share_auto", true}},
       "instagramData",
       {{"shareTrialAutomatically", true}, {"type", "TRIAL_REEL"}}},
      {"trial reel, switch as text",
       row(1, 1, "instagram", caption, "trial_reel"),
       {{"ig_trial_share_auto", "true"}, {"ig_trial_type", "SHARE"}},
       "instagramData",
       {{"shareTrialAutomatically", false}, {"type", "SHARE"}}},
      {"tiktok",
       row(1, 1, "tiktok", caption),
       Json::object(),
       "tiktokData",
       {{"disableComment", false},
        {"disableDuet", false},
        {"disableStitch", false},
        {"privacyOption", "PUBLIC_TO_EVERYONE"},
        {"title", "First line #Beat"}}},
      {"youtube without a title",
       row(1, 1, "youtube", caption),
       Json::object(),
       "youtubeData",
       {{"category", "MUSIC"},
        {"madeForKids", false},
        {"privacy", "public"},
        {"tags", {"Beat", "Drums"}},
        {"title", content::yt_title(caption)},
        {"type", "short"}}},
      {"youtube with a title",
       row(1, 1, "youtube", caption, "short", kAt, "Mine"),
       {{"yt_category", "GAMING"}},
       "youtubeData",
       {{"category", "GAMING"},
        {"madeForKids", false},
        {"privacy", "public"},
        {"tags", {"Beat", "Drums"}},
        {"title", "Mine"},
        {"type", "short"}}},
  };
  for (const auto& c : cases) {
    Json settings = content::default_settings();
    // The patch is laid over the defaults, so a case names only the settings it changes.
    settings.update(c.settings_patch);
    auto body = content::build_payload(content::group_posts({c.row}, {}, kZone)[0], settings);
    EXPECT_EQ(body.at(c.key), c.want) << c.name;
    // A body may hold the data block of its own network only, so the other three are checked to be
    // absent.
    for (const char* other : {"facebookData", "instagramData", "tiktokData", "youtubeData"})
      if (std::string(other) != c.key) {
        EXPECT_FALSE(body.contains(other)) << c.name << " " << other;
      }
  }
  // A TikTok title is the first line cut to 2,200 characters.
  auto long_line = std::string(2300, 'a') + "\nrest";
  // The line of 2,300 letters loses its last 100. The settings are empty here, so the body must
  // also be built without any of the defaults.
  auto body = content::build_payload(content::group_posts({row(1, 1, "tiktok", long_line)}, {}, kZone)[0],
                                     Json::object());
  EXPECT_EQ(body.at("tiktokData").at("title"), std::string(2200, 'a'));
  // Other networks go along as providers without data.
  body =
      content::build_payload(content::group_posts({row(1, 1, "threads", "x")}, {}, kZone)[0], Json::object());
  EXPECT_EQ(body.at("providers"), Json::parse(R"([{"network":"threads"}])"));
  EXPECT_FALSE(body.contains("threadsData"));
}

TEST(VideoGuard, ASecondHolderOfTheSameVideoWaits) {
  std::atomic<int> order{0};
  int second_at = 0, other_at = 0;
  // The optional lets the guard be released by reset() in the middle of the test, while the
  // threads still run.
  std::optional<content::VideoGuard> first(std::in_place, 5);
  std::thread same([&] {
    content::VideoGuard g(5);
    second_at = ++order;
  });
  std::thread other([&] {
    content::VideoGuard g(6);
    other_at = ++order;
  });
  // This join happens while video 5 is still held. If the guards of different videos blocked each
  // other, it would never return.
  other.join();
  // The pause gives the waiting thread time to get through if the guard didn't hold it. Only then
  // does the zero below mean something.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(second_at, 0);
  first.reset();
  same.join();
  // The shared counter gives each thread its place: video 6 passed first, and the second holder of
  // video 5 only after the reset.
  EXPECT_EQ(other_at, 1);
  EXPECT_EQ(second_at, 2);
}

// The command against the stand-in, on a real library with one video of two versions.
class Schedule : public keldrin::testing::CommandTest {
 protected:
  void SetUp() override {
    // The base class goes first because the library used below comes from it.
    CommandTest::SetUp();
    setup::TEST_BUILD = true;
    *content::TOKEN.lock() = mc.token;
    // The guard lasts to the end of the function, so the helpers that take the same lock can't be
    // called from here.
    auto c = lib->conn.lock();
    ASSERT_TRUE(content::put_setting(*c, "mc_api_base", Json(mc.url())));
    ASSERT_TRUE(
        content::put_setting(*c, "content", Json{{"user_id", "U"}, {"blog_id", "42"}, {"tz", kZone}}));
    // Both versions have a public address, so scheduling them needs no upload. Their ids, 11 and
    // 12, differ from their numbers, 1 and 2, which shows that messages such as "V1" use the
    // number.
    ASSERT_TRUE(c->exec(
        "INSERT INTO c_videos(id, source_path, status, created_at) VALUES(1, '/v/1.mp4', 'ready', 0);"
        "INSERT INTO c_variants(id, video_id, variant_no, public_url) VALUES(11, 1, 1, 'https://m/v1.mp4'),"
        " (12, 1, 2, 'https://m/v2.mp4');"));
  }
  // The token and the build switch live outside the fixture and would carry over into later tests,
  // so they are put back here, before the base class takes down its own part.
  void TearDown() override {
    content::TOKEN.lock()->reset();
    setup::TEST_BUILD = false;
    CommandTest::TearDown();
  }
  // The row is written without a status, so it starts with the default of the table. The lock is
  // dropped on return, before a test calls the command.
  void post(std::int64_t id, std::int64_t version, const char* platform, const char* caption, std::int64_t at,
            const char* type = "reel") {
    auto c = lib->conn.lock();
    auto st = c->prepare(
        "INSERT INTO c_posts(id, variant_id, platform, post_type, caption, scheduled_at_utc) "
        "VALUES(?1,?2,?3,?4,?5,?6)");
    ASSERT_TRUE(st && st->bind_all(id, version, platform, type, caption, at) && st->run());
  }
  std::vector<std::string> rows() {
    auto c = lib->conn.lock();
    // In SQL, joining text with NULL gives NULL, so a missing id or error is turned into a dash.
    // Without that the whole line would be lost.
    auto st = c->prepare(
        "SELECT id || ' ' || status || ' ' || coalesce(metricool_post_id, '-') || ' ' ||"
        " coalesce(error, '-') FROM c_posts ORDER BY id");
    std::vector<std::string> out;
    while (*st->step()) out.push_back(st->text(0));
    return out;
  }
  std::string video_status() {
    auto c = lib->conn.lock();
    auto st = c->prepare("SELECT status FROM c_videos WHERE id = 1");
    return *st->step() ? st->text(0) : "";
  }
  // Each row here is a request noted before it was sent and not settled yet. Zero after a call
  // means that nothing is left open.
  std::int64_t journal_rows() {
    auto c = lib->conn.lock();
    auto st = c->prepare("SELECT count(*) FROM c_remote_ops");
    return *st->step() ? st->int64(0) : -1;
  }

  fakes::Metricool mc;
};

TEST_F(Schedule, OneRequestPerGroupAndTheRowsCarryItsId) {
  // A day ahead, in milliseconds, is far beyond the two-minute limit that the command checks.
  const std::int64_t at = keldrin::now_ms() + 86'400'000;
  post(1, 11, "instagram", "Hi", at);
  post(2, 11, "facebook", "Hi", at);
  EXPECT_EQ(ok("content_schedule", {{"videoId", 1}}),
            Json::parse(R"({"errors":[],"failed":0,"scheduled":2})"));
  auto posts = mc.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].at("providers"), Json::parse(R"([{"network":"instagram"},{"network":"facebook"}])"));
  EXPECT_EQ(posts[0].at("media"), Json::parse(R"(["https://m/v1.mp4"])"));
  EXPECT_EQ(posts[0].at("publicationDate").at("timezone"), kZone);
  auto seen = mc.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v2/scheduler/posts?userId=U&blogId=42");
  // Both rows carry 9001, the id of the one post they went out in. A single shared id is what ties
  // them to it later.
  EXPECT_EQ(rows(), (std::vector<std::string>{"1 scheduled 9001 -", "2 scheduled 9001 -"}));
  EXPECT_EQ(video_status(), "scheduled");
  EXPECT_EQ(journal_rows(), 0);
  // Nothing is left to send, so a second call sends nothing.
  EXPECT_EQ(error("content_schedule", {{"videoId", 1}}), "Nothing to schedule: plan the posts first.");
  EXPECT_EQ(mc.posts().size(), 1u);
}

TEST_F(Schedule, AFailedGroupLeavesTheOthersScheduled) {
  const std::int64_t at = keldrin::now_ms() + 86'400'000;
  post(1, 11, "instagram", "A", at);
  // The minute between the instants, besides the captions and versions, puts each row in a group
  // of its own, so three requests go out in the order of their times.
  post(2, 11, "instagram", "B", at + 60'000);
  post(3, 12, "tiktok", "C", at + 120'000);
  // Only the second request fails. The third still goes out and gets 9002, as the refused one used
  // up no id.
  mc.fail_post(2);
  auto got = ok("content_schedule", {{"videoId", 1}});
  EXPECT_EQ(got.at("scheduled"), 2);
  EXPECT_EQ(got.at("failed"), 1);
  EXPECT_EQ(got.at("errors"), Json::array({"Metricool 500 Internal Server Error: Scheduler down"}));
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"1 scheduled 9001 -",
                                      "2 failed - Metricool 500 Internal Server Error: Scheduler down",
                                      "3 scheduled 9002 -"}));
  // One group that got through is enough for the video to count as scheduled. The failure is kept
  // on its own row.
  EXPECT_EQ(video_status(), "scheduled");
  EXPECT_EQ(journal_rows(), 0);
}

TEST_F(Schedule, TooSoonOrNothingSendsNothing) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> ahead;  // none: NULL instant
    std::string want;                   // empty: scheduled by one POST and nothing else
    const char* render_path = nullptr;  // V1's file, beside its public address
  };
  const std::string soon = "A instagram post is set in the past or within 2 minutes. Move it later first.";
  // The check reads the clock after the test did, so the cases that pass keep a second in hand.
  const std::vector<Case> cases = {
      {"just under two minutes", 119'999, soon},
      {"no instant", std::nullopt, soon},
      {"two minutes ahead", 121'000, ""},
      {"an address and no file", 86'400'000, "", "/nowhere/v1.mp4"},
  };
  for (const auto& c : cases) {
    {
      auto conn = lib->conn.lock();
      ASSERT_TRUE(conn->execute("DELETE FROM c_posts"));
      // The path is either NULL or that of a file that doesn't exist. The version still has its
      // public address, so the missing file must not stop it.
      ASSERT_TRUE(conn->execute("UPDATE c_variants SET render_path = ?1 WHERE id = 11",
                                c.render_path ? std::optional<std::string>(c.render_path) : std::nullopt));
    }
    // The requests of the case before are forgotten, so each case counts only its own.
    mc.clear();
    // The helper takes a plain number, so a row without an instant is first written with 0 and
    // then set to NULL by the update below.
    post(1, 11, "instagram", "Hi", c.ahead ? keldrin::now_ms() + *c.ahead : 0);
    if (!c.ahead) {
      auto conn = lib->conn.lock();
      ASSERT_TRUE(conn->execute("UPDATE c_posts SET scheduled_at_utc = NULL"));
    }
    if (c.want.empty()) {
      EXPECT_EQ(ok("content_schedule", {{"videoId", 1}}).at("scheduled"), 1) << c.name;
      auto seen = mc.seen();
      ASSERT_EQ(seen.size(), 1u) << c.name;
      EXPECT_EQ(seen[0].method + " " + seen[0].target.substr(0, seen[0].target.find('?')),
                "POST /api/v2/scheduler/posts")
          << c.name;
    } else {
      EXPECT_EQ(error("content_schedule", {{"videoId", 1}}), c.want) << c.name;
      // The refusal comes before any contact with the service, so not even a listing is asked for.
      EXPECT_TRUE(mc.seen().empty()) << c.name;
    }
  }
  {
    auto conn = lib->conn.lock();
    ASSERT_TRUE(conn->execute("DELETE FROM c_posts"));
  }
  EXPECT_EQ(error("content_schedule", {{"videoId", 1}}), "Nothing to schedule: plan the posts first.");
}

TEST_F(Schedule, APostWhoseRowsWereNotSavedIsNeverSentTwice) {
  const std::int64_t at = keldrin::now_ms() + 86'400'000;
  post(1, 11, "instagram", "Hi\nmore", at);
  post(2, 11, "facebook", "Hi\nmore", at);
  {
    auto c = lib->conn.lock();
    // The trigger stops just the change to "scheduled", so the request goes out and only the
    // saving of its result fails.
    ASSERT_TRUE(
        c->execute("CREATE TRIGGER no_save BEFORE UPDATE OF status ON c_posts "
                   "WHEN NEW.status = 'scheduled' BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  }
  auto got = ok("content_schedule", {{"videoId", 1}});
  // The counts are of rows, the errors are of groups: one post with two rows gives two failures
  // and one message.
  EXPECT_EQ(got.at("scheduled"), 0);
  EXPECT_EQ(got.at("failed"), 2);
  EXPECT_EQ(got.at("errors"),
            Json::array({"V1 was posted (Metricool post 9001) but its rows could not be saved"}));
  // The journal entry stays because it is the only local trace of the post. The next call uses it
  // to find the post again.
  EXPECT_EQ(journal_rows(), 1);
  EXPECT_EQ(video_status(), "ready");
  {
    auto c = lib->conn.lock();
    ASSERT_TRUE(c->execute("DROP TRIGGER no_save"));
  }
  mc.clear();
  // The next call finds the post in one listing and sends nothing again.
  EXPECT_EQ(error("content_schedule", {{"videoId", 1}}), "Nothing to schedule: plan the posts first.");
  // clear() forgets the requests seen but not the posts held, so this is still the first one. The
  // listing is the only new request.
  EXPECT_EQ(mc.posts().size(), 1u);
  auto seen = mc.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(rows(), (std::vector<std::string>{"1 scheduled 9001 -", "2 scheduled 9001 -"}));
  EXPECT_EQ(journal_rows(), 0);
}

TEST_F(Schedule, AJournalEntryWithoutItsPostIsSentOnce) {
  const std::int64_t at = keldrin::now_ms() + 86'400'000;
  post(1, 11, "instagram", "Hi", at);
  // The reel went out; then the trial reel's entry was written and the process died before its POST.
  ASSERT_EQ(ok("content_schedule", {{"videoId", 1}}).at("scheduled"), 1);
  post(2, 11, "instagram", "Hi", at, "trial_reel");
  {
    auto c = lib->conn.lock();
    // The entry has the media, instant and text of the reel that is already in the listing as
    // 9001. That post belongs to row 1, so it must not be taken as proof that row 2 was sent.
    ASSERT_TRUE(
        c->execute("INSERT INTO c_remote_ops(kind, video_id, post_ids, media_url, at_utc, text) "
                   "VALUES('post', 1, '[2]', 'https://m/v1.mp4', ?1, 'Hi')",
                   at));
  }
  mc.clear();
  EXPECT_EQ(ok("content_schedule", {{"videoId", 1}}),
            Json::parse(R"({"errors":[],"failed":0,"scheduled":1})"));
  // One is the reel from the first call, the other the trial reel. A wrong match would leave one,
  // and a repeated send would make three.
  EXPECT_EQ(mc.posts().size(), 2u);
  EXPECT_EQ(rows(), (std::vector<std::string>{"1 scheduled 9001 -", "2 scheduled 9002 -"}));
  EXPECT_EQ(journal_rows(), 0);
}

TEST_F(Schedule, EntriesWrittenAheadSettleInOrder) {
  // Killed while the reel's answer was held: its entry and that of its trial-reel twin (same
  // media, instant and text, never sent) were both on disk, the rows still drafts.
  const std::int64_t at = (keldrin::now_ms() / 60'000 + 24 * 60) * 60'000;
  post(1, 11, "instagram", "Same words", at);
  post(2, 11, "instagram", "Same words", at, "trial_reel");
  // This is the post the service did accept before the end, as the listing will show it. Its local
  // time is made from the same instant as the rows, so the two can be matched.
  mc.add_post({{"id", 555},
               {"media", {"https://m/v1.mp4"}},
               {"text", "Same words"},
               {"providers", {{{"network", "instagram"}}}},
               {"publicationDate", {{"dateTime", content::utc_ms_to_local(at, kZone)}, {"timezone", kZone}}}});
  {
    auto c = lib->conn.lock();
    // The order of the inserts matters: both entries fit the one listed post equally well, and it
    // has to go to the first.
    for (const char* ids : {"[1]", "[2]"})
      ASSERT_TRUE(c->execute("INSERT INTO c_remote_ops(kind, video_id, post_ids, media_url, at_utc, text) "
                             "VALUES('post', 1, ?1, 'https://m/v1.mp4', ?2, 'Same words')",
                             ids, at));
  }
  // Only the trial reel is counted, because the reel was settled from the listing and not sent by
  // this call.
  EXPECT_EQ(ok("content_schedule", {{"videoId", 1}}),
            Json::parse(R"({"errors":[],"failed":0,"scheduled":1})"));
  std::vector<std::string> requests;
  for (auto& s : mc.seen()) requests.push_back(s.method + " " + s.target.substr(0, s.target.find('?')));
  // One listing settles both entries, and a single request sends the row that had no post.
  EXPECT_EQ(requests, (std::vector<std::string>{"GET /api/v2/scheduler/posts", "POST /api/v2/scheduler/posts"}));
  EXPECT_EQ(rows(), (std::vector<std::string>{"1 scheduled 555 -", "2 scheduled 9001 -"}));
  EXPECT_EQ(journal_rows(), 0);
}

TEST_F(Schedule, NoJournalNoRequest) {
  const std::int64_t at = keldrin::now_ms() + 86'400'000;
  post(1, 11, "instagram", "A", at);
  post(2, 12, "tiktok", "B", at + 60'000);
  std::optional<std::int64_t> durability;
  {
    auto c = lib->conn.lock();
    // A failed query ends up as an empty optional, the same as no value. The setting is read
    // before the command so that it can be compared afterwards.
    durability = c->query_int("PRAGMA synchronous").value_or(std::nullopt);
    // Each insert into the journal now fails. A request that can't be noted must not be sent,
    // since after a crash nobody could tell whether it went out.
    ASSERT_TRUE(c->execute("CREATE TRIGGER no_note BEFORE INSERT ON c_remote_ops "
                           "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  }
  auto got = ok("content_schedule", {{"videoId", 1}});
  EXPECT_EQ(got.at("scheduled"), 0);
  EXPECT_EQ(got.at("failed"), 2);
  // The two rows differ in version and make two groups, so the message appears twice, once for
  // each.
  EXPECT_EQ(got.at("errors"), Json(std::vector<std::string>(2, "Couldn't note the post before sending it: disk full")));
  EXPECT_TRUE(mc.seen().empty());
  EXPECT_EQ(journal_rows(), 0);
  // The rows' outcomes were written at a lighter durability; the connection is back to its own.
  auto c = lib->conn.lock();
  EXPECT_EQ(c->query_int("PRAGMA synchronous").value_or(std::nullopt), durability);
}

TEST_F(Schedule, ASecondCallForTheVideoWaitsAndFindsNothingLeft) {
  const std::int64_t at = keldrin::now_ms() + 86'400'000;
  post(1, 11, "instagram", "Hi", at);
  post(2, 12, "tiktok", "Yo", at);
  // The one-second answer keeps the first call at work while the second arrives, so the two
  // overlap.
  mc.delay_posts(std::chrono::milliseconds(1000));
  auto a = app.send("content_schedule", {{"videoId", 1}});
  auto b = app.send("content_schedule", {{"videoId", 1}});
  auto ra = a.get(), rb = b.get();
  // Exactly one of the calls succeeds. Which one isn't fixed, as either may get the video first,
  // so the test picks the loser before it checks the message.
  ASSERT_NE(ra.has_value(), rb.has_value());
  EXPECT_EQ((ra ? rb : ra).error(), "Nothing to schedule: plan the posts first.");
  // Two posts are one for each version. A second pass over the same rows would have made four.
  EXPECT_EQ(mc.posts().size(), 2u);
}

TEST_F(Schedule, UploadProgressAndOddIds) {
  const std::int64_t at = keldrin::now_ms() + 86'400'000;
  TempDir files;
  std::ofstream(files / "v1.mp4") << std::string(30, 'x');
  {
    auto c = lib->conn.lock();
    // Without a public address the version has to be uploaded from its file first, which is what
    // produces the progress messages.
    ASSERT_TRUE(c->execute("UPDATE c_variants SET public_url = NULL, render_path = ?1 WHERE id = 11",
                           (files / "v1.mp4").string()));
  }
  Json parts = Json::array();
  // The file's 30 bytes are split in three, and the end of a part is the start of the next: 0 to
  // 10, 10 to 20, 20 to 30.
  for (int i = 0; i < 3; ++i)
    parts.push_back({{"startByte", i * 10},
                     {"endByte", i * 10 + 10},
                     {"presignedUrl", mc.storage("/put/" + std::to_string(i))}});
  fakes::Metricool::Answer opened;
  opened.body = Json{{"data", {{"uploadType", "multipart"}, {"parts", parts}}}}.dump();
  mc.script("PUT /api/v2/media/s3/upload-transactions", opened);
  post(1, 11, "instagram", "A", at);
  post(2, 11, "instagram", "B", at + 60'000);
  ASSERT_EQ(ok("content_schedule", {{"videoId", 1}}).at("scheduled"), 2);
  std::vector<std::string> msgs;
  for (auto& e : app.events())
    if (e.event == "content-progress") msgs.push_back(e.payload.at("msg").get<std::string>());
  // The percentages are cut, not rounded: 20 of 30 bytes is 66. Two posts go out but the upload
  // shows once, because they share the version.
  EXPECT_EQ(msgs, (std::vector<std::string>{"Uploading V1…", "Uploading V1… 0%", "Uploading V1… 33%",
                                            "Uploading V1… 66%", "Uploading V1… 100%", "Scheduling 1/2…",
                                            "Scheduling 2/2…", ""}));
  {
    auto c = lib->conn.lock();
    auto url = c->prepare("SELECT public_url FROM c_variants WHERE id = 11");
    ASSERT_TRUE(*url->step());
    EXPECT_EQ(url->text(0), "https://cdn.test/converted.mp4");
  }

  // Ids that are no 64-bit signed integer leave the rows scheduled without one.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // The number serves as row id and as minutes of offset, so each round adds a row with its own
  // instant that sorts last.
  int n = 3;
  // The first id is 2^64 - 1, too large for a signed 64-bit number. The others are text, a
  // fraction, and 5,000 nested arrays that must not bring down the parser. Each time the service
  // did accept the post, so the row counts as scheduled even with no id to keep.
  for (const std::string& body :
       {std::string(R"({"data":{"id":18446744073709551615}})"), std::string(R"({"id":"77"})"),
        std::string(R"({"data":{"id":7.5}})"), deep}) {
    fakes::Metricool::Answer a;
    a.body = body;
    mc.script("POST /api/v2/scheduler/posts", a);
    post(n, 12, "tiktok", "C", at + n * 60'000);
    EXPECT_EQ(ok("content_schedule", {{"videoId", 1}}).at("scheduled"), 1) << body.substr(0, 40);
    EXPECT_EQ(rows().back(), std::to_string(n) + " scheduled - -") << body.substr(0, 40);
    ++n;
  }
  // An answer too large to hold is no answer: the entry stays for the next call.
  fakes::Metricool::Answer huge;
  // Shifting 100 by 20 bits gives 104,857,600 bytes, or 100 MiB.
  huge.filler = std::size_t{100} << 20;
  mc.script("POST /api/v2/scheduler/posts", huge);
  post(n, 12, "tiktok", "D", at + n * 60'000);
  auto got = ok("content_schedule", {{"videoId", 1}});
  EXPECT_EQ(got.at("failed"), 1);
  EXPECT_TRUE(got.at("errors")[0].get<std::string>().starts_with("Metricool: ")) << got;
  // Whether the post exists is unknown after such an answer, so the entry has to outlast the call.
  EXPECT_EQ(journal_rows(), 1);
}

}  // namespace

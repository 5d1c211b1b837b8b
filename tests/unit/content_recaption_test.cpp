// A version's new description carried to its open posts, sent ones replaced on the service.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "content/captions.h"
#include "content/secrets.h"
#include "content_mc_fixture.h"

using namespace keldrin;

namespace {

// One hour in milliseconds, the unit of the posts' times.
constexpr std::int64_t kHour = 3'600'000;

// A keyring that holds nothing.
struct Empty {
  // Success with no value inside: the token is merely absent, which is a different outcome from a
  // keyring that fails.
  static Result<std::optional<std::string>> read(std::string_view, std::string_view) { return std::optional<std::string>(); }
  static Status write(std::string_view, std::string_view, std::string_view) { return {}; }
  static Status remove(std::string_view, std::string_view) { return {}; }
};

class Recaption : public keldrin::testing::McCommandTest {
 protected:
  void SetUp() override {
    // The base must run first, since the UPDATE statements below change rows of video 1 and
    // version 11 that have to exist already.
    McCommandTest::SetUp();
    sql("INSERT INTO c_songs(id, title, created_at, dm_keyword) VALUES(5, 'Song', 0, 'word');"
        "UPDATE c_videos SET song_id = 5 WHERE id = 1;"
        "UPDATE c_variants SET caption = 'Old line\n\n#old' WHERE id = 11");
  }
  // Reads one text value. "(null)" stands for SQL NULL and also for a query that failed, and the
  // connection's lock is released on return.
  std::string column(const std::string& sql_text) {
    auto c = lib->conn.lock();
    auto v = c->query_text(sql_text);
    return v && *v ? **v : "(null)";
  }
  // Cuts the present time down to a whole minute and adds 1440 minutes. With a clock at 90'000 ms
  // that is (1 + 1440) * 60'000 = 86'460'000. Tests compare the stored time to the millisecond, so
  // they call this once and keep the value.
  static std::int64_t tomorrow() { return (keldrin::now_ms() / 60'000 + 24 * 60) * 60'000; }
  const std::string body = "New line\n\n#beat #drums";
};

TEST_F(Recaption, TheCallToActionChoice) {
  struct Case {
    const char* name;
    Json args;
    const char* want;
  };
  sql("UPDATE c_variants SET cta = 'Mine' WHERE id = 11");
  // The cases run in order on one row, each starting from what the one before left. The first
  // needs the 'Mine' written above, and the last shows that an absent `cta` keeps a text set by an
  // earlier call, spaces included.
  const Case cases[] = {
      {"absent keeps it", {{"variantId", 11}, {"caption", "x"}}, "Mine"},
      {"null clears it", {{"variantId", 11}, {"caption", "x"}, {"cta", nullptr}}, "(null)"},
      {"empty text: none", {{"variantId", 11}, {"caption", "x"}, {"cta", ""}}, ""},
      {"a number clears it", {{"variantId", 11}, {"caption", "x"}, {"cta", 5}}, "(null)"},
      {"a text as given", {{"variantId", 11}, {"caption", "x"}, {"cta", " Own line "}}, " Own line "},
      {"absent again", {{"variantId", 11}, {"caption", "y"}}, " Own line "},
  };
  for (const auto& c : cases) {
    // Version 11 has no post here, so nothing is replaced on the service and the count stays 0.
    EXPECT_EQ(ok("content_update_description", c.args), Json::parse(R"({"updated":0})")) << c.name;
    EXPECT_EQ(column("SELECT cta FROM c_variants WHERE id = 11"), c.want) << c.name;
  }
  EXPECT_EQ(column("SELECT caption FROM c_variants WHERE id = 11"), "y");
}

TEST_F(Recaption, DraftsGetTheirNetworksCaptionAndNoRequest) {
  const std::int64_t at = tomorrow();
  post(1, 11, "instagram", "draft", at);
  post(2, 11, "tiktok", "failed", at);
  post(3, 11, "youtube", "draft", at);
  // Already published, so its own caption must survive the change.
  post(4, 11, "facebook", "published", at, 0, "Kept");
  // Both posts get a title by hand, but only post 3 is for YouTube. Its title is worked out again
  // from the new caption, while the one on the Instagram post stays.
  sql("UPDATE c_posts SET yt_title = 'Hand title' WHERE id IN (1, 3)");
  EXPECT_EQ(ok("content_update_description", {{"variantId", 11}, {"caption", body}}),
            Json::parse(R"({"updated":0})"));
  const std::string ig = column("SELECT caption FROM c_posts WHERE id = 1");
  // The Instagram caption gains a line built from the song's keyword 'word', placed between the
  // text and the hashtags. TikTok below gets the plain text.
  EXPECT_EQ(ig, "New line\n\nDM me “word” and I’ll send you the song\n#beat #drums");
  EXPECT_EQ(column("SELECT caption FROM c_posts WHERE id = 2"), body);
  // Worked out from the stored caption with the program's own function, so this test does not fix
  // how a title is cut.
  EXPECT_EQ(column("SELECT yt_title FROM c_posts WHERE id = 3"),
            content::yt_title(column("SELECT caption FROM c_posts WHERE id = 3")));
  EXPECT_EQ(column("SELECT yt_title FROM c_posts WHERE id = 1"), "Hand title");
  EXPECT_EQ(column("SELECT caption FROM c_posts WHERE id = 4"), "Kept");
  // A new caption does not put a failed post back in the queue.
  EXPECT_EQ(column("SELECT status FROM c_posts WHERE id = 2"), "failed");
  EXPECT_TRUE(mc.seen().empty());
  // One event for the whole call, however many posts it changed.
  EXPECT_EQ(changed_events(), 1);
}

TEST_F(Recaption, SentPostsAreReplacedOnTheService) {
  const std::int64_t at = tomorrow();
  // Posts 1 and 2 share the service's id 77: they are one post there with two networks, so they
  // must be deleted and sent again as one.
  post(1, 11, "instagram", "scheduled", at, 77);
  post(2, 11, "facebook", "scheduled", at, 77);
  post(3, 11, "tiktok", "scheduled", at);  // never sent
  post(4, 11, "youtube", "published", at, 70, "Kept");
  remote_post(77, at);
  // Only posts 1 and 2 count. Post 3 has no id on the service and post 4 is already out.
  EXPECT_EQ(ok("content_update_description", {{"variantId", 11}, {"caption", body}}),
            Json::parse(R"({"result":{"errors":[],"failed":0,"scheduled":2},"updated":2})"));
  auto seen = mc.seen();
  // One DELETE and one POST for the whole group, the DELETE first so that the old and the new post
  // never stand side by side.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "DELETE /api/v2/scheduler/posts/77?userId=U&blogId=42");
  EXPECT_EQ(seen[0].header("X-Mc-Auth"), mc.token);
  EXPECT_EQ(seen[1].method, "POST");
  auto posts = mc.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].at("providers").size(), 2u);
  EXPECT_EQ(posts[0].at("text"), column("SELECT caption FROM c_posts WHERE id = 1"));
  EXPECT_NE(posts[0].at("text").get<std::string>().find("New line"), std::string::npos);
  // Both rows of the group carry the new id 9001 and keep their time; post 3 still has no id.
  EXPECT_EQ(rows("id IN (1, 2, 3)"),
            (std::vector<std::string>{"1 scheduled 9001 " + std::to_string(at) + " -",
                                      "2 scheduled 9001 " + std::to_string(at) + " -",
                                      "3 scheduled - " + std::to_string(at) + " -"}));
  EXPECT_EQ(column("SELECT caption FROM c_posts WHERE id = 3"), body);
  EXPECT_EQ(column("SELECT caption FROM c_posts WHERE id = 4"), "Kept");
}

TEST_F(Recaption, Failures) {
  const std::int64_t at = tomorrow();
  // The two posts differ in id and in time, so they form two groups, each needing its own DELETE.
  post(1, 11, "instagram", "scheduled", at, 77);
  post(2, 11, "tiktok", "scheduled", at + kHour, 78);
  remote_post(77, at);
  remote_post(78, at + kHour);
  // No token: the captions are new locally, nothing else moved.
  const content::KeyringLayer saved = content::keyring_layer();
  content::keyring_layer() = {&Empty::read, &Empty::write, &Empty::remove};
  // The token is also held in memory, so emptying the keyring alone would not take it away.
  content::TOKEN.lock()->reset();
  EXPECT_EQ(error("content_update_description", {{"variantId", 11}, {"caption", body}}),
            "Add your Metricool API token in Content → Settings first.");
  // The caption is written before the token is asked for, so it is kept even though the command
  // answers with an error.
  EXPECT_NE(column("SELECT caption FROM c_posts WHERE id = 1").find("New line"), std::string::npos);
  EXPECT_EQ(rows(), (std::vector<std::string>{"1 scheduled 77 " + std::to_string(at) + " -",
                                              "2 scheduled 78 " + std::to_string(at + kHour) + " -"}));
  EXPECT_TRUE(mc.seen().empty());
  EXPECT_EQ(changed_events(), 0);

  // The second DELETE refused: the first group stays a draft with the new caption, not sent again.
  content::keyring_layer() = saved;
  *content::TOKEN.lock() = mc.token;
  // The DELETE for 77 goes through and the one for 78 is refused.
  mc.fail_delete(2);
  EXPECT_EQ(error("content_update_description", {{"variantId", 11}, {"caption", body}}),
            "Metricool 500 Internal Server Error: Scheduler down");
  // Post 1 lost its id with the deleted remote post, so it falls back to draft. Post 2 still
  // exists on the service and keeps 78.
  EXPECT_EQ(rows(), (std::vector<std::string>{"1 draft - " + std::to_string(at) + " -",
                                              "2 scheduled 78 " + std::to_string(at + kHour) + " -"}));
  // What remains is 78: 77 was deleted and nothing was posted in its place.
  EXPECT_TRUE(mc.posts().size() == 1u);
  EXPECT_EQ(changed_events(), 0);

  EXPECT_EQ(error("content_update_description", {{"variantId", 99}, {"caption", body}}), "Query returned no rows");
  EXPECT_EQ(changed_events(), 0);
}

TEST_F(Recaption, AScheduleOfTheVideoWaitsForIt) {
  const std::int64_t at = tomorrow();
  post(1, 11, "instagram", "scheduled", at, 77);
  post(2, 12, "tiktok", "draft", at + kHour);
  remote_post(77, at);
  // The slow DELETE keeps the recaption in progress long enough for the schedule to arrive in the
  // middle of it.
  mc.delay_deletes(std::chrono::milliseconds(400));
  auto recaption = app.send("content_update_description", {{"variantId", 11}, {"caption", body}});
  // The schedule goes out once the DELETE is on its way, so the recaption surely holds the video.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Bounded at 30 s, so that a DELETE that never comes ends in a failed check and not in a hang.
  while (mc.seen().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto schedule = app.send("content_schedule", {{"videoId", 1}});
  ASSERT_TRUE(recaption.get());
  ASSERT_TRUE(schedule.get());
  auto seen = mc.seen();
  // The recaption's DELETE and POST, then one POST for the draft of version 12. Post 1 is a draft
  // for a moment between the first two, and a schedule that did not wait could send it a second
  // time.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(mc.posts().size(), 2u);
}

}  // namespace

// Another version of a video taking over one version's upcoming posts, locally and on the service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "content/swap.h"
#include "content_mc_fixture.h"

using namespace keldrin;

namespace {

// Runs the content_replace_video command through the fixture's app and checks three things: the
// rows of c_posts and c_variants, the requests the Metricool double recorded, and the events sent.
// Rows are laid out first with post() and sql(), and remote_post() gives the double the matching
// posts. The command then moves a version's upcoming rows to another version of the same video,
// deletes the old remote posts and sends new ones. Later tests break off a DELETE or its local
// reset midway, or run content_schedule alongside, and check that no group ends up sent twice.
constexpr std::int64_t kHour = 3'600'000;

TEST(UploadMessage, OnlyForFilesSentInParts) {
  struct Case {
    std::size_t done, total;
    const char* want;  // nullptr: nothing sent
  };
  // A total of 0 or 1 gives no message, even when done equals total. From two parts on the text
  // carries a whole percentage: 1 of 3 gives 33%.
  const Case cases[] = {{0, 1, nullptr}, {1, 1, nullptr}, {0, 0, nullptr}, {1, 4, "Uploading V2… 25%"},
                        {3, 3, "Uploading V2… 100%"}, {1, 3, "Uploading V2… 33%"}};
  for (const auto& c : cases)
    EXPECT_EQ(content::upload_message(2, c.done, c.total).value_or("(none)"), c.want ? c.want : "(none)")
        << c.done << "/" << c.total;
}

// Versions 11 and 12 both belong to video 1, so a swap between them is valid. SetUp adds version
// 21 under video 2 as a target that must be refused.
class Swap : public keldrin::testing::McCommandTest {
 protected:
  void SetUp() override {
    McCommandTest::SetUp();
    sql("INSERT INTO c_videos(id, source_path, status, created_at) VALUES(2, '/v/2.mp4', 'ready', 0);"
        "INSERT INTO c_variants(id, video_id, variant_no) VALUES(21, 2, 1);"
        "UPDATE c_variants SET caption = 'Cap one', cta = 'Save it' WHERE id = 11");
  }
  // Every row of the two tables, to show that a refusal changed nothing.
  std::string database() {
    auto c = lib->conn.lock();
    // quote() turns NULL into the text NULL; a bare NULL would blank out the whole || chain. It
    // also keeps an empty string apart from NULL. An empty table still makes the result NULL, so
    // rows must exist in both before two results are compared.
    auto st = c->prepare(
        "SELECT (SELECT group_concat(quote(id) || quote(variant_id) || quote(status) || quote(metricool_post_id) ||"
        " quote(scheduled_at_utc) || quote(caption) || quote(error), ';') FROM c_posts) || '|' ||"
        " (SELECT group_concat(quote(id) || quote(caption) || quote(cta) || quote(replaced_by) || quote(public_url),"
        " ';') FROM c_variants)");
    return *st->step() ? st->text(0) : "";
  }
  std::vector<std::string> progress_messages() {
    std::vector<std::string> msgs;
    for (auto& e : app.events())
      if (e.event == "content-progress") msgs.push_back(e.payload.at("msg").get<std::string>());
    return msgs;
  }
  // Cuts the clock to a whole minute and adds 1440 minutes: 90,500 ms gives minute 1, then 1441,
  // so 86,460,000 ms. A later call can fall in the next minute, which is why each test keeps one
  // value in `at`.
  std::int64_t tomorrow() { return (keldrin::now_ms() / 60'000 + 24 * 60) * 60'000; }
};

TEST_F(Swap, RefusalsChangeNothing) {
  const std::int64_t at = tomorrow();
  post(1, 11, "instagram", "scheduled", at, 77);
  // 240,000 ms is 4 minutes, inside the 5-minute limit. This one row must block the swap of 11
  // although its other post is a day away.
  post(2, 11, "facebook", "scheduled", keldrin::now_ms() + 240'000, 78);
  post(3, 12, "tiktok", "published", at);
  remote_post(77, at);
  struct Case {
    std::int64_t from, to;
    const char* want;
  };
  // 11 to 21 crosses videos and gets the same answer as 11 to 11. Version 12 has only a published
  // post, which is not upcoming, so 12 to 11 has nothing to move.
  const Case cases[] = {
      {11, 11, "Pick another version of the same video."},
      {11, 21, "Pick another version of the same video."},
      {99, 12, "That version is gone."},
      {11, 99, "That version is gone."},
      {12, 11, "This version has no upcoming posts to replace."},
      {11, 12, "One of these posts goes out within 5 minutes; too late to swap it."},
  };
  const std::string before = database();
  for (const auto& c : cases) {
    EXPECT_EQ(error("content_replace_video", {{"from", c.from}, {"to", c.to}}), c.want) << c.from << "→" << c.to;
    EXPECT_EQ(database(), before) << c.from << "→" << c.to;
  }
  // The refusals must come from local data alone: no request goes out, and no change event is
  // raised for a swap that did not happen.
  EXPECT_TRUE(mc.seen().empty());
  EXPECT_EQ(changed_events(), 0);
}

TEST_F(Swap, DraftsAndFailedPostsMoveWithoutARequest) {
  const std::int64_t at = tomorrow();
  post(1, 11, "instagram", "draft", at);
  post(2, 11, "facebook", "failed", at);
  post(3, 11, "tiktok", "published", at);
  post(4, 11, "youtube", "scheduled", at);  // planned as sent, but never sent: a draft here
  // Without an address or a file the new version could not be sent, as TheNewVersionsMedia shows.
  // The swap must still work here because none of the moved posts has a remote copy to replace.
  sql("UPDATE c_variants SET public_url = NULL, render_path = NULL WHERE id = 12");
  // Posts 1, 2 and 4 move; the published post 3 stays with version 11 as a record of what went
  // out.
  EXPECT_EQ(ok("content_replace_video", {{"from", 11}, {"to", 12}}),
            Json::parse(R"({"replaced":3,"rescheduled":0})"));
  EXPECT_TRUE(mc.seen().empty());
  EXPECT_EQ(changed_events(), 1);
  EXPECT_EQ(rows("variant_id = 12").size(), 3u);
  EXPECT_EQ(rows("variant_id = 11").size(), 1u);
  EXPECT_TRUE(progress_messages().empty());
}

TEST_F(Swap, SentPostsAreDeletedAndSentWithTheNewMedia) {
  const std::int64_t at = tomorrow();
  // Instagram and Facebook share remote post 77 and TikTok has 78, so three rows stand for two
  // remote posts. The counts below depend on this: rows are counted as 3, requests as 2 of each
  // kind.
  post(1, 11, "instagram", "scheduled", at, 77);
  post(2, 11, "facebook", "scheduled", at, 77);
  post(3, 11, "tiktok", "scheduled", at + kHour, 78);
  remote_post(77, at);
  remote_post(78, at + kHour);
  auto got = ok("content_replace_video", {{"from", 11}, {"to", 12}});
  EXPECT_EQ(got, Json::parse(R"({"replaced":3,"rescheduled":3,"result":{"errors":[],"failed":0,"scheduled":3}})"));
  auto seen = requests();
  ASSERT_EQ(seen.size(), 4u);
  // The two DELETEs may come in either order, but both must precede the first POST.
  EXPECT_EQ(std::count_if(seen.begin(), seen.begin() + 2, [](auto& r) { return r.starts_with("DELETE "); }), 2);
  EXPECT_TRUE(seen[2].starts_with("POST ") && seen[3].starts_with("POST "));
  auto posts = mc.posts();
  ASSERT_EQ(posts.size(), 2u);
  for (auto& p : posts) EXPECT_EQ(p.at("media"), Json::array({"https://m/v2.mp4"}));
  // There is one swapping message per remote post, then a counter over groups rather than rows.
  // The empty message at the end closes the progress display.
  EXPECT_EQ(progress_messages(), (std::vector<std::string>{"Swapping on Metricool…", "Swapping on Metricool…",
                                                           "Scheduling 1/2…", "Scheduling 2/2…", ""}));
  // The double numbers new posts from 9001, so this bound proves that the rows point at the new
  // posts and no longer at 77 or 78.
  EXPECT_EQ(rows("variant_id = 12 AND status = 'scheduled' AND metricool_post_id >= 9001").size(), 3u);
  EXPECT_EQ(count("SELECT count(*) FROM c_remote_ops"), 0);
  EXPECT_EQ(changed_events(), 3);  // the local swap, the scheduling, the end of the command
}

TEST_F(Swap, TheNewVersionsMedia) {
  const std::int64_t at = tomorrow();
  TempDir files;
  std::ofstream(files / "v2.mp4") << std::string(30, 'x');
  std::filesystem::create_directories(files / "folder");
  mc.set_uploads({.simple = true});
  struct Case {
    const char* name;
    std::optional<std::string> render_path, public_url;
    std::string want;  // the media sent, or the error
    bool uploads;
  };
  const std::string file = (files / "v2.mp4").string(), folder = (files / "folder").string(),
                    gone = (files / "gone.mp4").string();
  // A non-empty address wins and the file is not even looked for. An empty or NULL address falls
  // back to uploading the file, and the converted address that comes back is what gets sent. A
  // folder counts as a missing file.
  const std::vector<Case> cases = {
      {"address kept, file gone", gone, "https://m/kept.mp4", "https://m/kept.mp4", false},
      {"empty address", file, "", "https://cdn.test/converted.mp4", true},
      {"no address", file, std::nullopt, "https://cdn.test/converted.mp4", true},
      {"no file", std::nullopt, std::nullopt, "V2 has no file", false},
      {"a folder", folder, std::nullopt, "V2's file is missing: " + folder, false},
      {"a missing file", gone, "", "V2's file is missing: " + gone, false},
  };
  std::int64_t id = 1, remote = 100;
  for (const auto& c : cases) {
    // A successful case leaves its post on version 12 and a mark on 11; both must go, or the next
    // case would start from a swapped state.
    sql("DELETE FROM c_posts; UPDATE c_variants SET replaced_by = NULL");
    post(id, 11, "instagram", "scheduled", at, remote);
    remote_post(remote, at);
    {
      // The block ends the connection guard before the command runs, since the command works on
      // the same library.
      auto conn = lib->conn.lock();
      ASSERT_TRUE(conn->execute("UPDATE c_variants SET render_path = ?1, public_url = ?2 WHERE id = 12",
                                c.render_path, c.public_url));
    }
    // Clears the recorded requests and stored uploads, so that the upload check below sees this
    // case alone. Posts standing on the double are kept.
    mc.clear();
    auto got = call("content_replace_video", {{"from", 11}, {"to", 12}});
    if (got) {
      ASSERT_FALSE(mc.posts().empty()) << c.name;
      EXPECT_EQ(mc.posts().back().at("media"), Json::array({c.want})) << c.name;
    } else {
      EXPECT_EQ(got.error(), c.want) << c.name;
      // With no usable media the row must stay scheduled under its old remote id, not be left as a
      // draft.
      EXPECT_EQ(rows(), (std::vector<std::string>{std::to_string(id) + " scheduled " + std::to_string(remote) + " " +
                                                  std::to_string(at) + " -"}))
          << c.name;
    }
    EXPECT_EQ(!mc.stored().empty(), c.uploads) << c.name;
    ++id, ++remote;
  }
}

TEST_F(Swap, CaptionsAndMarks) {
  const std::int64_t at = tomorrow();
  post(1, 11, "instagram", "draft", at);
  // V2 has no post: it takes V1's caption and CTA.
  ASSERT_TRUE(call("content_replace_video", {{"from", 11}, {"to", 12}}));
  auto variants = [&] {
    auto c = lib->conn.lock();
    auto st = c->prepare(
        "SELECT group_concat(id || ' ' || coalesce(caption, '-') || ' ' || coalesce(cta, '-') || ' ' ||"
        " coalesce(replaced_by, '-'), '; ') FROM (SELECT * FROM c_variants WHERE video_id = 1 ORDER BY id)");
    return *st->step() ? st->text(0) : "";
  };
  // replaced_by is set on the version that lost its posts and names the one that took over: 11
  // points to 12.
  EXPECT_EQ(variants(), "11 Cap one Save it 12; 12 Cap one Save it -");
  // Back again: V1 now has a (published) post of its own and keeps its texts; the marks flip.
  sql("UPDATE c_variants SET caption = 'Mine', cta = NULL WHERE id = 11;"
      "INSERT INTO c_posts(id, variant_id, platform, post_type, status) VALUES(9, 11, 'tiktok', 'reel', 'published');"
      "UPDATE c_variants SET caption = 'Cap two' WHERE id = 12");
  ASSERT_TRUE(call("content_replace_video", {{"from", 12}, {"to", 11}}));
  // The mark on 11 is cleared and 12 now points to 11, so the two never point at each other. The
  // texts of 11 stay, including its NULL call to action.
  EXPECT_EQ(variants(), "11 Mine - -; 12 Cap two Save it 11");
  EXPECT_EQ(rows("variant_id = 11").size(), 2u);
}

TEST_F(Swap, ASecondDeleteFailing) {
  const std::int64_t at = tomorrow();
  post(1, 11, "instagram", "scheduled", at, 77);
  post(2, 11, "facebook", "scheduled", at, 77);
  post(3, 11, "tiktok", "scheduled", at + kHour, 78);
  remote_post(77, at);
  remote_post(78, at + kHour);
  mc.fail_delete(2);
  EXPECT_EQ(error("content_replace_video", {{"from", 11}, {"to", 12}}),
            "Metricool 500 Internal Server Error: Scheduler down");
  // Which remote post went first is not fixed: one group is drafts, the other still sent.
  const auto drafts = rows("status = 'draft' AND metricool_post_id IS NULL AND variant_id = 12");
  // Both groups are looked for under version 12: the local move is done before the deletes and is
  // not undone when one fails.
  const auto still = rows("status = 'scheduled' AND metricool_post_id IN (77, 78) AND variant_id = 12");
  ASSERT_EQ(drafts.size() + still.size(), 3u);
  // One draft means 78 was deleted first, two mean 77 was. Any other number would mean that a
  // group was split.
  ASSERT_TRUE(drafts.size() == 1 || drafts.size() == 2);
  EXPECT_EQ(count("SELECT count(*) FROM c_remote_ops"), 0);
  mc.clear();
  // Scheduling again is the way to recover: it sends just the drafts and leaves the group that
  // still has its remote post alone.
  ASSERT_EQ(ok("content_schedule", {{"videoId", 1}}).at("scheduled"), static_cast<std::int64_t>(drafts.size()));
  EXPECT_EQ(mc.posts().size(), 2u);  // the group still standing, and the one sent again
  EXPECT_EQ(rows("status = 'scheduled' AND metricool_post_id IN (77, 78)"), still);
  EXPECT_EQ(requests().size(), 1u);
}

// The DELETE went through but its rows were not reset: the next schedule settles them once.
TEST_F(Swap, ADeleteWithoutItsResetIsSettledByTheNextSchedule) {
  const std::int64_t at = tomorrow();
  post(1, 11, "instagram", "scheduled", at, 77);
  remote_post(77, at);
  // Makes any update that sets a status to 'draft' fail, so the remote DELETE succeeds while the
  // row keeps pointing at the deleted post 77.
  sql("CREATE TRIGGER no_reset BEFORE UPDATE OF status ON c_posts WHEN NEW.status = 'draft' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_EQ(error("content_replace_video", {{"from", 11}, {"to", 12}}), "disk full");
  sql("DROP TRIGGER no_reset");
  EXPECT_EQ(rows(), (std::vector<std::string>{"1 scheduled 77 " + std::to_string(at) + " -"}));
  mc.clear();
  EXPECT_EQ(ok("content_schedule", {{"videoId", 1}}).at("scheduled"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM c_posts WHERE variant_id = 12 AND metricool_post_id = 9001"), 1);
  ASSERT_EQ(mc.posts().size(), 1u);
  EXPECT_EQ(mc.posts()[0].at("media"), Json::array({"https://m/v2.mp4"}));
  // Post 77 is already gone, so settling the row must not try to delete it again.
  for (auto& r : requests()) EXPECT_FALSE(r.starts_with("DELETE ")) << r;
}

TEST_F(Swap, ASwapAndAScheduleOfOneVideoNeverSendAGroupTwice) {
  const std::int64_t at = tomorrow();
  post(1, 11, "instagram", "scheduled", at, 77);
  post(2, 11, "facebook", "scheduled", at, 77);
  post(3, 12, "tiktok", "draft", at + kHour);
  remote_post(77, at);
  mc.delay_deletes(std::chrono::milliseconds(400));
  auto swap = app.send("content_replace_video", {{"from", 11}, {"to", 12}});
  // The DELETE takes 400 ms and the second command starts after about 100, so it arrives while the
  // swap is between deleting and sending.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto schedule = app.send("content_schedule", {{"videoId", 1}});
  ASSERT_TRUE(swap.get());
  ASSERT_TRUE(schedule.get());
  // One post for the group that was 77 and one for the TikTok draft an hour later. A third would
  // mean that both commands had sent the same group.
  EXPECT_EQ(mc.posts().size(), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM c_posts WHERE status = 'scheduled' AND metricool_post_id >= 9001"), 3);
}

}  // namespace

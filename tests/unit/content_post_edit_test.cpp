// Moving and cancelling planned and sent posts, the marks set by hand, and the journal that keeps
// a remote post deleted without its local reset from being lost.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "content/local_time.h"
#include "content/post_edit.h"
#include "content/schedule.h"
#include "content_mc_fixture.h"

using namespace keldrin;

namespace {

constexpr std::int64_t kHour = 3'600'000;

// Both limits are five minutes, 300,000 ms, and both include the limit itself: a new time exactly
// that far off is fine, one millisecond less is not. The old time matters only for a scheduled
// post, so a failed one whose time has passed may still move. When both times are too close, the
// message about the new one wins.
TEST(MoveRefusal, TheNewTimeFirstThenTheOld) {
  const std::int64_t now = 1'800'000'000'000;
  struct Case {
    const char* status;
    // due is the time the post has now, at the time it should get.
    std::int64_t due, at;
    const char* want;  // nullptr: may move
  };
  const char* pick = "Pick a time at least 5 minutes from now.";
  const char* late = "This post goes out within 5 minutes; too late to move it.";
  const Case cases[] = {
      {"draft", 0, now + 300'000, nullptr},
      {"draft", 0, now + 299'999, pick},
      {"failed", now - kHour, now + kHour, nullptr},
      {"scheduled", now + 240'000, now + kHour, late},
      {"scheduled", now + 240'000, now + 120'000, pick},
      {"scheduled", now + 300'000, now + kHour, nullptr},
      {"scheduled", 0, now + kHour, late},  // a missing time counts as due
      {"published", now + kHour, now + 2 * kHour, "This post is already out."},
      {"removed", now + kHour, now + 2 * kHour, "This post is already out."},
  };
  for (const auto& c : cases) {
    auto got = content::move_refusal(c.status, c.due, c.at, now);
    // Both sides turn "no refusal" into the same text, so a wrong verdict prints as readable words
    // with the distance of the new time.
    EXPECT_EQ(got.value_or("(moves)"), c.want ? c.want : "(moves)") << c.status << " " << c.at - now;
  }
}

// Runs the commands against a fake of the remote scheduler, which records requests and keeps its
// own posts. post() makes a local row, with the remote id last if it has one; remote_post() makes
// the matching post on the fake. A test can thus let the two sides disagree.
class PostEdit : public keldrin::testing::McCommandTest {
 protected:
  void set_zone(const char* tz) {
    auto c = lib->conn.lock();
    // The account ids are written along with the zone, as the setting is stored as one object.
    ASSERT_TRUE(content::put_setting(*c, "content", Json{{"user_id", "U"}, {"blog_id", "42"}, {"tz", tz}}));
  }
  // Sixteen characters reach up to the minutes, "2027-07-01T18:00", the form the commands take.
  static std::string berlin(std::int64_t at) { return content::utc_ms_to_local(at, "Europe/Berlin").substr(0, 16); }
  // Zero means that no remote change is waiting to be settled.
  std::int64_t journal() { return count("SELECT count(*) FROM c_remote_ops"); }
  // A minute boundary a day ahead, so that local texts without seconds name it exactly.
  static std::int64_t tomorrow() { return (keldrin::now_ms() / 60'000 + 24 * 60) * 60'000; }
};

// Posts without a remote id move by a change of their row alone. Rows read as id, status, remote
// id, time and error, with "-" for nothing. The cases share the rows, so post 1 starts each one
// where the last left it.
TEST_F(PostEdit, MovingOneUnsentPost) {
  const std::int64_t at = tomorrow();
  post(1, 11, "instagram", "draft", at);
  post(2, 11, "facebook", "failed", at);
  post(3, 11, "tiktok", "published", at);
  post(4, 11, "youtube", "scheduled", at);  // planned as sent, but without a remote id
  sql("UPDATE c_posts SET error = 'old' WHERE id = 2");
  struct Case {
    std::int64_t id;
    std::string local;
    const char* tz;
    std::string want;  // the row afterwards, or the error
  };
  // A failed post keeps both its status and its error when moved. The last case asks for four
  // minutes ahead; cutting the text to whole minutes only brings it nearer, so it stays under the
  // limit.
  const std::vector<Case> cases = {
      {1, berlin(at + kHour), "Europe/Berlin", "1 draft - " + std::to_string(at + kHour) + " -"},
      {2, berlin(at + kHour), "Europe/Berlin", "2 failed - " + std::to_string(at + kHour) + " old"},
      {4, berlin(at + kHour), "Europe/Berlin", "4 scheduled - " + std::to_string(at + kHour) + " -"},
      // No zone named: New York. 2027-07-01 18:00 EDT is 22:00 UTC.
      {1, "2027-07-01T18:00", "", "1 draft - 1814479200000 -"},
      {1, "2027-07-01T18:00", "Mars/Olympus", "1 draft - 1814479200000 -"},
      // 02:30 does not exist on 2027-03-14 in New York; it reads as 03:30 EDT, 07:30 UTC.
      {1, "2027-03-14T02:30", "America/New_York", "1 draft - 1805009400000 -"},
      {1, "tomorrow", "Europe/Berlin", "Bad time \"tomorrow\""},
      {1, "", "Europe/Berlin", "Bad time \"\""},
      {99, berlin(at + kHour), "Europe/Berlin", "That post is gone."},
      {3, berlin(at + kHour), "Europe/Berlin", "This post is already out."},
      {1, berlin(keldrin::now_ms() + 240'000), "Europe/Berlin", "Pick a time at least 5 minutes from now."},
  };
  for (const auto& c : cases) {
    // The text is read in the zone set here, so the Berlin times need the Berlin setting.
    set_zone(c.tz);
    const int before = changed_events();
    auto got = call("content_reschedule", {{"postId", c.id}, {"local", c.local}});
    if (got) {
      // moved counts changed rows, rescheduled those sent to the service again: none here.
      EXPECT_EQ(*got, Json::parse(R"({"moved":1,"rescheduled":0})")) << c.local;
      EXPECT_EQ(rows(("id = " + std::to_string(c.id)).c_str()), std::vector<std::string>{c.want}) << c.local;
      EXPECT_EQ(changed_events(), before + 1);
    } else {
      EXPECT_EQ(got.error(), c.want) << c.local;
      EXPECT_EQ(changed_events(), before);
    }
  }
  // Covers all the cases above, post 4 included: without a remote id its "scheduled" status causes
  // no request.
  EXPECT_TRUE(mc.seen().empty());
}

// Posts 1 to 3 share remote id 77 and so are one post on the service. Asking for post 2 must move
// all three with one DELETE and one POST; post 4 belongs to another remote post and stays.
TEST_F(PostEdit, MovingASentPostMovesItsWholeGroupOnce) {
  const std::int64_t at = tomorrow();
  post(1, 11, "instagram", "scheduled", at, 77);
  post(2, 11, "facebook", "scheduled", at, 77);
  post(3, 11, "tiktok", "scheduled", at, 77);
  post(4, 12, "tiktok", "scheduled", at, 78);
  remote_post(77, at);
  remote_post(78, at);
  EXPECT_EQ(ok("content_reschedule", {{"postId", 2}, {"local", berlin(at + kHour)}}),
            Json::parse(R"({"moved":3,"rescheduled":3,"result":{"errors":[],"failed":0,"scheduled":3}})"));
  // The old post is deleted before the new one is made, so the group never stands there twice.
  EXPECT_EQ(requests(), (std::vector<std::string>{"DELETE /api/v2/scheduler/posts/77?userId=U&blogId=42",
                                                  "POST /api/v2/scheduler/posts?userId=U&blogId=42"}));
  auto posts = mc.posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].at("id"), 78);
  // One new post for three networks, not three posts.
  EXPECT_EQ(posts[1].at("providers").size(), 3u);
  EXPECT_EQ(posts[1].at("publicationDate").at("dateTime"), berlin(at + kHour) + ":00");
  const std::string moved = std::to_string(at + kHour);
  // The group takes the new remote id 9001 along with the new time.
  EXPECT_EQ(rows(), (std::vector<std::string>{"1 scheduled 9001 " + moved + " -", "2 scheduled 9001 " + moved + " -",
                                              "3 scheduled 9001 " + moved + " -",
                                              "4 scheduled 78 " + std::to_string(at) + " -"}));
  // The entry that guards the step between DELETE and reset is gone once the move is complete.
  EXPECT_EQ(journal(), 0);
  std::vector<std::string> msgs;
  for (auto& e : app.events())
    if (e.event == "content-progress") msgs.push_back(e.payload.at("msg").get<std::string>());
  // An empty message closes the progress display.
  EXPECT_EQ(msgs, (std::vector<std::string>{"Moving on Metricool…", "Scheduling 1/1…", ""}));
}

// A refused DELETE leaves the rows as they were. That holds for a 404 too: a post unknown to the
// service is reported, not taken as already deleted.
TEST_F(PostEdit, ARefusedDeleteChangesNothing) {
  const std::int64_t at = tomorrow();
  post(1, 11, "instagram", "scheduled", at, 77);  // the service no longer knows 77
  post(2, 11, "facebook", "scheduled", at, 78);
  remote_post(78, at);
  fakes::Metricool::Answer down;
  down.status = 500;
  down.body = R"({"message":"Scheduler down"})";
  mc.script("DELETE /api/v2/scheduler/posts/78", down);
  const auto before = rows();
  EXPECT_EQ(error("content_reschedule", {{"postId", 1}, {"local", berlin(at + kHour)}}),
            "Metricool 404 Not Found: Post not found");
  EXPECT_EQ(error("content_unschedule", {{"postId", 2}}), "Metricool 500 Internal Server Error: Scheduler down");
  EXPECT_EQ(rows(), before);
  // A refusal is a definite answer, so no journal entry may stay behind for a later run to settle.
  EXPECT_EQ(journal(), 0);
  EXPECT_EQ(changed_events(), 0);
  EXPECT_EQ(mc.posts().size(), 1u);
}

// Post 2 takes its whole group back to draft, clearing remote ids and errors. Post 3, a draft, is
// deleted outright. Post 4 is scheduled without a remote id and keeps its row. Post 5 has failed
// but has a remote id, so it and post 6 are withdrawn together like a sent group.
TEST_F(PostEdit, Cancelling) {
  const std::int64_t at = tomorrow();
  post(1, 11, "instagram", "scheduled", at, 77);
  post(2, 11, "facebook", "scheduled", at, 77);
  post(3, 11, "tiktok", "draft", at);
  post(4, 11, "youtube", "scheduled", at);
  post(5, 12, "instagram", "failed", at + kHour, 79);
  post(6, 12, "facebook", "scheduled", at + kHour, 79);
  remote_post(77, at);
  remote_post(79, at + kHour);
  sql("UPDATE c_posts SET error = 'Rejected' WHERE id IN (2, 5);"
      "INSERT INTO c_metrics(post_id, captured_at_utc, views) VALUES(3, 1, 10), (4, 1, 20);");
  const std::string t = std::to_string(at), t2 = std::to_string(at + kHour);
  struct Case {
    std::int64_t id;
    // Each list starts from the state the case before left, so the order of the cases matters.
    std::vector<std::string> want;  // every row afterwards
    std::vector<std::string> requests;
  };
  const std::vector<Case> cases = {
      {2,
       {"1 draft - " + t + " -", "2 draft - " + t + " -", "3 draft - " + t + " -", "4 scheduled - " + t + " -",
        "5 failed 79 " + t2 + " Rejected", "6 scheduled 79 " + t2 + " -"},
       {"DELETE /api/v2/scheduler/posts/77?userId=U&blogId=42"}},
      {3,
       {"1 draft - " + t + " -", "2 draft - " + t + " -", "4 scheduled - " + t + " -",
        "5 failed 79 " + t2 + " Rejected", "6 scheduled 79 " + t2 + " -"},
       {}},
      {4,
       {"1 draft - " + t + " -", "2 draft - " + t + " -", "4 scheduled - " + t + " -",
        "5 failed 79 " + t2 + " Rejected", "6 scheduled 79 " + t2 + " -"},
       {}},
      {5,
       {"1 draft - " + t + " -", "2 draft - " + t + " -", "4 scheduled - " + t + " -", "5 draft - " + t2 + " -",
        "6 draft - " + t2 + " -"},
       {"DELETE /api/v2/scheduler/posts/79?userId=U&blogId=42"}},
  };
  for (const auto& c : cases) {
    // Forgets the recorded requests but not the posts on the fake: the last case still finds 79 to
    // delete.
    mc.clear();
    const int before = changed_events();
    EXPECT_EQ(ok("content_unschedule", {{"postId", c.id}}), Json(nullptr)) << c.id;
    EXPECT_EQ(rows(), c.want) << c.id;
    EXPECT_EQ(requests(), c.requests) << c.id;
    EXPECT_EQ(changed_events(), before + 1) << c.id;
  }
  // The numbers of the deleted draft went with it; those of post 4 remain.
  EXPECT_EQ(count("SELECT count(*) FROM c_metrics"), 1);
  EXPECT_EQ(error("content_unschedule", {{"postId", 99}}), "Query returned no rows");
  EXPECT_EQ(journal(), 0);
}

// Posted may be set on a draft or a failed post, which clears the error, and taken back from post
// 1, which was marked by hand, but not from post 4 with its remote id. Removed goes on only over
// published and comes off only over removed, keeping the publication time both ways.
TEST_F(PostEdit, MarksByHand) {
  post(1, 11, "instagram", "draft", 0);
  post(2, 11, "facebook", "failed", 0);
  post(3, 11, "tiktok", "scheduled", 0);
  post(4, 11, "youtube", "published", 0, 77);
  // 5 is far from the present, so a kept time cannot be mistaken for a fresh one.
  sql("UPDATE c_posts SET error = 'Rejected' WHERE id = 2; UPDATE c_posts SET published_at_utc = 5 WHERE id = 4");
  const char* couldnt = "Couldn't change that post.";
  const char* only = "Only a published post can be marked deleted.";
  const char* isnt = "That post isn't marked deleted.";
  struct Case {
    const char* command;
    const char* flag;
    std::int64_t id;
    bool value;
    const char* error;  // nullptr: succeeds
    const char* after;  // "status published_at error" of the row, with "now" for a fresh stamp
  };
  // The order counts: post 1 can be unmarked only because the first case marked it, and post 4
  // goes to removed and back.
  const Case cases[] = {
      {"content_mark_posted", "posted", 1, true, nullptr, "published now -"},
      {"content_mark_posted", "posted", 2, true, nullptr, "published now -"},
      {"content_mark_posted", "posted", 3, true, couldnt, "scheduled - -"},
      {"content_mark_posted", "posted", 1, false, nullptr, "draft - -"},
      {"content_mark_posted", "posted", 4, false, couldnt, "published 5 -"},
      {"content_mark_posted", "posted", 99, true, couldnt, nullptr},
      {"content_mark_posted", "posted", 99, false, couldnt, nullptr},
      {"content_set_post_removed", "removed", 4, true, nullptr, "removed 5 -"},
      {"content_set_post_removed", "removed", 4, true, only, "removed 5 -"},
      {"content_set_post_removed", "removed", 4, false, nullptr, "published 5 -"},
      {"content_set_post_removed", "removed", 4, false, isnt, "published 5 -"},
      {"content_set_post_removed", "removed", 3, true, only, "scheduled - -"},
      {"content_set_post_removed", "removed", 99, true, only, nullptr},
      {"content_set_post_removed", "removed", 99, false, isnt, nullptr},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.command) + " " + std::to_string(c.id) + (c.value ? " on" : " off");
    const int before = changed_events();
    // Read before the command, so a stamp the command sets must lie between this moment and the
    // check below.
    const std::int64_t start = keldrin::now_ms();
    auto got = call(c.command, {{"postId", c.id}, {c.flag, c.value}});
    if (c.error) {
      EXPECT_EQ(got ? "(answered)" : got.error(), c.error) << label;
      EXPECT_EQ(changed_events(), before) << label;
    } else {
      EXPECT_TRUE(got && got->is_null()) << label;
      EXPECT_EQ(changed_events(), before + 1) << label;
    }
    // Post 99 has no row to read.
    if (!c.after) continue;
    auto conn = lib->conn.lock();
    auto st = conn->prepare("SELECT status, published_at_utc, coalesce(error, '-') FROM c_posts WHERE id = ?1");
    ASSERT_TRUE(st && st->bind(1, c.id) && *st->step());
    auto stamp = st->opt_int64(1);
    std::string when = !stamp ? "-" : *stamp >= start && *stamp <= keldrin::now_ms() ? "now" : std::to_string(*stamp);
    EXPECT_EQ(st->text(0) + " " + when + " " + st->text(2), c.after) << label;
  }
}

// The DELETE went through but the rows were not reset (a failed write here; a crash acts alike):
// the next schedule of the video settles them from one listing and sends them once.
TEST_F(PostEdit, ADeleteWithoutItsResetIsSettledByTheNextSchedule) {
  const std::int64_t at = tomorrow();
  post(1, 11, "instagram", "scheduled", at, 77);
  post(2, 11, "facebook", "scheduled", at, 77);
  remote_post(77, at);
  // The trigger refuses just the change to draft, so the DELETE reaches the service and the reset
  // after it fails.
  sql("CREATE TRIGGER no_reset BEFORE UPDATE OF status ON c_posts WHEN NEW.status = 'draft' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_EQ(error("content_reschedule", {{"postId", 1}, {"local", berlin(at + kHour)}}), "disk full");
  EXPECT_TRUE(mc.posts().empty());
  // The entry outlives the failure and is the only record that the remote post is gone while the
  // rows still say scheduled.
  EXPECT_EQ(journal(), 1);
  sql("DROP TRIGGER no_reset");
  mc.clear();
  EXPECT_EQ(ok("content_schedule", {{"videoId", 1}}), Json::parse(R"({"errors":[],"failed":0,"scheduled":2})"));
  // One listing to find out that 77 is gone, then one POST for both networks.
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_TRUE(requests()[0].starts_with("GET /api/v2/scheduler/posts?start=")) << requests()[0];
  EXPECT_TRUE(requests()[1].starts_with("POST ")) << requests()[1];
  const std::string moved = std::to_string(at + kHour);
  // The rows go out at the new time although the move itself failed: the journal entry kept that
  // time.
  EXPECT_EQ(rows(), (std::vector<std::string>{"1 scheduled 9001 " + moved + " -", "2 scheduled 9001 " + moved + " -"}));
  EXPECT_EQ(journal(), 0);
}

// The status sync settles it too, and sends nothing until the user schedules.
TEST_F(PostEdit, TheSyncSettlesALostResetWithoutSending) {
  const std::int64_t at = tomorrow();
  post(1, 11, "instagram", "scheduled", at, 77);
  post(2, 11, "facebook", "scheduled", at, 77);
  post(3, 12, "tiktok", "scheduled", at, 78);
  remote_post(78, at);  // 77 was deleted; 78 never was
  // Entries as an interrupted run leaves them: the local posts as a JSON list, the remote id, the
  // old time and the new one. The second has no new time.
  sql("INSERT INTO c_remote_ops(kind, video_id, post_ids, remote_id, at_utc, new_at_utc) VALUES"
      "('delete', 1, '[1, 2]', 77, " + std::to_string(at) + ", " + std::to_string(at + kHour) + "),"
      "('delete', 1, '[3]', 78, " + std::to_string(at) + ", NULL)");
  auto client = content::mc(app);
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(content::recover_all_remote_ops(app, *client));
  const std::string moved = std::to_string(at + kHour);
  // 77 is not in the listing, so its rows become drafts at the new time. 78 is, so its row stays
  // scheduled.
  EXPECT_EQ(rows(), (std::vector<std::string>{"1 draft - " + moved + " -", "2 draft - " + moved + " -",
                                              "3 scheduled 78 " + std::to_string(at) + " -"}));
  // One listing serves both entries.
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_TRUE(requests()[0].starts_with("GET "));
  EXPECT_EQ(journal(), 0);
}

// Killed before the DELETE arrived: the post still stands there, so the rows stay as they are.
TEST_F(PostEdit, ADeleteThatNeverArrivedLeavesTheRowsScheduled) {
  const std::int64_t at = tomorrow();
  post(1, 11, "instagram", "scheduled", at, 77);
  remote_post(77, at);
  sql("INSERT INTO c_remote_ops(kind, video_id, post_ids, remote_id, at_utc, new_at_utc) "
      "VALUES('delete', 1, '[1]', 77, " + std::to_string(at) + ", " + std::to_string(at + kHour) + ")");
  // The entry is settled first; as that makes no draft, there is nothing left to send.
  EXPECT_EQ(error("content_schedule", {{"videoId", 1}}), "Nothing to schedule: plan the posts first.");
  // The old time stays as well: the move is dropped, not carried out late.
  EXPECT_EQ(rows(), (std::vector<std::string>{"1 scheduled 77 " + std::to_string(at) + " -"}));
  EXPECT_EQ(journal(), 0);
  EXPECT_EQ(mc.posts().size(), 1u);
}

TEST_F(PostEdit, AMoveAndAScheduleOfOneVideoNeverSendAGroupTwice) {
  const std::int64_t at = tomorrow();
  post(1, 11, "instagram", "scheduled", at, 77);
  post(2, 11, "facebook", "scheduled", at, 77);
  post(3, 12, "tiktok", "draft", at);
  remote_post(77, at);
  // The delay holds the move between its DELETE and the reset, the moment at which a second
  // command could do harm.
  mc.delay_deletes(std::chrono::milliseconds(400));
  auto move = app.send("content_reschedule", {{"postId", 1}, {"local", berlin(at + kHour)}});
  // Long enough for the move to start, well inside the 400 ms that its DELETE takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto schedule = app.send("content_schedule", {{"videoId", 1}});
  ASSERT_TRUE(move.get());
  ASSERT_TRUE(schedule.get());
  auto posts = mc.posts();
  ASSERT_EQ(posts.size(), 2u);  // the moved group once, the draft once
  // Posts 1 and 2 share one remote id, post 3 has the other.
  EXPECT_EQ(count("SELECT count(DISTINCT metricool_post_id) FROM c_posts WHERE status = 'scheduled'"), 2);
}

}  // namespace

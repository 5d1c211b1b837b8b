// Messages, follows, blocks, kudos and reports against the loopback stand-in, which holds the
// backend's rule that only members who follow each other (and have not blocked each other) write.
#include <gtest/gtest.h>

#include "community_fixture.h"

using namespace keldrin;
using fakes::Community;

namespace {

// Runs the message, follow, block, kudos and report commands against a fake HTTP backend, checking
// both the answer and the requests behind it. Tests sign in, seed tables, issue commands through
// ok() or error(), then read sent(), fake.seen() or fake.rows(). Many checks pick a request by its
// position, so fake.clear() empties the request log before a new step. Clearing leaves seeded rows
// and scripted answers in place, so a test's later steps build on its earlier ones.
class CommunityRelations : public keldrin::testing::CommunityCommandTest {
 protected:
  // The viewer, "beat_maker" (a member of the stand-in), and two others.
  void members() {
    me = fake.user_id;
    fake.set_rows("profiles", Json::array({{{"id", me}, {"handle", "beat_maker"}},
                                           {{"id", "u-owl"}, {"handle", "night_owl"}},
                                           {{"id", "u-fox"}, {"handle", "fox"}}}));
  }
  // Empty until members() runs, so a test must call that before it builds a row or an expected URL
  // from this id.
  std::string me;
};

TEST_F(CommunityRelations, SignedOutEveryCommandRefusesWithoutARequest) {
  const std::vector<std::pair<std::string, Json>> calls = {
      {"community_send_message", {{"handle", "fox"}, {"body", "hi"}}},
      {"community_thread", {{"handle", "fox"}}},
      {"community_conversations", Json::object()},
      {"community_follow", {{"handle", "fox"}, {"on", true}}},
      {"community_new_followers", Json::object()},
      {"community_block", {{"handle", "fox"}, {"on", true}}},
      {"community_blocked", Json::object()},
      {"community_kudos", {{"eventId", 3}, {"on", true}}},
      {"community_report", {{"handle", "fox"}, {"reason", "spam"}}},
  };
  // The arguments are well formed, so the refusal can only come from the missing session, and it
  // must come before any handle lookup.
  for (const auto& [name, args] : calls) EXPECT_EQ(error(name, args), "Sign in to the community first") << name;
  // The unread count is the exception: signed out it answers 0 instead of an error, still without
  // a request.
  EXPECT_EQ(ok("community_unread"), 0);
  EXPECT_TRUE(fake.seen().empty());
}

TEST_F(CommunityRelations, MessagesGoOnlyBetweenMembersWhoFollowEachOther) {
  sign_in();
  members();
  // The body is trimmed before it is tested for emptiness, and that test precedes the handle
  // lookup, so not even the profile GET is sent.
  EXPECT_EQ(error("community_send_message", {{"handle", "night_owl"}, {"body", "  \n  "}}), "Write something first");
  EXPECT_TRUE(fake.seen().empty());

  // Not following back: the backend refuses the row, and the user reads why.
  fake.set_rows("follows", Json::array({{{"follower", me}, {"followee", "u-owl"}}}));
  // Only one direction of the follow exists here. The handle also shows the clean-up: "@Night_Owl"
  // loses its @ and is lowercased to night_owl before the lookup.
  EXPECT_EQ(error("community_send_message", {{"handle", "@Night_Owl"}, {"body", "hi"}}),
            "You can message someone when you both follow each other (and neither has blocked the other).");
  // The command does not check the follows itself. It resolves the handle, attempts the insert and
  // turns the backend's refusal into the sentence above.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /rest/v1/profiles?handle=eq.night_owl&select=id",
                                              "POST /rest/v1/messages"}));

  // Both ways: sent, the first 2000 scalars of the trimmed text.
  fake.set_rows("follows", Json::array({{{"follower", me}, {"followee", "u-owl"}}, {{"follower", "u-owl"}, {"followee", me}}}));
  std::string body;
  // The literal is split before the c because a hex escape takes every hex digit that follows, and
  // "\xB5c" would be read as one escape. Each round is 7 bytes, so a limit counted in bytes would
  // stop at 2000 inside an emoji: 285 rounds are 1995 bytes, and the next 5 end mid-character.
  for (int i = 0; i < 500; ++i) body += "ab\xF0\x9F\x8E\xB5" "c";  // 4 scalars each, one of them an emoji
  body += std::string(500, 'z');
  fake.clear();
  // The outer spaces must go before the cut. If the cut came first, the two leading spaces would
  // use up two of the 2000 places and the last two characters would be lost.
  EXPECT_EQ(ok("community_send_message", {{"handle", "night_owl"}, {"body", "  " + body + "  "}}), Json(nullptr));
  // Position 0 is the handle lookup, so the insert is at 1.
  auto post = fake.seen().at(1);
  EXPECT_EQ(post.header("Prefer"), "return=minimal");
  std::string first2000;
  for (int i = 0; i < 500; ++i) first2000 += "ab\xF0\x9F\x8E\xB5" "c";
  // The 500 rounds of 4 scalars fill the limit exactly, so none of the trailing z characters may
  // appear.
  EXPECT_EQ(post.body, dump(Json::array({{{"body", first2000}, {"recipient", "u-owl"}, {"sender", me}}})));
  EXPECT_EQ(fake.rows("messages").size(), 1u);

  // A block on either side stops it too; other refusals keep their own text.
  fake.set_rows("blocks", Json::array({{{"blocker", "u-owl"}, {"blocked", me}}}));
  // Both follows are still seeded, so the block alone causes this refusal.
  EXPECT_EQ(error("community_send_message", {{"handle", "night_owl"}, {"body", "again"}}),
            "You can message someone when you both follow each other (and neither has blocked the other).");
  fake.script("POST /rest/v1/messages", Community::Answer::with(413, R"({"message":"message too large"})"));
  EXPECT_EQ(error("community_send_message", {{"handle", "night_owl"}, {"body", "again"}}), "message too large");
  // The insert is still scripted to fail, so getting this text shows that an unknown handle ends
  // the command at the lookup.
  EXPECT_EQ(error("community_send_message", {{"handle", "nobody"}, {"body", "hi"}}), "No member with that handle");
}

TEST_F(CommunityRelations, ThreadsConversationsAndTheUnreadCount) {
  sign_in();
  // The thread function takes the handle itself, so there is no profile lookup and the call is the
  // first request. Its rows are handed back unchanged.
  fake.rpc("thread", Json::array({{{"id", 1}, {"body", "yo"}, {"mine", false}}}));
  EXPECT_EQ(ok("community_thread", {{"handle", " @Beat_Maker "}}), Json::array({{{"id", 1}, {"body", "yo"}, {"mine", false}}}));
  EXPECT_EQ(fake.seen().at(0).body, R"({"h":"beat_maker","lim":300})");

  fake.rpc("my_conversations", Json::array({{{"handle", "fox"}, {"unread", 2}}}));
  fake.rpc("message_people", Json::array());
  // Two backend calls are joined into one object, and an empty people list stays an empty array.
  EXPECT_EQ(ok("community_conversations"),
            Json({{"conversations", Json::array({{{"handle", "fox"}, {"unread", 2}}})}, {"people", Json::array()}}));
  fake.script("POST /rest/v1/rpc/my_conversations", Community::Answer::with(500, R"({"message":"inbox is down"})"));
  fake.clear();
  EXPECT_EQ(error("community_conversations"), "inbox is down");
  // The first failing call ends the command, so message_people is not asked for.
  EXPECT_EQ(sent(), std::vector<std::string>{"POST /rest/v1/rpc/my_conversations"});

  struct Count {
    Json answer;
    std::int64_t want;
  };
  // Anything but an integer that fits a signed 64-bit value counts as 0: text, a fraction, null,
  // an array, and the largest unsigned value, which would not fit the result type.
  for (const auto& c : std::vector<Count>{{4, 4}, {"3", 0}, {2.5, 0}, {nullptr, 0}, {Json::array({1}), 0},
                                          {std::numeric_limits<std::uint64_t>::max(), 0}}) {
    fake.rpc("unread_messages", c.answer);
    fake.clear();
    EXPECT_EQ(ok("community_unread"), c.want) << c.answer;
    EXPECT_EQ(fake.seen().at(0).body, "{}");
  }
}

TEST_F(CommunityRelations, FollowingAndUnfollowingRepeatWithoutError) {
  sign_in();
  members();
  // The second round repeats a follow that already exists. It must succeed and leave the single
  // row checked below.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ok("community_follow", {{"handle", "@Night_Owl"}, {"on", true}}), Json(nullptr));
  EXPECT_EQ(fake.rows("follows"), Json::array({{{"followee", "u-owl"}, {"follower", me}}}));
  // Each round makes two requests, lookup then write, so 0 and 1 belong to the first round.
  auto seen = fake.seen();
  EXPECT_EQ(seen[0].target, "/rest/v1/profiles?handle=eq.night_owl&select=id");
  EXPECT_EQ(seen[1].target, "/rest/v1/follows?on_conflict=follower,followee");
  EXPECT_EQ(seen[1].header("Prefer"), "resolution=ignore-duplicates");
  EXPECT_EQ(seen[1].body, dump(Json::array({{{"followee", "u-owl"}, {"follower", me}}})));

  fake.clear();
  // The second delete matches no row and still counts as success.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ok("community_follow", {{"handle", "night_owl"}, {"on", false}}), Json(nullptr));
  EXPECT_EQ(fake.rows("follows"), Json::array());
  EXPECT_EQ(sent().at(1), "DELETE /rest/v1/follows?follower=eq." + me + "&followee=eq.u-owl");
  EXPECT_FALSE(fake.seen().at(1).has("Prefer"));

  // An unknown handle is worded differently here: following says "profile", blocking and reporting
  // say "member".
  EXPECT_EQ(error("community_follow", {{"handle", "nobody"}, {"on", true}}), "No profile with that handle");
  EXPECT_EQ(error("community_block", {{"handle", "nobody"}, {"on", true}}), "No member with that handle");
  EXPECT_EQ(error("community_report", {{"handle", "nobody"}, {"reason", "x"}}), "No member with that handle");
  fake.script("POST /rest/v1/follows", Community::Answer::with(500, R"({"message":"follows are down"})"));
  EXPECT_EQ(error("community_follow", {{"handle", "fox"}, {"on", true}}), "follows are down");
}

TEST_F(CommunityRelations, NewFollowersAreThoseNotFollowedBack) {
  sign_in();
  members();
  // set_rows replaces the whole table, so the members seeded above are read back and extended.
  Json profiles = fake.rows("profiles");
  for (auto [id, handle, is_public] : {std::tuple{"u-1", "one", true}, std::tuple{"u-2", "two", true},
                                       std::tuple{"u-3", "hidden", false}})
    profiles.push_back({{"id", id}, {"handle", handle}, {"display_name", handle}, {"level", 2}, {"title", "T"},
                        {"avatar_url", nullptr}, {"last_seen", nullptr}, {"bio", "not embedded"}, {"is_public", is_public}});
  fake.set_rows("profiles", profiles);
  // The follow rows are out of date order on purpose for the sort check. The viewer follows u-owl
  // back, and u-3 has is_public false; neither appears in the expected list, although u-3 is the
  // newest.
  fake.set_rows("follows", Json::array({{{"follower", "u-1"}, {"followee", me}, {"created_at", "2026-01-01T00:00:00Z"}},
                                        {{"follower", "u-2"}, {"followee", me}, {"created_at", "2026-01-03T00:00:00Z"}},
                                        {{"follower", "u-3"}, {"followee", me}, {"created_at", "2026-01-04T00:00:00Z"}},
                                        {{"follower", "u-owl"}, {"followee", me}, {"created_at", "2026-01-02T00:00:00Z"}},
                                        {{"follower", me}, {"followee", "u-owl"}, {"created_at", "2026-01-02T00:00:00Z"}}}));
  Json got = ok("community_new_followers");
  // The expected entry flattens the embedded profile and adds the follow's created_at as
  // followed_at. The bio must not appear.
  auto row = [](const char* handle, const char* at) {
    return Json{{"avatar_url", nullptr}, {"display_name", handle}, {"followed_at", at}, {"handle", handle},
                {"last_seen", nullptr},  {"level", 2},            {"title", "T"}};
  };
  EXPECT_EQ(got, Json::array({row("two", "2026-01-03T00:00:00Z"), row("one", "2026-01-01T00:00:00Z")}));
  // The first request fetches followers with their profiles, the second only the handles the
  // viewer follows, so the two lists are compared by handle.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "GET /rest/v1/follows?followee=eq." + me +
                            "&select=created_at,p:profiles!follower(handle,display_name,avatar_url,level,title,last_seen)"
                            "&order=created_at.desc&limit=100",
                        "GET /rest/v1/follows?follower=eq." + me + "&select=f:profiles!followee(handle)&limit=2000"}));

  // Both requests share a method and path, so only the first query pair tells them apart. The
  // emptiness test guards that index.
  fake.script_if([](const Community::Seen& s) { return s.path == "/rest/v1/follows" && !s.query.empty() && s.query[0].first == "follower"; },
                 Community::Answer::with(500, R"({"message":"followees are down"})"));
  // The followers were already fetched, but without the second list everybody would look new, so
  // the command fails instead of answering in part.
  EXPECT_EQ(error("community_new_followers"), "followees are down");
}

TEST_F(CommunityRelations, BlocksAndTheBlockedList) {
  sign_in();
  members();
  // With no blocked ids there is nothing to look up, so one request is enough.
  EXPECT_EQ(ok("community_blocked"), Json::array());
  EXPECT_EQ(sent(), std::vector<std::string>{"GET /rest/v1/blocks?blocker=eq." + me + "&select=blocked"});

  fake.clear();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ok("community_block", {{"handle", "Night_Owl"}, {"on", true}}), Json(nullptr));
  ok("community_block", {{"handle", "fox"}, {"on", true}});
  auto seen = fake.seen();
  EXPECT_EQ(seen[1].target, "/rest/v1/blocks?on_conflict=blocker,blocked");
  EXPECT_EQ(seen[1].header("Prefer"), "resolution=ignore-duplicates,return=minimal");
  EXPECT_EQ(seen[1].body, dump(Json::array({{{"blocked", "u-owl"}, {"blocker", me}}})));
  // Three block commands leave two rows, because the repeated night_owl block is ignored as a
  // duplicate.
  EXPECT_EQ(fake.rows("blocks").size(), 2u);

  fake.clear();
  // The list takes two steps: the blocked ids come first, then the profiles for those ids in a
  // single request.
  Json list = ok("community_blocked");
  EXPECT_EQ(fake.seen().at(1).path, "/rest/v1/profiles");
  EXPECT_EQ(fake.seen().at(1).query.at(1), (std::pair<std::string, std::string>{"select", "handle,display_name,avatar_url"}));
  EXPECT_EQ(fake.seen().at(1).query[0], (std::pair<std::string, std::string>{"id", "in.(\"u-owl\",\"u-fox\")"}));
  EXPECT_EQ(list.size(), 2u);

  // An id the backend hands back is one quoted value, whatever it holds.
  fake.set_rows("blocks", Json::array({{{"blocker", me}, {"blocked", "x),or=(id.neq.0"}}}));
  fake.clear();
  EXPECT_EQ(ok("community_blocked"), Json::array());
  EXPECT_EQ(fake.seen().at(1).query[0], (std::pair<std::string, std::string>{"id", "in.(\"x),or=(id.neq.0\")"}));
  // Still two query pairs: the comma and bracket inside the id did not end the value or start
  // another filter. No profile has that id, hence the empty list.
  EXPECT_EQ(fake.seen().at(1).query.size(), 2u);

  fake.clear();
  EXPECT_EQ(ok("community_block", {{"handle", "night_owl"}, {"on", false}}), Json(nullptr));
  EXPECT_EQ(sent().at(1), "DELETE /rest/v1/blocks?blocker=eq." + me + "&blocked=eq.u-owl");
}

TEST_F(CommunityRelations, KudosAndReports) {
  sign_in();
  members();
  // Kudos name an event and not a member, so no lookup comes first and the write is request 0.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ok("community_kudos", {{"eventId", 42}, {"on", true}}), Json(nullptr));
  EXPECT_EQ(fake.seen()[0].target, "/rest/v1/kudos?on_conflict=event_id,user_id");
  EXPECT_EQ(fake.seen()[0].header("Prefer"), "resolution=ignore-duplicates");
  EXPECT_EQ(fake.seen()[0].body, dump(Json::array({{{"event_id", 42}, {"user_id", me}}})));
  EXPECT_EQ(fake.rows("kudos").size(), 1u);
  fake.clear();
  EXPECT_EQ(ok("community_kudos", {{"eventId", 42}, {"on", false}}), Json(nullptr));
  // Event 7 never had kudos from this member, and taking them back still succeeds.
  EXPECT_EQ(ok("community_kudos", {{"eventId", 7}, {"on", false}}), Json(nullptr));
  EXPECT_EQ(sent()[0], "DELETE /rest/v1/kudos?event_id=eq.42&user_id=eq." + me);
  EXPECT_EQ(fake.rows("kudos"), Json::array());

  fake.clear();
  // 600 characters plus outer spaces: trimming and then cutting must leave exactly 500.
  const std::string reason = std::string(600, 'r');
  EXPECT_EQ(ok("community_report", {{"handle", "fox"}, {"reason", "  " + reason + "  "}}), Json(nullptr));
  EXPECT_EQ(ok("community_report", {{"handle", "fox"}, {"messageId", 9}, {"reason", "spam"}}), Json(nullptr));
  // Each report is a lookup followed by an insert, so the two inserts are at 1 and 3.
  auto seen = fake.seen();
  EXPECT_EQ(seen[1].target, "/rest/v1/reports");
  EXPECT_EQ(seen[1].header("Prefer"), "return=minimal");
  // A report on the member alone sends message_id as an explicit null; the field is not left out.
  EXPECT_EQ(seen[1].body, dump(Json::array({{{"message_id", nullptr}, {"reason", std::string(500, 'r')}, {"reported", "u-fox"},
                                             {"reporter", me}}})));
  EXPECT_EQ(Json::parse(seen[3].body)[0]["message_id"], 9);
}

}  // namespace

// The account commands as the community screen calls them, through the real command table, against
// the loopback stand-in and a real keyring: sign-in by code, the state, sign-out, the feed, the
// weekly board and presence.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "command_fixture.h"
#include "community_fixture.h"
#include "core/config.h"

using namespace keldrin;
using fakes::Community;

namespace {

class CommunityCommands : public keldrin::testing::CommandTest {
 protected:
  static std::string lookup() { return keldrin::testing::CommunityScope::lookup(); }
  // Signs in through the commands; the stand-in's first tokens are "at-1" and "rt-1".
  void sign_in() {
    // This runs the real command, so it also raises one "community-changed" event. The clear that
    // follows drops recorded requests but not events, and tests that count events have to include
    // this one.
    ok("community_verify", {{"email", "beat.maker@example.com"}, {"code", "123456"}});
    fake.clear();
  }
  // A stored session with `left` seconds to run.
  void expiring(std::int64_t left) {
    Json answer = fake.issue("m@x.io");
    auto record = community::session_from(answer);
    ASSERT_TRUE(record);
    (*record)["expires_at"] = now_ms() / 1000 + left;
    ASSERT_TRUE(community::save_session(*record));
    fake.clear();
  }
  // Counts only events with an empty object as payload and no window named. An event that carried
  // data or was aimed at one window would leave the count short and fail the test.
  int changed_events() {
    int n = 0;
    for (auto& e : app.events()) n += e.event == "community-changed" && e.payload == Json::object() && e.window.empty();
    return n;
  }

  Community fake;
  keldrin::testing::CommunityScope scope{fake};
};

TEST_F(CommunityCommands, SendCodeNormalizesTheAddressAndSendsOnlyTheKey) {
  EXPECT_EQ(ok("community_send_code", {{"email", " Beat.Maker@Example.COM "}}), Json(nullptr));
  EXPECT_EQ(ok("community_send_code", {{"email", "ÀÉ@X.COM"}}), Json(nullptr));
  EXPECT_EQ(error("community_send_code", {{"email", "nobody"}}), "Enter your email address");
  auto sent = fake.seen();
  // Three calls but two requests: "nobody" has no "@" and is refused before anything is sent.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method + " " + sent[0].target, "POST /auth/v1/otp");
  EXPECT_EQ(sent[0].body, R"({"create_user":true,"email":"beat.maker@example.com"})");
  EXPECT_EQ(sent[0].header("apikey"), fake.key);
  EXPECT_FALSE(sent[0].has("Authorization"));
  // Lowercasing reaches past ASCII, so "ÀÉ" must arrive as "àé".
  EXPECT_EQ(sent[1].body, R"({"create_user":true,"email":"àé@x.com"})");
  EXPECT_FALSE(community::signed_in());

  // The backend's own `msg` text has to come back as the command's error, unchanged.
  fake.script("POST /auth/v1/otp", Community::Answer::with(429, R"({"msg":"For security purposes, wait 60s"})"));
  EXPECT_EQ(error("community_send_code", {{"email", "a@b.c"}}), "For security purposes, wait 60s");
}

TEST_F(CommunityCommands, VerifyStoresTheSessionAndTellsTheWindows) {
  // Both the address and the code are padded with spaces here, and the body checked below shows
  // that both are trimmed.
  auto answer = ok("community_verify", {{"email", " Beat.Maker@Example.COM "}, {"code", " 123456 "}});
  EXPECT_EQ(answer, Json({{"email", "beat.maker@example.com"}}));
  auto sent = fake.seen();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/auth/v1/verify");
  EXPECT_EQ(sent[0].body, R"({"email":"beat.maker@example.com","token":"123456","type":"email"})");
  EXPECT_FALSE(sent[0].has("Authorization"));
  EXPECT_EQ(changed_events(), 1);

  auto stored = parse_json(lookup());
  ASSERT_TRUE(stored) << lookup();
  std::vector<std::string> keys;
  for (auto& [k, v] : stored->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "email", "expires_at", "refresh_token", "user_id"}));
  // Checks the raw text as well as the parsed keys: the item must begin with the JSON object
  // itself, with nothing in front of it.
  EXPECT_EQ(lookup().find("{\"access_token\":"), 0u);
}

TEST_F(CommunityCommands, RefusedOrTokenlessVerifyLeavesTheSessionAsItWas) {
  // Without "@" the address still goes, and the backend's refusal comes back.
  EXPECT_EQ(error("community_verify", {{"email", "nobody"}, {"code", "123456"}}),
            "Unable to validate email address: invalid format");
  // Unlike community_send_code, verify does not check the address first, so the request is counted
  // even for "nobody".
  EXPECT_EQ(fake.count("POST", "/auth/v1/verify"), 1);
  EXPECT_EQ(error("community_verify", {{"email", "a@b.c"}, {"code", "000000"}}), "Token has expired or is invalid");
  EXPECT_EQ(fake.seen().back().body, R"({"email":"a@b.c","token":"000000","type":"email"})");
  fake.verify_without_token = true;
  EXPECT_EQ(error("community_verify", {{"email", "a@b.c"}, {"code", "123456"}}), "Sign-in failed (no token)");
  EXPECT_EQ(lookup(), "");
  fake.verify_without_token = false;
  // A 200 status alone is not enough: a body that isn't JSON must fail the sign-in too.
  fake.script("POST /auth/v1/verify", Community::Answer::with(200, "<html>ok</html>"));
  EXPECT_NE(error("community_verify", {{"email", "a@b.c"}, {"code", "123456"}}).find("invalid JSON"), std::string::npos);
  // None of the four failures above may announce a change or leave a session behind.
  EXPECT_EQ(changed_events(), 0);
  EXPECT_FALSE(community::signed_in());
}

TEST_F(CommunityCommands, StateAcrossTheSessionsStates) {
  // Signed out: no request.
  EXPECT_EQ(ok("community_state"), Json({{"signed_in", false}}));
  EXPECT_TRUE(fake.seen().empty());

  // Signed in without a profile row, never synced.
  sign_in();
  // With no matching row the profile is null, and with no settings row so is the sync time. Both
  // keys are still present in the answer.
  auto state = ok("community_state");
  EXPECT_EQ(state, Json({{"email", "beat.maker@example.com"},
                         {"profile", nullptr},
                         {"signed_in", true},
                         {"synced_at", nullptr},
                         {"user_id", fake.user_id}}));
  EXPECT_EQ(fake.seen().back().target, "/rest/v1/profiles?id=eq." + fake.user_id + "&select=*");

  // With a row and a sync time.
  fake.set_rows("profiles", Json::array({{{"id", fake.user_id}, {"handle", "beats"}}, {{"id", "other"}}}));
  // The settings table holds the time as text, and the answer must give it back as a number.
  sql("INSERT INTO settings(key, value) VALUES('community_synced_at', '1700000000000')");
  state = ok("community_state");
  EXPECT_EQ(state["profile"], Json({{"id", fake.user_id}, {"handle", "beats"}}));
  EXPECT_EQ(state["synced_at"], 1700000000000);

  // The backend down: an error, not "signed out".
  std::string closed;
  {
    Community gone;
    closed = gone.url();
  }
  community::set_backend(community::Backend{closed, fake.key});
  EXPECT_TRUE(error("community_state").starts_with("Couldn't reach the community server: "));
  EXPECT_TRUE(community::signed_in());
  // The working backend has to return before the next step, which needs a refusal from a live
  // server and not another connection failure.
  community::set_backend(community::Backend{fake.url(), fake.key});

  // A refresh the backend refuses: signed out, the item gone.
  auto record = *community::session();
  record["expires_at"] = 0;
  record["refresh_token"] = "rt-unknown";
  ASSERT_TRUE(community::save_session(record));
  EXPECT_EQ(ok("community_state"), Json({{"signed_in", false}}));
  EXPECT_EQ(lookup(), "");
}

TEST_F(CommunityCommands, SignOutForgetsWithoutAsking) {
  EXPECT_EQ(ok("community_sign_out"), Json(nullptr));
  EXPECT_EQ(changed_events(), 1);
  sign_in();
  EXPECT_EQ(ok("community_sign_out"), Json(nullptr));
  // One event from the sign-out without a session, one from the verify inside sign_in(), and one
  // from the second sign-out make 3.
  EXPECT_EQ(changed_events(), 3);
  EXPECT_TRUE(fake.seen().empty());
  EXPECT_EQ(lookup(), "");
}

TEST_F(CommunityCommands, FeedBoardAndPingSignedOut) {
  fake.rpc("leaderboard_week", Json::array({{{"rank", 1}, {"handle", "top"}}}));
  // Without a session the ping answers 0 by itself and sends nothing.
  EXPECT_EQ(ok("community_ping"), 0);
  EXPECT_TRUE(fake.seen().empty());
  EXPECT_EQ(ok("community_leaderboard"), Json::array({{{"rank", 1}, {"handle", "top"}}}));
  auto sent = fake.seen();
  ASSERT_EQ(sent.size(), 1u);
  // Signed out, the board is still readable: the public key takes the place of the access token as
  // bearer.
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + fake.key);
  EXPECT_EQ(sent[0].body, R"({"lim":100})");
  EXPECT_EQ(error("community_feed"), "Sign in to the community first");
  // Still 1, the board's own request: the feed was refused before reaching the network.
  EXPECT_EQ(fake.seen().size(), 1u);
}

TEST_F(CommunityCommands, FeedBoardAndPingSignedIn) {
  sign_in();
  struct Count {
    Json answer;
    std::int64_t want;
  };
  // Only whole numbers pass, negative ones included. 3.5 becomes 0 rather than 3, and the text "7"
  // becomes 0 rather than 7.
  for (const auto& c : std::vector<Count>{{Json(12), 12}, {Json(-3), -3}, {Json(3.5), 0}, {Json(nullptr), 0},
                                          {Json("7"), 0}, {Json::array({7}), 0}}) {
    SCOPED_TRACE(c.answer.dump());
    fake.rpc("online_count", c.answer);
    fake.rpc("presence_ping", nullptr);
    fake.clear();
    EXPECT_EQ(ok("community_ping"), c.want);
    auto sent = fake.seen();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, "/rest/v1/rpc/presence_ping");
    EXPECT_EQ(sent[1].target, "/rest/v1/rpc/online_count");
    EXPECT_EQ(sent[1].body, "{}");
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer at-1");
  }
  // A failing presence call is the error, and the count is not asked.
  fake.script("POST /rest/v1/rpc/presence_ping", Community::Answer::with(500, R"({"message":"presence is down"})"));
  // Clearing forgets the recorded requests but keeps the scripted failure, which the next call
  // still meets.
  fake.clear();
  EXPECT_EQ(error("community_ping"), "presence is down");
  EXPECT_EQ(fake.count("POST", "/rest/v1/rpc/online_count"), 0);

  // The feed and the board pass through as sent, the empty array included.
  const Json feed = Json::parse(R"([{"id":9,"kind":"level_up","data":{"level":4,"title":"Ünïcode"},"kudos":2,
      "i_kudos":false,"created_at":"2026-01-02T03:04:05Z","handle":"x","display_name":null,"avatar_url":null}])");
  for (const Json& answer : {feed, Json::array()}) {
    fake.rpc("my_feed", answer);
    fake.rpc("leaderboard_week", answer);
    fake.clear();
    EXPECT_EQ(ok("community_feed"), answer);
    EXPECT_EQ(ok("community_leaderboard"), answer);
    // Index 0 is the feed's request, which asks for 60 entries where the board asks for 100.
    EXPECT_EQ(fake.seen()[0].body, R"({"lim":60})");
  }
}

TEST_F(CommunityCommands, PingsAtExpiryShareOneRefresh) {
  // With 30 seconds left the token has not expired yet, but it is close enough to the end that the
  // commands must refresh it first.
  expiring(30);
  fake.rpc("presence_ping", nullptr);
  fake.rpc("online_count", Json(5));
  std::vector<std::future<shell::Answer>> calls;
  // All five are sent before any answer is awaited, so they can meet the same expiring token
  // together.
  for (int i = 0; i < 5; ++i) calls.push_back(app.send("community_ping", Json::object(), "main"));
  for (auto& f : calls) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(shell::dump(*r), "5");
  }
  EXPECT_EQ(fake.refreshes(), 1);
  EXPECT_TRUE(community::signed_in());
  // The first refresh token was "rt-1". Finding "rt-2" in the keyring shows that the renewed pair
  // was saved.
  EXPECT_NE(lookup().find("\"refresh_token\":\"rt-2\""), std::string::npos) << lookup();
}

TEST_F(CommunityCommands, TokensStayOutOfAnswersFilesAndStderr) {
  ::testing::internal::CaptureStderr();
  std::vector<std::string> answers;
  answers.push_back(dump(ok("community_verify", {{"email", "a@b.c"}, {"code", "123456"}})));
  auto record = *community::session();
  // Forces a refresh during the calls below, so the second token pair exists as well and can be
  // searched for.
  record["expires_at"] = 0;
  ASSERT_TRUE(community::save_session(record));
  fake.rpc("my_feed", Json::array());
  for (auto name : {"community_state", "community_feed", "community_leaderboard", "community_ping"}) {
    auto r = call(name);
    // Error texts are collected along with answers, since a token could leak through either.
    answers.push_back(r ? dump(*r) : r.error());
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(fake.refreshes(), 1);

  const std::string files = keldrin::testing::tree_bytes(app.data_dir());
  for (auto token : {"at-1", "rt-1", "at-2", "rt-2"}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(err.find(token), std::string::npos);
    EXPECT_EQ(files.find(token), std::string::npos);
    for (auto& a : answers) EXPECT_EQ(a.find(token), std::string::npos) << a;
  }
}

}  // namespace

namespace {

TEST_F(CommunityCommands, ATestBuildTakesTheBackendFromItsSettingsRows) {
  // Removes the backend that the scope set, so that the address and key have to come from the
  // settings rows.
  community::set_backend(std::nullopt);
  community::use_library(lib);
  // Values are stored as JSON text, hence the inner quotes. The address comes from fake.url("/"),
  // yet the request target below must still begin with a single slash.
  sql("INSERT INTO settings(key, value) VALUES('community_base_url', '\"" + fake.url("/") + "\"')");
  sql("INSERT INTO settings(key, value) VALUES('community_key', '\"" + fake.key + "\"')");
  fake.rpc("leaderboard_week", Json::array());
  EXPECT_EQ(ok("community_leaderboard"), Json::array());
  ASSERT_EQ(fake.seen().size(), 1u);
  EXPECT_EQ(fake.seen()[0].target, "/rest/v1/rpc/leaderboard_week");

  // Any other build keeps to its own backend whatever the rows say.
  setup::TEST_BUILD = false;
  // The library and its rows are still in place here, so only the build flag can make the
  // difference.
  auto b = community::backend();
  EXPECT_EQ(b.base, config::community_base_url);
  EXPECT_EQ(b.key, config::community_key);
  EXPECT_EQ(b.key.size(), 46u);
  // Lets go of this test's library so that a later test does not read its settings through it.
  community::use_library({});
}

}  // namespace

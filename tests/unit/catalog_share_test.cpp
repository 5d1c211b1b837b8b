// Sharing contacts through the community directory, through the real command table, against the
// loopback stand-in and a real keyring: the push in batches, the switch, the listing's query, the
// flag and review calls, and the background push after contact changes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "catalog/share.h"
#include "command_fixture.h"
#include "community_fixture.h"

using namespace keldrin;
using fakes::Community;
using namespace std::chrono_literals;

namespace {

// Scripted answers are keyed with "POST " in front of this path; recorded calls carry the bare
// path.
constexpr const char* kShareRoute = "/rest/v1/rpc/directory_share";

class CatalogShareTest : public keldrin::testing::CommandTest {
 protected:
  void TearDown() override {
    // A saved contact can leave a push running on its own. It has to end before the base class
    // takes down what it set up.
    catalog::wait_for_shares();
    CommandTest::TearDown();
  }
  // A member signed in with an hour to run; the stand-in's tokens are "at-1" and "rt-1".
  void sign_in() {
    auto record = community::session_from(fake.issue("m@x.io"));
    ASSERT_TRUE(record);
    ASSERT_TRUE(community::save_session(*record));
    // Forgets the calls recorded so far, so a test counts its own.
    fake.clear();
  }
  // Contacts "c0001"… of rotating shareable kinds, each with notes.
  void contacts(int n, const std::string& kind = "") {
    static const char* kinds[] = {"label", "youtube", "curator", "blog", "other"};
    auto c = lib->conn.lock();
    for (int i = 1; i <= n; ++i) {
      char name[16];
      // The number runs on across calls, so contacts(100) followed by contacts(1) makes c0101. In
      // a fresh table it also equals the row id. The four digits keep text order and number order
      // the same.
      std::snprintf(name, sizeof name, "c%04d", ++made_);
      auto r = c->execute(
          "INSERT INTO cat_contacts(name, kind, email, submit_url, genres, notes, created_at) "
          "VALUES(?1, ?2, ?3, '', 'house', 'private note', 1)",
          std::string(name), kind.empty() ? std::string(kinds[made_ % 5]) : kind,
          std::string(name) + "@x.io");
      ASSERT_TRUE(r) << r.error();
    }
  }
  std::vector<Community::Seen> calls(const std::string& path) {
    std::vector<Community::Seen> out;
    for (auto& s : fake.seen())
      if (s.path == path) out.push_back(s);
    return out;
  }
  // A body that isn't JSON becomes a string, so a comparison fails with a readable value instead
  // of ending the test run.
  Json body(const Community::Seen& s) { return parse_json(s.body).value_or(Json("unparsable")); }
  Json prefs() {
    auto c = lib->conn.lock();
    auto st = c->prepare("SELECT value FROM settings WHERE key='catalog_prefs'");
    // "absent" and "unparsable" are kept apart so a failed check tells which of the two happened.
    if (!st || !st->step().value_or(false)) return Json("absent");
    return parse_json(st->text(0)).value_or(Json("unparsable"));
  }
  std::size_t changed() {
    std::size_t n = 0;
    for (const auto& e : app.events()) n += e.event == "catalog-changed";
    return n;
  }
  // Goes through the command, so with sharing on and a member signed in it also starts a
  // background push.
  void save(const std::string& name, const std::string& kind = "label") {
    ok("catalog_save_contact", {{"contact", {{"name", name}, {"kind", kind}, {"email", name + "@x.io"}}}});
  }

  Community fake;
  keldrin::testing::CommunityScope scope{fake};
  int made_ = 0;
};

TEST_F(CatalogShareTest, SwitchingOnSendsEveryShareableContactInBatches) {
  sign_in();
  // The rows end up as c0001 to c0100, the person c0101, the archived c0102, and c0103 to c0253.
  // Of these 253, two are held back and 251 go out, which is one more than a batch of 250.
  contacts(100);
  contacts(1, "person");
  contacts(1);
  sql("UPDATE cat_contacts SET archived=1 WHERE id=102");
  contacts(151);
  // Stored texts leave as they are, untrimmed.
  sql("UPDATE cat_contacts SET name='  Ünï Label ', genres=' Drum & Bass' WHERE id=1");
  sql("INSERT INTO settings(key, value) VALUES('catalog_prefs', '{\"mail\":\"mail\"}')");

  EXPECT_EQ(ok("catalog_dir_share", {{"on", true}}), Json({{"shared", 251}}));
  auto sent = calls(kShareRoute);
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::string> names;
  for (auto& s : sent) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.header("apikey"), fake.key);
    EXPECT_EQ(s.header("Authorization"), "Bearer at-1");
    // Searches the raw text, so the notes would be found under whatever key they were sent.
    EXPECT_EQ(s.body.find("private note"), std::string::npos);
    Json b = body(s);
    ASSERT_TRUE(b.is_object() && b.size() == 1 && b["items"].is_array()) << s.body;
    for (auto& item : b["items"]) {
      std::vector<std::string> keys;
      for (auto& [k, v] : item.items()) keys.push_back(k);
      // The whole key list is compared, so a column newly added to the push fails here until it is
      // allowed on purpose.
      EXPECT_EQ(keys, (std::vector<std::string>{"email", "genres", "kind", "name", "submit_url"}));
      EXPECT_NE(item["kind"], "person");
      names.push_back(item["name"]);
    }
  }
  EXPECT_EQ(body(sent[0])["items"].size(), 250u);
  EXPECT_EQ(body(sent[1])["items"].size(), 1u);
  EXPECT_EQ(body(sent[0])["items"][0], Json({{"email", "c0001@x.io"},
                                             {"genres", " Drum & Bass"},
                                             {"kind", "youtube"},
                                             {"name", "  Ünï Label "},
                                             {"submit_url", ""}}));
  ASSERT_EQ(names.size(), 251u);
  // The 101st name sent is c0103, because c0101 and c0102 were passed over.
  EXPECT_EQ(names[100], "c0103");
  EXPECT_EQ(names.back(), "c0253");
  // The first name was changed above, so the order check starts with the second.
  EXPECT_TRUE(std::ranges::is_sorted(names.begin() + 1, names.end()));
  // The switch is merged into the stored preferences; the mail choice survives.
  EXPECT_EQ(prefs(), Json({{"mail", "mail"}, {"share", true}}));
  // Two batches went out, but the command announces one change.
  EXPECT_EQ(changed(), 1u);
  EXPECT_EQ(fake.directory().size(), 251u);
}

TEST_F(CatalogShareTest, AFailedBatchEndsThePushAndOddCountsAddNothing) {
  sign_in();
  // Makes three batches: 250, 250 and 1. The second one fails, so the third must not be sent.
  contacts(501);
  fake.script_next(std::string("POST ") + kShareRoute, Community::Answer::with(200, "250"));
  fake.script_next(std::string("POST ") + kShareRoute, Community::Answer::with(500, R"({"message":"nope"})"));
  EXPECT_EQ(error("catalog_dir_share", {{"on", true}}), "nope");
  auto sent = calls(kShareRoute);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(body(sent[0])["items"][0]["name"], "c0001");
  EXPECT_EQ(body(sent[1])["items"][0]["name"], "c0251");
  // The switch is stored before the push starts, so it stays on after a failure, although no event
  // is sent.
  EXPECT_EQ(prefs(), Json({{"share", true}}));
  EXPECT_EQ(changed(), 0u);

  // Leaves one contact, so each call below makes one batch and uses up one scripted answer.
  sql("UPDATE cat_contacts SET archived=1 WHERE id>1");
  // None of these is a whole number that fits 64 signed bits. 9223372036854775808, for one, is
  // 2^63, one above the largest value. The command still succeeds and counts zero.
  for (auto answer :
       {"null", "\"3\"", "2.5", "9223372036854775808", "-18446744073709551616", "", "{\"n\":1}"}) {
    SCOPED_TRACE(answer);
    fake.script_next(std::string("POST ") + kShareRoute, Community::Answer::with(200, answer));
    EXPECT_EQ(ok("catalog_dir_share", {{"on", true}}), Json({{"shared", 0}}));
  }
  // Counts add up across batches; an out-of-range one among them adds nothing.
  sql("UPDATE cat_contacts SET archived=0");
  fake.script_next(std::string("POST ") + kShareRoute, Community::Answer::with(200, "9223372036854775808"));
  fake.script_next(std::string("POST ") + kShareRoute, Community::Answer::with(200, "5"));
  // Three batches again: the first count is out of range and adds 0, the second adds 5, and the
  // unscripted third answers 1 for its single contact, making 6.
  EXPECT_EQ(ok("catalog_dir_share", {{"on", true}}), Json({{"shared", 6}}));
}

TEST_F(CatalogShareTest, SwitchingOffWithdrawsEvenWhenAlreadyOff) {
  sign_in();
  contacts(3);
  // Stored preferences that aren't an object can't take the switch, so they are replaced by a new
  // object holding just that key.
  sql("INSERT INTO settings(key, value) VALUES('catalog_prefs', '[1,2]')");
  // The second round finds sharing already off and must still send the withdrawal, which is why
  // two calls are expected.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ok("catalog_dir_share", {{"on", false}}), Json({{"shared", 0}}));
  auto sent = calls("/rest/v1/rpc/directory_unshare_all");
  ASSERT_EQ(sent.size(), 2u);
  for (auto& s : sent) EXPECT_EQ(s.body, "{}");
  EXPECT_EQ(calls(kShareRoute).size(), 0u);
  EXPECT_EQ(prefs(), Json({{"share", false}}));
  EXPECT_EQ(changed(), 2u);

  // Withdrawing takes the member's contacts out of the directory.
  EXPECT_EQ(ok("catalog_dir_share", {{"on", true}}), Json({{"shared", 3}}));
  EXPECT_EQ(fake.directory().size(), 3u);
  EXPECT_EQ(ok("catalog_dir_share", {{"on", false}}), Json({{"shared", 0}}));
  EXPECT_EQ(fake.directory().size(), 0u);
  // Unlike script_next, this answer stays in force. With an empty body there is no message to pass
  // on, so the error is built from the status.
  fake.script("POST /rest/v1/rpc/directory_unshare_all", Community::Answer::with(503, ""));
  EXPECT_EQ(error("catalog_dir_share", {{"on", false}}), "Community server error (503 Service Unavailable)");
}

TEST_F(CatalogShareTest, TheListingSendsACleanedQueryAndAKnownKind) {
  sign_in();
  // Letters and digits of any script stay, as do the plain space, "&", "'", "-" and "."; marks
  // such as "_", "#", "/" and "!" go, along with tabs, no-break spaces and emoji. The 40-character
  // limit comes after this, so 45 "#" before "abc" don't use it up. A kind that isn't an exact
  // match is sent as empty, while "person" may be asked for though it is never shared.
  struct Case {
    std::string q, kind;
    Json sent;
  } cases[] = {
      {"  Drum & Bass!! ", "", {{"k", ""}, {"q", "  Drum & Bass "}}},
      {"lo_fi #beats/2024", "blog", {{"k", "blog"}, {"q", "lofi beats2024"}}},
      {std::string(45, '#') + "abc", "person", {{"k", "person"}, {"q", "abc"}}},
      {std::string(60, 'a'), "other", {{"k", "other"}, {"q", std::string(40, 'a')}}},
      {"Ünïcödé 日本語 Ⅻ ½ it's-a.b", "Label", {{"k", ""}, {"q", "Ünïcödé 日本語 Ⅻ ½ it's-a.b"}}},
      {"🎵x\t\u00a0y", " label", {{"k", ""}, {"q", "xy"}}},
      // Forty kept characters of two and three bytes each, none split.
      {std::string(30, ' ') + "日本語日本語日本語日本語日本語",
       "label ",
       {{"k", ""}, {"q", std::string(30, ' ') + "日本語日本語日本語日"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    fake.clear();
    EXPECT_EQ(ok("catalog_dir_list", {{"q", c.q}, {"kind", c.kind}}),
              Json({{"admin", false}, {"entries", Json::array()}}));
    auto sent = fake.seen();
    // The listing is asked for first and the administrator question second, one call each.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, "/rest/v1/rpc/directory_list");
    EXPECT_EQ(body(sent[0]), c.sent);
    EXPECT_EQ(sent[1].path, "/rest/v1/rpc/is_admin");
    EXPECT_EQ(sent[1].body, "{}");
  }

  // Only a JSON boolean says administrator; entries pass on as the backend answered them.
  Json entries = Json::array({{{"id", 4}, {"name", "A"}, {"extra", {1, 2}}, {"status", "live"}}});
  for (auto [answer, admin] : std::initializer_list<std::pair<const char*, bool>>{
           {"true", true}, {"\"true\"", false}, {"null", false}, {"1", false}, {"false", false}}) {
    SCOPED_TRACE(answer);
    // Has to be scripted anew each round because it answers one call.
    fake.script_next("POST /rest/v1/rpc/directory_list", Community::Answer::with(200, entries.dump()));
    fake.script_next("POST /rest/v1/rpc/is_admin", Community::Answer::with(200, answer));
    EXPECT_EQ(ok("catalog_dir_list", {{"q", ""}, {"kind", ""}}),
              Json({{"admin", admin}, {"entries", entries}}));
  }
  // A failed administrator check fails the whole listing instead of counting as "no". The message
  // is read from "msg" here and from "message" in the failed push.
  fake.script_next("POST /rest/v1/rpc/is_admin", Community::Answer::with(500, R"({"msg":"down"})"));
  EXPECT_EQ(error("catalog_dir_list", {{"q", ""}, {"kind", ""}}), "down");
}

TEST_F(CatalogShareTest, SignedOutShareAndListRefuseButFlagAndReviewAsk) {
  sql("INSERT INTO settings(key, value) VALUES('catalog_prefs', '{\"share\":false}')");
  contacts(2);
  EXPECT_EQ(error("catalog_dir_share", {{"on", true}}),
            "Join the Varnel community first (Community tab) to share or browse the directory.");
  EXPECT_EQ(error("catalog_dir_list", {{"q", "x"}, {"kind", ""}}),
            "Join the Varnel community first (Community tab) to browse the directory.");
  // Actions are checked before anything is sent, and the match is exact, so "Approve" is refused
  // without a call.
  EXPECT_EQ(error("catalog_dir_review", {{"id", 7}, {"action", "Approve"}}), "Unknown action");
  EXPECT_TRUE(fake.seen().empty());
  // The refusal comes before the switch is stored, so the old preference and the event count stay
  // as they were.
  EXPECT_EQ(prefs(), Json({{"share", false}}));
  EXPECT_EQ(changed(), 0u);

  // The backend refuses the anonymous calls; its words come back.
  EXPECT_EQ(error("catalog_dir_flag", {{"id", 7}, {"reason", "dead"}}),
            "permission denied for function directory_flag");
  EXPECT_EQ(error("catalog_dir_review", {{"id", 7}, {"action", "remove"}}),
            "permission denied for function directory_remove");
  auto sent = fake.seen();
  ASSERT_EQ(sent.size(), 2u);
  // Without a session the project key takes the place of the member's token.
  for (auto& s : sent) EXPECT_EQ(s.header("Authorization"), "Bearer " + fake.key);
  EXPECT_EQ(sent[1].path, "/rest/v1/rpc/directory_remove");
  EXPECT_EQ(sent[1].body, R"({"entry":7})");

  // A session whose refresh fails counts as signed out for the share switch.
  auto record = community::session_from(fake.issue("m@x.io"));
  (*record)["expires_at"] = 0;
  (*record)["refresh_token"] = "unknown";
  ASSERT_TRUE(community::save_session(*record));
  fake.script("POST /auth/v1/token", Community::Answer::with(502, ""));
  EXPECT_EQ(error("catalog_dir_share", {{"on", true}}),
            "Join the Varnel community first (Community tab) to share or browse the directory.");
  // The failed refresh is noticed before the switch is written, unlike a failed batch, which
  // leaves it on.
  EXPECT_EQ(prefs(), Json({{"share", false}}));
}

TEST_F(CatalogShareTest, FlagAndReviewCallsAsTheDirectoryDialogMakesThem) {
  sign_in();
  contacts(2);
  fake.admins.insert(fake.user_id);
  // Puts both contacts in the directory as entries 1 and 2, which the calls below refer to.
  ok("catalog_dir_share", {{"on", true}});
  fake.clear();
  // 299 letters and "é" make 300 characters in 301 bytes. The cut is by characters, so "é" stays
  // whole and "xyz" goes.
  const std::string reason = std::string(299, 'r') + "éxyz";
  EXPECT_EQ(ok("catalog_dir_flag", {{"id", 1}, {"reason", reason}}), Json(nullptr));
  EXPECT_EQ(ok("catalog_dir_flag", {{"id", 1}, {"reason", ""}}), Json(nullptr));
  EXPECT_EQ(ok("catalog_dir_review", {{"id", 1}, {"action", "approve"}}), Json(nullptr));
  EXPECT_EQ(ok("catalog_dir_review", {{"id", 2}, {"action", "reject"}}), Json(nullptr));
  auto sent = fake.seen();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(body(sent[0]), Json({{"entry", 1}, {"why", std::string(299, 'r') + "é"}}));
  EXPECT_EQ(body(sent[1]), Json({{"entry", 1}, {"why", ""}}));
  EXPECT_EQ(sent[2].path, "/rest/v1/rpc/directory_review");
  // Approve and reject share one route and differ in the boolean; remove has a route of its own.
  EXPECT_EQ(sent[2].body, R"({"approve":true,"entry":1})");
  EXPECT_EQ(sent[3].body, R"({"approve":false,"entry":2})");
  Json listed = ok("catalog_dir_list", {{"q", ""}, {"kind", ""}});
  // Entry 2 was rejected and is no longer listed. Entry 1 shows two flags, so the one with an
  // empty reason counted too.
  ASSERT_EQ(listed["entries"].size(), 1u);
  EXPECT_EQ(listed["entries"][0]["status"], "live");
  EXPECT_EQ(listed["entries"][0]["flags"], 2);
  EXPECT_TRUE(listed["admin"]);

  // Who may review is the backend's decision.
  fake.admins.clear();
  // The call is sent whether or not the member is an administrator, and the refusal text is the
  // backend's.
  EXPECT_EQ(error("catalog_dir_review", {{"id", 1}, {"action", "remove"}}),
            "Only administrators can review the directory");
}

TEST_F(CatalogShareTest, ContactChangesPushInTheBackgroundOnlyWhenOnAndSignedIn) {
  // The cases run on one database in this order: "added twins only" expects no push because the
  // case before it already added Q. Saving a person does push, although the person stays out of
  // the list, since c0001 and c0002 are still there to send.
  struct Case {
    const char* what;
    bool on, signed_in;
    std::function<void()> change;
    int pushes;
  } cases[] = {
      {"person saved", true, true, [&] { save("Pat", "person"); }, 1},
      {"edited", true, true,
       [&] {
         ok("catalog_save_contact", {{"contact", {{"id", 1}, {"name", "c0001"}, {"email", "n@x.io"}}}});
       },
       1},
      {"imported", true, true,
       [&] {
         ok("catalog_import_contacts", {{"text", "Zed Label, zed@x.io"}});
       },
       1},
      {"added", true, true,
       [&] {
         ok("catalog_add_contacts", {{"rows", {{{"name", "Q"}, {"email", "q@x.io"}}}}});
       },
       1},
      {"added twins only", true, true,
       [&] {
         ok("catalog_add_contacts", {{"rows", {{{"name", "Q"}, {"email", "q@x.io"}}}}});
       },
       0},
      {"archived", true, true,
       [&] {
         ok("catalog_archive_contact", {{"id", 1}, {"archived", true}});
       },
       0},
      {"sharing off", false, true, [&] { save("Off"); }, 0},
      {"signed out", true, false, [&] { save("Out"); }, 0},
  };
  contacts(2);
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    sql(std::string("INSERT OR REPLACE INTO settings(key, value) VALUES('catalog_prefs', '{\"share\":") +
        (c.on ? "true" : "false") + "}')");
    // Starts each case signed out, so a session from the case before can't make a push happen.
    community::clear_session();
    if (c.signed_in) sign_in();
    fake.clear();
    const auto start = std::chrono::steady_clock::now();
    c.change();
    // Polls for the push to begin within a second, before wait_for_shares() could hide a late
    // start.
    while (c.pushes && calls(kShareRoute).empty() && std::chrono::steady_clock::now() - start < 1s)
      std::this_thread::sleep_for(5ms);
    if (c.pushes) {
      EXPECT_FALSE(calls(kShareRoute).empty()) << "no push within 1 s";
    }
    // Lets running pushes finish, so the exact count also catches one too many, and one that
    // should not have started.
    catalog::wait_for_shares();
    EXPECT_EQ(calls(kShareRoute).size(), static_cast<std::size_t>(c.pushes));
  }
}

TEST_F(CatalogShareTest, ABurstOfSavesPushesOneAtATimeEndingWithTheLatestList) {
  sign_in();
  sql("INSERT INTO settings(key, value) VALUES('catalog_prefs', '{\"share\":true}')");
  // Each push takes at least 300 ms, long enough for further saves to arrive while one is under
  // way.
  fake.script(std::string("POST ") + kShareRoute, Community::Answer::with(200, "1").after(300ms));
  for (int i = 0; i < 30; ++i) save("burst" + std::to_string(i));
  catalog::wait_for_shares();
  auto sent = calls(kShareRoute);
  ASSERT_FALSE(sent.empty());
  // Saves made during a push are gathered into a later one, so 30 saves need fewer than 30 pushes.
  EXPECT_LT(sent.size(), 30u);
  EXPECT_EQ(fake.most_at_once(kShareRoute), 1);
  // The last push must hold the complete list. If a save during a running push were dropped,
  // burst29 could be missing here.
  EXPECT_EQ(body(sent.back())["items"].size(), 30u);
  EXPECT_EQ(body(sent.back())["items"][29]["name"], "burst29");
}

TEST_F(CatalogShareTest, NothingReadBeforeASwitchOffArrivesAfterIt) {
  sign_in();
  contacts(5);
  sql("INSERT INTO settings(key, value) VALUES('catalog_prefs', '{\"share\":true}')");
  fake.script(std::string("POST ") + kShareRoute, Community::Answer::with(200, "1").after(300ms));
  // Thirty saves with 20 ms pauses last at least 600 ms, so the switch-off at about 150 ms is
  // meant to land among them, with a slow push possibly still under way.
  std::thread saver([&] {
    for (int i = 0; i < 30; ++i) {
      save("burst" + std::to_string(i));
      std::this_thread::sleep_for(20ms);
    }
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(ok("catalog_dir_share", {{"on", false}}), Json({{"shared", 0}}));
  // Joins before the record is read, so saves made after the switch-off are covered too. A fatal
  // assertion above this line would leave with the thread unjoined, which ends the program.
  saver.join();
  catalog::wait_for_shares();
  auto seen = fake.seen();
  auto off =
      std::ranges::find_if(seen, [](auto& s) { return s.path == "/rest/v1/rpc/directory_unshare_all"; });
  ASSERT_NE(off, seen.end());
  // At least one push must come before the withdrawal; otherwise finding none after it would prove
  // little.
  EXPECT_GE(std::count_if(seen.begin(), off, [](auto& s) { return s.path == kShareRoute; }), 1);
  EXPECT_EQ(std::count_if(off, seen.end(), [](auto& s) { return s.path == kShareRoute; }), 0);
  EXPECT_EQ(fake.most_at_once(kShareRoute), 1);
}

TEST_F(CatalogShareTest, TokensStayOutOfTheDatabaseAndTheOutput) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  sign_in();
  contacts(3);
  auto record = *community::session();
  // An expired session makes the next command refresh it, which brings a second pair of tokens
  // into play.
  record["expires_at"] = 0;
  ASSERT_TRUE(community::save_session(record));
  ok("catalog_dir_share", {{"on", true}});
  save("later");
  catalog::wait_for_shares();
  ok("catalog_dir_list", {{"q", ""}, {"kind", ""}});
  // Takes a failing call as well, since an error message is another place where a token could be
  // printed. The result itself doesn't matter.
  fake.script("POST /rest/v1/rpc/directory_flag", Community::Answer::with(500, "{}"));
  (void)call("catalog_dir_flag", {{"id", 1}, {"reason", "x"}});
  std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  // The push, the background push, the listing and the flag share one refresh, so the renewed
  // session was kept and used again.
  EXPECT_EQ(fake.refreshes(), 1);

  const std::string files = keldrin::testing::tree_bytes(app.data_dir());
  // Finding a contact's name shows that the bytes read do include the stored data; without this
  // the searches below could pass on nothing.
  ASSERT_NE(files.find("c0001"), std::string::npos);
  for (auto token : {"at-1", "rt-1", "at-2", "rt-2"}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(out.find(token), std::string::npos);
    EXPECT_EQ(files.find(token), std::string::npos);
  }
}

}  // namespace

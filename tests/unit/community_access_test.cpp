// The community access layer against the loopback stand-in and a real keyring: error texts, the
// session's expiry and refresh (one at a time), request shapes and path encoding.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "community_fixture.h"
#include "content/secrets.h"
#include "platform/keychain.h"

using namespace keldrin;
using fakes::Community;

namespace keldrin::testing {

// A test build with an empty session pointed at a stand-in of the test's own.
class CommunityTest : public ::testing::Test {
 protected:
  static std::string lookup(const std::string& service = item) { return CommunityScope::lookup(service); }
  // A stored session whose tokens the stand-in knows, expiring `in` seconds from now.
  Json store(Json expires_at, const std::string& access = "at-old", Json refresh = "rt-old") {
    Json record = {{"access_token", access}, {"email", "a@b.c"}, {"expires_at", expires_at},
                   {"refresh_token", refresh}, {"user_id", "user-before"}};
    fake.know(access, refresh.is_string() ? refresh.get<std::string>() : "", now_s() + 3600);
    EXPECT_TRUE(community::save_session(record));
    return record;
  }
  static std::int64_t now_s() { return now_ms() / 1000; }

  static inline const std::string item = "Varnel OS - community session (test)";
  Community fake;
  CommunityScope scope{fake};
};

}  // namespace keldrin::testing

using keldrin::testing::CommunityTest;

namespace {

// Gives a null pointer both for an error and for being signed out, so callers look at the result
// itself to name the failure. The pointer leads into the result passed in and is valid only as
// long as that lives.
const community::SignedIn* in(const Result<community::Token>& t) {
  return t ? std::get_if<community::SignedIn>(&*t) : nullptr;
}

}  // namespace

TEST(CommunityErrText, TheBackendsOwnWordsElseTheStatus) {
  struct Case {
    long status;
    std::string body, want;
  };
  // The first field holding a text decides. An empty msg therefore hides a later message and leads
  // to the status line, while a msg of the wrong type is passed over. The description is preferred
  // to the bare error code, and a body that is not JSON is never quoted.
  const std::vector<Case> cases = {
      {400, R"({"msg":"","message":"x"})", "Community server error (400 Bad Request)"},
      {400, R"({"message":"x"})", "x"},
      {400, R"({"error":"invalid_grant","error_description":"Already Used"})", "Already Used"},
      {400, R"({"msg":7,"message":"later text"})", "later text"},
      {502, "<html><body>Bad gateway</body></html>", "Community server error (502 Bad Gateway)"},
      {599, "", "Community server error (599 <unknown status code>)"},
      {302, "", "Community server error (302 Found)"},
      {429, R"({"message":"slow down"})", "slow down"},
  };
  for (const auto& c : cases) EXPECT_EQ(community::err_text(c.status, c.body), c.want) << c.body;
}

TEST_F(CommunityTest, RefusedRequestsAreAnsweredOnceWithTheirText) {
  fake.script("GET /rest/v1/profiles", Community::Answer::with(429, R"({"message":"slow down"})", {{"Retry-After", "1"}}));
  auto r = community::rest("GET", "profiles?select=*");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "slow down");
  EXPECT_EQ(fake.count("GET", "/rest/v1/profiles"), 1);

  fake.script("GET /rest/v1/profiles", Community::Answer::with(502, "<html>bad</html>", {{"Content-Type", "text/html"}}));
  r = community::rest("GET", "profiles?select=*");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Community server error (502 Bad Gateway)");
}

TEST_F(CommunityTest, ExpiryDecidesWhetherTheSessionIsRefreshed) {
  struct Case {
    std::string name;
    // A function of the current time, because the boundary cases must be worked out anew on each
    // attempt.
    std::function<std::optional<Json>(std::int64_t now)> expires_at;  // none: left out of the record
    int refreshes;
  };
  // A session with 60 seconds or less left is refreshed, one with 61 is not. An expiry that is not
  // a whole number counts as expired: the text case names a time an hour ahead and is refreshed
  // all the same.
  const std::vector<Case> cases = {
      {"exactly 60 s left", [](std::int64_t now) { return Json(now + 60); }, 1},
      {"61 s left", [](std::int64_t now) { return Json(now + 61); }, 0},
      {"missing", [](std::int64_t) { return std::nullopt; }, 1},
      {"a fraction", [](std::int64_t) { return Json(1.5); }, 1},
      {"a text", [](std::int64_t now) { return Json(std::to_string(now + 3600)); }, 1},
      {"already past", [](std::int64_t now) { return Json(now - 10); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The boundary is in whole seconds of the wall clock: a case that straddled a second (the
    // keyring can take that long on a loaded machine) is run again rather than judged.
    for (int attempt = 0;; ++attempt) {
      // Requests from earlier cases and attempts must not count towards the refreshes checked
      // below.
      fake.clear();
      const std::int64_t before = now_s();
      const auto expires_at = c.expires_at(before);
      Json record = store(expires_at.value_or(Json(0)));
      if (!expires_at) {
        record.erase("expires_at");
        ASSERT_TRUE(community::save_session(record));
      }
      auto t = community::token();
      const bool straddled = now_s() != before;
      // Up to ten attempts are thrown away; the eleventh is judged even if the second changed, so
      // the loop always ends.
      if (straddled && attempt < 10) {
        community::clear_session();
        continue;
      }
      ASSERT_TRUE(in(t)) << (t ? "signed out" : t.error());
      EXPECT_EQ(fake.refreshes(), c.refreshes);
      // The access token must change exactly when a refresh was expected, so a refresh whose new
      // token was not handed on would fail here.
      EXPECT_EQ(in(t)->access != "at-old", c.refreshes == 1) << in(t)->access;
      EXPECT_EQ(in(t)->user_id, "user-before");
      community::clear_session();
      break;
    }
  }
}

TEST_F(CommunityTest, ARefusedRefreshSignsOutAndRemovesTheItem) {
  Json record = store(Json(0), "at-old", nullptr);
  // Leaves the field out altogether, where the line above stored it as null. The request below
  // still has to carry it, as an empty text.
  record.erase("refresh_token");
  ASSERT_TRUE(community::save_session(record));
  ASSERT_NE(lookup(), "");

  auto t = community::token();
  ASSERT_TRUE(t);
  // A refused refresh is a valid answer, signed out, and not an error. The other failures, tested
  // next, are errors and keep the session.
  EXPECT_TRUE(std::holds_alternative<community::SignedOut>(*t));
  auto sent = fake.seen();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/auth/v1/token?grant_type=refresh_token");
  EXPECT_EQ(sent[0].body, R"({"refresh_token":""})");
  EXPECT_EQ(sent[0].header("apikey"), fake.key);
  // The refresh identifies the app by its key and sends no bearer, unlike the ordinary requests
  // tested further down.
  EXPECT_FALSE(sent[0].has("Authorization"));
  EXPECT_EQ(lookup(), "");
  EXPECT_FALSE(community::signed_in());
}

TEST_F(CommunityTest, OtherRefreshFailuresKeepTheSessionAndTryAgain) {
  struct Case {
    std::string name;
    Community::Answer answer;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"server error", Community::Answer::with(500, R"({"msg":"database is down"})"), "database is down"},
      {"slower than the time-out", Community::Answer::with(200, "{}").after(std::chrono::milliseconds(1500)), "127.0.0.1"},
      {"not JSON", Community::Answer::with(200, "<html>ok</html>"), "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A 400 ms limit against an answer delayed by 1500 ms makes the time-out case certain without
    // a long wait.
    community::set_backend(community::Backend{fake.url(), fake.key, std::chrono::milliseconds(400)});
    // Ten seconds left lies inside the 60-second margin, so the call below has to try a refresh.
    Json record = store(Json(now_s() + 10));
    fake.clear();
    fake.script("POST /auth/v1/token", c.answer);
    auto t = community::token();
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().find(c.error_part), std::string::npos) << t.error();
    // The cached session and, on the next line, the keyring item must both still hold the old
    // record; otherwise a passing server error would sign the member out.
    EXPECT_EQ(community::session(), record);
    EXPECT_NE(lookup().find("rt-old"), std::string::npos);

    // The next call tries again, and the pre-refresh member's id comes back with the new token.
    fake.unscript("POST /auth/v1/token");
    // Restores the backend without the short limit, so the second attempt is not held to 400 ms.
    community::set_backend(community::Backend{fake.url(), fake.key});
    t = community::token();
    ASSERT_TRUE(in(t)) << (t ? "signed out" : t.error());
    EXPECT_EQ(in(t)->user_id, "user-before");
    // The stored record already has the id from the refresh answer, although the token returned by
    // the same call still carries the earlier one.
    EXPECT_EQ(community::session()->at("user_id"), fake.user_id);
    // One failed and one successful attempt, both counted since the clearing at the top of the
    // case.
    EXPECT_EQ(fake.refreshes(), 2);
  }
}

TEST_F(CommunityTest, ConcurrentCallersAtExpiryShareOneRefresh) {
  store(Json(now_s() + 30));
  // Each slot starts as an error, so a thread that never wrote its result shows up. The threads
  // write to separate slots, so the vector needs no lock.
  std::vector<Result<community::Token>> got(5, fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) threads.emplace_back([&, i] { got[i] = community::token(); });
  for (auto& t : threads) t.join();

  // Thirty seconds left calls for a refresh in each of the five threads. The later ones must wait
  // and then use the new session instead of spending the old refresh token again.
  EXPECT_EQ(fake.refreshes(), 1);
  for (auto& t : got) {
    ASSERT_TRUE(in(t)) << (t ? "signed out" : t.error());
    EXPECT_EQ(in(t)->access, "at-1");
  }
  // Read from the keyring rather than from memory, to show that the one refresh was also saved.
  auto stored = parse_json(lookup());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("access_token"), "at-1");
  EXPECT_EQ(stored->at("refresh_token"), "rt-1");
}

TEST_F(CommunityTest, RequestsCarryTheKeyAndTheMembersToken) {
  // Signed out: the key is the bearer.
  ASSERT_TRUE(community::rest("GET", "profiles?select=*"));
  // An hour left keeps a refresh out of the way, so exactly two requests are expected below.
  store(Json(now_s() + 3600));
  fake.rpc("online_count", 3);
  ASSERT_TRUE(community::rest("POST", "rpc/online_count", Json::object(), "return=minimal"));
  auto sent = fake.seen();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + fake.key);
  // The header is sent only when the caller names a preference, as the second request does.
  EXPECT_FALSE(sent[0].has("Prefer"));
  EXPECT_EQ(sent[1].header("apikey"), fake.key);
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer at-old");
  EXPECT_EQ(sent[1].header("Prefer"), "return=minimal");
  EXPECT_EQ(sent[1].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[1].header("User-Agent"), "Varnel OS");
  EXPECT_EQ(sent[1].body, "{}");
}

TEST_F(CommunityTest, AnswersThatAreNoValueOrNoAnswer) {
  struct Case {
    std::string name;
    Community::Answer answer;
    // A null document and an empty optional differ here: the first is a success without a value,
    // the second expects an error.
    std::optional<Json> value;  // none: an error
    std::string error_part;
  };
  // A successful status with an empty, blank or HTML body gives null, not a parse error. The large
  // body is 50 × 1,048,576 bytes and so passes the 32 MiB limit named in the error.
  const std::vector<Case> cases = {
      {"empty", Community::Answer::with(204, ""), Json(nullptr), ""},
      {"white space", Community::Answer::with(200, " \n "), Json(nullptr), ""},
      {"html", Community::Answer::with(200, "<html>hi</html>", {{"Content-Type", "text/html"}}), Json(nullptr), ""},
      {"rows", Community::Answer::with(200, R"([{"id":1}])"), Json::parse(R"([{"id":1}])"), ""},
      {"a redirect", Community::Answer::moved(), std::nullopt, "Community server error (302 Found)"},
      {"50 MB", Community::Answer::filled(50u << 20), std::nullopt, "32 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script("GET /rest/v1/things", c.answer);
    auto r = community::rest("GET", "things?select=*");
    if (c.value) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
  // The redirect points to another place, and nothing may arrive there: the 302 is reported, not
  // followed.
  EXPECT_TRUE(fake.seen_elsewhere().empty());

  // A closed port: no answer at all.
  std::string closed;
  {
    // Lives just long enough to lend its address. Once the block ends its port is closed, and a
    // request to it finds nobody listening.
    Community gone;
    closed = gone.url();
  }
  community::set_backend(community::Backend{closed, fake.key});
  auto r = community::rest("GET", "things");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Couldn't reach the community server: ")) << r.error();
}

TEST_F(CommunityTest, PathsAndIdsReachTheBackendAsWritten) {
  fake.set_rows("tracks", Json::parse(R"([
    {"id":"a&b=c","title":"Late Café at Night"},
    {"id":"x,y","title":"Other"},
    {"id":"plain","title":"café a LA"},
    {"id":"q\"uote","title":"Quoted"}])"));
  auto r = community::rest("GET", "tracks?title=ilike.*Café a*&select=*");
  ASSERT_TRUE(r) << r.error();
  auto sent = fake.seen().back();
  // The space and the two bytes of "é" are percent-encoded, while the characters that give the
  // query its form, such as =, & and *, stay as written.
  EXPECT_EQ(sent.target, "/rest/v1/tracks?title=ilike.*Caf%C3%A9%20a*&select=*");
  EXPECT_EQ(sent.query[0].second, "ilike.*Café a*");
  // The pattern ignores case and matches anywhere, so both "Late Café at Night" and "café a LA"
  // are found.
  ASSERT_EQ(r->size(), 2u);

  struct Case {
    std::string filter;
    std::vector<std::string> want;
  };
  // An & or = in an id would split the query and a comma would split a list, so the helpers have
  // to protect them. An empty list must match no row instead of dropping the filter. The id with a
  // quote is asked for and has a row, yet is not expected back.
  const std::vector<Case> cases = {
      {"id=" + community::eq_id("a&b=c"), {"a&b=c"}},
      {"id=" + community::eq_id("x,y"), {"x,y"}},
      {"id=" + community::in_ids({"a&b=c", "x,y", "q\"uote", "b\\s"}), {"a&b=c", "x,y"}},
      {"id=" + community::in_ids({}), {}},
      {"or=(id.eq.plain,title.ilike.*other*)", {"x,y", "plain"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto rows = community::rest("GET", "tracks?" + c.filter + "&order=id.asc");
    ASSERT_TRUE(rows) << rows.error();
    std::vector<std::string> ids;
    for (auto& row : *rows) ids.push_back(row["id"]);
    // Both sides are sorted, so these cases test which rows match and not their order.
    std::ranges::sort(ids);
    auto want = c.want;
    std::ranges::sort(want);
    EXPECT_EQ(ids, want);
  }
}

TEST_F(CommunityTest, TheItemIsTheTestBuildsAndAnUnreadableOneStays) {
  // A normal build's session is not seen by a test build.
  setup::TEST_BUILD = false;
  ASSERT_TRUE(community::save_session(Json{{"access_token", "real"}}));
  // Drops the cached session. Without this the next check could answer from memory and would say
  // nothing about which keyring item is read.
  community::SESSION.lock()->reset();
  setup::TEST_BUILD = true;
  EXPECT_FALSE(community::signed_in());
  // The other build's item must still be there, unchanged, after the test build has looked for its
  // own.
  EXPECT_EQ(lookup("Varnel OS - community session"), "{\"access_token\":\"real\"}");
  (void)keychain::remove("Varnel OS - community session", "api-token");

  // Text that is not JSON counts as signed out, sends the key, and is left in place.
  ASSERT_TRUE(content::kc_write_svc(content::kCommunityService, "not json {"));
  EXPECT_FALSE(community::signed_in());
  ASSERT_TRUE(community::rest("GET", "profiles?select=*"));
  EXPECT_EQ(fake.seen().back().header("Authorization"), "Bearer " + fake.key);
  // A mere look at the session must not delete or rewrite a record that cannot be read.
  EXPECT_EQ(lookup(), "not json {");

  // The record is stored compact with its keys in order.
  Json answer = fake.issue("m@x.io");
  auto record = community::session_from(answer);
  ASSERT_TRUE(record);
  ASSERT_TRUE(community::save_session(*record));
  const std::string text = lookup();
  // The expiry depends on the clock, so the text is compared up to that number and from behind it.
  EXPECT_TRUE(text.starts_with(R"({"access_token":"at-1","email":"m@x.io","expires_at":)")) << text;
  EXPECT_TRUE(text.ends_with(R"(,"refresh_token":"rt-1","user_id":")" + fake.user_id + "\"}")) << text;
}

TEST(CommunitySessionFrom, BuildsTheRecordFromAnyAnswer) {
  const std::int64_t now = now_ms() / 1000;
  struct Case {
    std::string answer;
    std::optional<std::int64_t> lifetime;  // none: refused
  };
  // A lifetime that is missing, fractional or too large falls back to 3600 seconds;
  // 18446744073709551615 is the largest unsigned 64-bit number and does not fit a signed one. The
  // access token has to be a text, or the sign-in is refused.
  const std::vector<Case> cases = {
      {R"({"access_token":"a","expires_in":120,"refresh_token":"r","user":{"id":"u","email":"e"}})", 120},
      {R"({"access_token":"a"})", 3600},
      {R"({"access_token":"a","expires_in":1.5})", 3600},
      {R"({"access_token":"a","expires_in":18446744073709551615})", 3600},
      {R"({"access_token":7})", std::nullopt},
      {R"({"refresh_token":"r"})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto r = community::session_from(Json::parse(c.answer));
    if (!c.lifetime) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Sign-in failed (no token)");
      continue;
    }
    ASSERT_TRUE(r);
    // The clock was read before the loop, so two seconds of difference are allowed.
    EXPECT_NEAR(r->at("expires_at").get<double>(), static_cast<double>(now + *c.lifetime), 2);
    // The record has its five fields even when the answer held nothing but an access token.
    EXPECT_EQ(r->size(), 5u);
  }
}

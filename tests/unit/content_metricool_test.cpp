// The scheduling-service client against its loopback stand-in, the token commands against the
// test's own keyring, and the real program keeping the token out of its files and output.
#include "content/metricool.h"

#include <fstream>
#include <sstream>

#include "command_fixture.h"
#include "content/secrets.h"
#include "content/settings.h"
#include "core/process.h"
#include "fakes/metricool.h"
#include "keyring.h"
#include "library/settings.h"
#include "platform/keychain.h"
#include "web_process.h"

using namespace keldrin;
namespace fs = std::filesystem;
using fakes::Metricool;

namespace {

// The key a scripted answer is filed under: the method, a space and the path, with /api and
// without the query, though the real requests carry one.
const std::string kBrands = "GET /api/v2/settings/brands";
// Follows the service's own text for 401 and 403 only; the 400, 404, 429, 500, 502 and 503 rows
// below expect none.
const std::string kHint = " (check the token and user ID; API access needs the Advanced or Custom plan)";

// A scripted answer of the stand-in.
Metricool::Answer answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {},
                         std::chrono::milliseconds delay = {}, std::size_t filler = 0) {
  Metricool::Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  a.delay = delay;
  a.filler = filler;
  return a;
}

// A client pointed at the stand-in, with the ids and token it expects.
content::Mc client_for(Metricool& mc) {
  return {mc.token, mc.user_id, mc.blog_id, http::Client(mc.url("/api"), std::chrono::seconds(30))};
}

TEST(UnwrapData, TakesTheDataMemberOfAnObjectOnly) {
  struct Case {
    const char* given;
    Json want;
  };
  // An object with a data member is replaced by that member even when it is null, as in the second
  // row, where meta is dropped. An object without one, and an array whose element has one, come
  // back whole.
  const std::vector<Case> cases = {
      {R"({"data":[1,{"a":2}]})", Json::parse(R"([1,{"a":2}])")},
      {R"({"data":null,"meta":1})", Json(nullptr)},
      {R"({"items":[1]})", Json::parse(R"({"items":[1]})")},
      {R"([{"data":1}])", Json::parse(R"([{"data":1}])")},
      {"null", Json(nullptr)},
  };
  for (const auto& c : cases) EXPECT_EQ(content::unwrap_data(Json::parse(c.given)), c.want) << c.given;
}

TEST(McSend, WhatARequestCarries) {
  Metricool mc;
  mc.set_brands(Json::array({{{"id", 42}}}));
  auto client = client_for(mc);
  EXPECT_EQ(client.send("GET", "/v2/settings/brands"), Json::array({{{"id", 42}}}));
  // A path with a query of its own keeps it, and the ids follow.
  mc.script("GET /api/v2/scheduler/posts", answer(200, R"({"data":[]})"));
  // The path already has a question mark, so the ids must be joined with an ampersand. The escapes
  // in it go out as written: %3A stays %3A and is not escaped a second time.
  EXPECT_EQ(client.send("GET", "/v2/scheduler/posts?start=2026-01-01T00%3A00%3A00&end=x"), Json::array());
  // A success status with an empty body reads as null and not as a failure.
  mc.script("POST /api/v2/scheduler/posts", answer(201, ""));
  EXPECT_EQ(client.send("POST", "/v2/scheduler/posts", Json{{"text", "hi"}}), Json(nullptr));

  auto seen = mc.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/v2/settings/brands?userId=U&blogId=42");
  EXPECT_EQ(seen[1].target, "/api/v2/scheduler/posts?start=2026-01-01T00%3A00%3A00&end=x&userId=U&blogId=42");
  // These headers hold for the GETs and the POST alike. Content-Type is checked on the third
  // request, the one sent with a body.
  for (auto& s : seen) {
    EXPECT_EQ(s.header("X-Mc-Auth"), "tok-123");
    EXPECT_EQ(s.header("Accept"), "application/json");
    EXPECT_EQ(s.header("User-Agent"), "Varnel OS");
  }
  EXPECT_EQ(seen[2].header("Content-Type"), "application/json");
  EXPECT_EQ(Json::parse(seen[2].body), (Json{{"text", "hi"}}));
}

TEST(McSend, IdsTypedWithQueryCharactersStayOneValue) {
  Metricool mc;
  mc.user_id = "U 1/ü+";
  // Put into the query as it stands, the ampersand would start a second parameter called x and the
  // hash sign would end the query. Escaped, the whole text arrives as one blogId.
  mc.blog_id = "42&x=1#y";
  mc.set_brands(Json::array());
  auto client = client_for(mc);
  ASSERT_EQ(client.send("GET", "/v2/settings/brands"), Json::array());
  auto seen = mc.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].params.count("blogId"), 1u);
  EXPECT_EQ(seen[0].params.count("x"), 0u);
  EXPECT_EQ(seen[0].params.find("blogId")->second, "42&x=1#y");
  EXPECT_EQ(seen[0].params.find("userId")->second, "U 1/ü+");
}

TEST(McSend, RefusedAnswersReadAsOneSentence) {
  // The two bytes of the é are the 300th and 301st of the page, so a cut at 300 bytes would split
  // it.
  const std::string ascii(299, 'a');
  // The 300th character is two bytes long; the cut keeps it whole and drops the rest.
  const std::string page = ascii + "é" + std::string(700, 'b');
  // The 290 letters and 10 spaces fill the 300 characters exactly, so the cut text ends in spaces.
  // They go after the cut; trimming only beforehand would leave them, because the d's still follow
  // at that point.
  const std::string spaced = std::string(290, 'c') + std::string(10, ' ') + std::string(700, 'd');
  struct Case {
    std::string name;
    Metricool::Answer answer;
    std::string want;
  };
  // The sentence takes its text from message, detail or error, whichever is a string, so a message
  // of 5 does not hide the error beside it. With no such member the raw body is used, shortened if
  // it is long. An empty body leaves the status followed by a colon and a space.
  const std::vector<Case> cases = {
      {"403 with a message", answer(403, R"({"message":"nope"})"), "Metricool 403 Forbidden: nope" + kHint},
      {"401 with a detail", answer(401, R"({"detail":"expired"})"), "Metricool 401 Unauthorized: expired" + kHint},
      {"404: no hint", answer(404, R"({"message":"nope"})"), "Metricool 404 Not Found: nope"},
      {"message not a text", answer(400, R"({"message":5,"error":"bad"})"), "Metricool 400 Bad Request: bad"},
      {"no text member", answer(400, R"({"message":5})"), R"(Metricool 400 Bad Request: {"message":5})"},
      {"HTML page", answer(502, page, {{"Content-Type", "text/html"}}),
       "Metricool 502 Bad Gateway: " + ascii + "é"},
      {"cut before spaces", answer(500, spaced), "Metricool 500 Internal Server Error: " + std::string(290, 'c')},
      {"empty body", answer(503, ""), "Metricool 503 Service Unavailable: "},
      {"too many", answer(429, R"({"message":"slow down"})", {{"Retry-After", "30"}}),
       "Metricool 429 Too Many Requests: slow down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metricool mc;
    mc.script(kBrands, c.answer);
    auto r = client_for(mc).send("GET", "/v2/settings/brands");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(mc.seen().size(), 1u) << "one request, never retried";
  }
}

TEST(McSend, NoAnswerReadsAsTheClientsFailure) {
  std::string closed;
  {
    // Gone at the end of the block, which leaves a well-formed address with no server behind it.
    fakes::LoopbackServer gone;
    closed = gone.url("/api");
  }
  content::Mc client{"tok-123", "U", "42", http::Client(closed, std::chrono::seconds(5))};
  auto r = client.send("GET", "/v2/settings/brands");
  ASSERT_FALSE(r);
  // The rest of the message depends on how the connection failed, so only the prefix is pinned.
  // The token is looked for because error texts reach the user.
  EXPECT_TRUE(r.error().starts_with("Metricool: ")) << r.error();
  EXPECT_EQ(r.error().find("tok-123"), std::string::npos);
}

// Answers a hostile or broken service might give.
TEST(McSend, HostileAnswers) {
  Metricool mc;
  auto client = client_for(mc);

  // A redirect is a refusal: the token never follows it to another host.
  mc.script(kBrands, answer(302, "moved", {{"Location", mc.elsewhere("/api/v2/settings/brands")}}));
  auto r = client.send("GET", "/v2/settings/brands");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Metricool 302 Found: moved");
  EXPECT_EQ(mc.seen_elsewhere().size(), 0u);

  // An endless body fails once it passes the cap, announced or not.
  for (bool sized : {true, false}) {
    // The filler is 100 MiB, well over the cap of 67108864 bytes, which is 64 MiB.
    auto big = answer(200, "", {}, {}, std::size_t{100} << 20);
    // Without an announced length the client can find the size only by counting as it reads. The
    // same message is expected both ways.
    big.sized = sized;
    mc.script(kBrands, big);
    r = client.send("GET", "/v2/settings/brands");
    ASSERT_FALSE(r) << sized;
    EXPECT_TRUE(r.error().starts_with("Metricool: ")) << r.error();
    EXPECT_NE(r.error().find("larger than 67108864 bytes"), std::string::npos) << r.error();
  }

  // Nesting past the parser's depth limit reads as no JSON, not as a crash.
  const std::size_t depth = 100000;
  // The brackets balance, so the text is valid JSON and its depth alone makes it unreadable.
  mc.script(kBrands, answer(200, std::string(depth, '[') + std::string(depth, ']')));
  EXPECT_EQ(client.send("GET", "/v2/settings/brands"), Json(nullptr));
  // A success status with an unreadable body gives null and no error, so callers have to cope with
  // null. The content_test command treats it as a list of no brands.
  mc.script(kBrands, answer(200, "<html>not json</html>"));
  EXPECT_EQ(client.send("GET", "/v2/settings/brands"), Json(nullptr));
}

// A keyring layer that refuses every write.
struct Refusing {
  // Reading finds no entry instead of failing, so an error seen with this layer in place can come
  // only from the write.
  static Result<std::optional<std::string>> read(std::string_view, std::string_view) { return std::optional<std::string>(); }
  static Status write(std::string_view, std::string_view, std::string_view) { return fail("the collection is locked"); }
  static Status remove(std::string_view, std::string_view) { return {}; }
};

class TokenCommands : public keldrin::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Comes before the first keychain call, which needs the private keyring in place.
    ASSERT_TRUE(keldrin::testing::PrivateKeyring::get().ok());
    setup::TEST_BUILD = true;
    (void)keychain::remove(item, "api-token");
    // A token left in the cache would be used without a look at the keyring, and the entry just
    // removed would not be missed.
    content::TOKEN.lock()->reset();
    put("mc_api_base", Json(mc.url()));
  }
  void TearDown() override {
    // A test may have put Refusing in place, and with it every later save would fail.
    content::keyring_layer() = saved_;
    content::TOKEN.lock()->reset();
    (void)keychain::remove(item, "api-token");
    setup::TEST_BUILD = false;
    CommandTest::TearDown();
  }
  void put(const std::string& key, const Json& value) {
    // The guard is released on return, before the test runs a command that needs the same
    // connection.
    auto c = lib->conn.lock();
    ASSERT_TRUE(content::put_setting(*c, key, value));
  }
  Json content_row() {
    auto c = lib->conn.lock();
    return content::raw_setting(*c, "content").value_or(Json());
  }
  static std::string lookup() {
    // Asks through a separate program, so the check does not rest on the keyring code under test.
    // The exit code is not looked at: a removed entry reads as empty text, and the text in
    // brackets means that the program could not be run.
    auto r = process::run({"env", "DBUS_SESSION_BUS_ADDRESS=" + keldrin::testing::PrivateKeyring::get().address(),
                           "secret-tool", "lookup", "service", item, "account", "api-token"});
    return r ? r->out : "(secret-tool failed)";
  }
  // Replaces the whole row, so a token_saved flag written earlier is gone afterwards. The commands
  // still find the token, since they do not go by the flag.
  void ids(const Json& user, const Json& blog) { put("content", Json{{"user_id", user}, {"blog_id", blog}, {"tz", "UTC"}}); }

  static inline const std::string item = "Varnel OS - Metricool token (test)";
  Metricool mc;
  // Taken when the fixture is built, before a test body can replace the layer.
  content::KeyringLayer saved_ = content::keyring_layer();
};

TEST_F(TokenCommands, SavesTrimmedClearsAndRecordsTheFlag) {
  // The time zone is there to show that saving a token changes its own flag and leaves the rest of
  // the row as it was.
  put("content", Json{{"tz", "Europe/Paris"}});
  EXPECT_EQ(ok("content_set_token", {{"token", "  tok-123\n"}}), Json(nullptr));
  EXPECT_EQ(lookup(), "tok-123");
  EXPECT_EQ(content_row(), (Json{{"token_saved", true}, {"tz", "Europe/Paris"}}));

  // A token that is blank once trimmed means clear: the entry goes, the flag turns false and the
  // cache is emptied.
  EXPECT_EQ(ok("content_set_token", {{"token", "   "}}), Json(nullptr));
  EXPECT_EQ(lookup(), "");
  EXPECT_EQ(content_row(), (Json{{"token_saved", false}, {"tz", "Europe/Paris"}}));
  EXPECT_EQ(*content::TOKEN.lock(), std::nullopt);

  // A keyring that refuses the save changes nothing.
  ASSERT_EQ(ok("content_set_token", {{"token", "tok-old"}}), Json(nullptr));
  // Swapped in only after tok-old went through the working layer, so that there is an earlier
  // state to keep.
  content::keyring_layer() = {&Refusing::read, &Refusing::write, &Refusing::remove};
  EXPECT_EQ(error("content_set_token", {{"token", "tok-new"}}), "Couldn't save to the keyring: the collection is locked");
  EXPECT_EQ(content_row(), (Json{{"token_saved", true}, {"tz", "Europe/Paris"}}));
  // The cache may change only once the keyring has taken the new token; otherwise commands would
  // use tok-new until a restart and tok-old after it.
  EXPECT_EQ(*content::TOKEN.lock(), "tok-old");
}

TEST_F(TokenCommands, MissingSettingsComeInTheirOrder) {
  const std::string no_token = "Add your Metricool API token in Content → Settings first.";
  const std::string no_ids = "Add your Metricool user ID and brand (blog) ID in Content → Settings.";
  EXPECT_EQ(error("content_test"), no_token);
  ids("U", "42");
  // Both ids are present now and the message still asks for the token, so the token is looked for
  // first.
  EXPECT_EQ(error("content_test"), no_token);
  ASSERT_EQ(ok("content_set_token", {{"token", "tok-123"}}), Json(nullptr));
  // Emptying the row removes the flag as well, yet the complaint moves on to the ids: the token
  // itself counts, not the flag.
  put("content", Json::object());
  EXPECT_EQ(error("content_test"), no_ids);
  ids("   ", "42");
  EXPECT_EQ(error("content_test"), no_ids);
  // An array is no id even when it holds the right number, and the blank user ID above counts as
  // missing too. A plain number is accepted, as the 42 further down shows.
  ids("U", Json::array({42}));
  EXPECT_EQ(error("content_test"), no_ids);
  // Every failure so far was found in the settings, before a request was sent.
  EXPECT_EQ(mc.seen().size(), 0u);
  // A token put in the keyring by someone else is found while none is cached.
  ids("U", 42);
  mc.set_brands(Json::array({{{"id", 42}}}));
  content::TOKEN.lock()->reset();
  EXPECT_EQ(ok("content_test").value("label", Json()), Json(nullptr));
}

TEST_F(TokenCommands, TheTestFindsTheBrand) {
  ASSERT_EQ(ok("content_set_token", {{"token", "tok-123"}}), Json(nullptr));
  ids("U", "42");
  // In this object form a network counts when its value is true or an object, and not when it is
  // false or null. The names come out in alphabetical order, facebook first, although the text has
  // instagram first.
  const Json me = Json::parse(
      R"({"id":42,"label":"Me","networksData":{"instagram":true,"tiktok":false,"youtube":null,"facebook":{}}})");
  // The wanted brand stands last, behind another id and an entry with none, so the search has to
  // pass over both.
  mc.set_brands(Json::array({{{"id", 7}, {"label", "Other"}}, {{"label", "no id"}}, me}));
  EXPECT_EQ(ok("content_test").dump(), R"({"label":"Me","networks":["facebook","instagram"],"timezone":null})");
  auto seen = mc.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v2/settings/brands?userId=U&blogId=42");
  EXPECT_EQ(seen[0].header("X-Mc-Auth"), "tok-123");

  // An id as text, a list of networks with only texts kept, the title in place of a label.
  mc.set_brands(Json::parse(R"([{"id":"42","title":"T","timezone":"Europe/Rome","networksData":[
      {"network":"tiktok"},{"provider":"youtube"},{"network":5,"provider":"x"},{"provider":null},"instagram",
      {"network":"facebook","provider":"meta"}]}])"));
  // In the list form an entry gives its network, or its provider when there is no network member.
  // The 5 is not a text and yields nothing, without falling back to the provider beside it; with
  // both given, facebook wins over meta. The bare text instagram is not an object and is dropped.
  // The order of the list is kept.
  EXPECT_EQ(ok("content_test").dump(), R"({"label":"T","networks":["tiktok","youtube","facebook"],"timezone":"Europe/Rome"})");
  // A stored number matches as well.
  ids("U", 42);
  EXPECT_EQ(ok("content_test")["label"], "T");

  // Look-alike ids are other brands.
  ids("U", "42");
  // An id matches as an integer or as text. A float of the same value, an array and a boolean do
  // not, but all three entries still count in the number reported.
  mc.set_brands(Json::parse(R"([{"id":42.0},{"id":[42]},{"id":true}])"));
  EXPECT_EQ(error("content_test"), "The token works, but brand 42 isn't in this account (3 brands found).");
  // An answer that holds no list counts as 0 brands and gets no error of its own.
  mc.set_brands(Json::object());
  EXPECT_EQ(error("content_test"), "The token works, but brand 42 isn't in this account (0 brands found).");
  const std::size_t depth = 100000;
  mc.script(kBrands, answer(200, std::string(depth, '[') + std::string(depth, ']')));
  EXPECT_EQ(error("content_test"), "The token works, but brand 42 isn't in this account (0 brands found).");
  // Lists read as parse_json reads them: a name given twice counts with its last value, and text
  // the fast reader refuses (an integer past 64 bits, a byte order mark) still finds the brand.
  const auto repeat = [](const std::string& part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
  };
  // Each pair is an answer and the label the command must report; an empty label means that it
  // must fail. With id 42 and then 7 in one object the last one counts, so brand 42 is not found.
  // 4.2e1 equals 42 but is a float. The rows with junk or deep nesting after the brand show that
  // finding it early is not enough: the whole text has to be readable.
  const std::pair<std::string, const char*> lists[] = {
      {R"({"data":[{"id":42,"label":"first"}],"data":[{"id":42,"label":"last"}]})", "last"},
      {R"([{"id":7,"label":"twice","id":42}])", "twice"},
      {R"([{"id":42,"label":"once","id":7}])", ""},
      {R"([{"id":123456789012345678901234567890},{"id":42,"label":"big"}])", "big"},
      {std::string("\xEF\xBB\xBF") + R"([{"id":42,"label":"bom"}])", "bom"},
      {R"([{"id":"4\u0032","label":"escaped"}])", "escaped"},
      // The quick read skips all but the ids: names, the brand's own text and what follows it.
      {R"([{"i":42},{"idx":42},{"\u0069d":42,"label":"escaped name"}])", "escaped name"},
      {R"({"meta":{"next":"]"},"data":[ {"id":7,"label":"}"} , {"label":"a}b\"","n":{"x":["]"]},"id":42} ]})", "a}b\""},
      {"[{\"id\":42,\"label\":\"spaced\"}\n\t ,{\"id\":7}\n]", "spaced"},
      {R"([{"id":-42},{"id":4.2e1},{"id":"42 "}])", ""},
      {R"([{"id":42,"label":"then junk"}] x)", ""},
      {R"({"data":[{"id":42,"label":"first"}],"data":{"id":42}})", ""},
      {R"([{"id":42,"label":"deep after"},{"n":)" + std::string(300, '[') + std::string(300, ']') + "}]", ""},
      {R"({"meta":)" + repeat(R"({"a":)", 300) + "1" + std::string(300, '}') + R"(,"data":[{"id":42}]})", ""},
  };
  for (const auto& [list, label] : lists) {
    mc.script(kBrands, answer(200, list));
    // Uses call and not ok, because some rows are meant to fail.
    auto r = call("content_test");
    if (*label) {
      EXPECT_TRUE(r && (*r)["label"] == label) << list << ": " << (r ? r->dump() : r.error());
    } else {
      EXPECT_FALSE(r) << list;
    }
  }
  mc.script(kBrands, answer(403, R"({"message":"nope"})"));
  EXPECT_EQ(error("content_test"), "Metricool 403 Forbidden: nope" + kHint);
}

TEST_F(TokenCommands, ASlowServiceHoldsUpNoOtherCommand) {
  ASSERT_EQ(ok("content_set_token", {{"token", "tok-123"}}), Json(nullptr));
  ids("U", "42");
  // The delay of five seconds has to stay above the three-second limit below, or a command that
  // waited for this request could still pass.
  mc.script(kBrands, answer(200, R"({"data":[{"id":42,"label":"Me"}]})", {}, std::chrono::seconds(5)));
  auto slow = app.send("content_test");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(call("content_state"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // The slow request must still be pending here; had it finished, the quick answer above would
  // prove nothing.
  EXPECT_NE(slow.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_EQ(slow.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto answer = slow.get();
  ASSERT_TRUE(answer);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The real program: the token reaches the keyring and the service and nothing else.
TEST(McProgram, TheTokenStaysOutOfFilesAndOutput) {
  auto& keyring = keldrin::testing::PrivateKeyring::get();
  ASSERT_TRUE(keyring.ok());
  const std::string item = "Varnel OS - Metricool token (test)";
  (void)keychain::remove(item, "api-token");
  // A distinctive text, since the test ends by searching the files and the error output for it.
  const std::string token = "tok-secret-5e1d";
  Metricool mc;
  mc.token = token;
  mc.set_brands(Json::parse(R"([{"id":42,"label":"Me","networksData":{"tiktok":true}}])"));
  TempDir home;
  const auto db = home.path() / "data" / "com.varnel.keldrin" / "library.db";
  const std::map<std::string, std::string> env = {{"KELDRIN_TEST_COMMANDS", "1"},
                                                  {"DBUS_SESSION_BUS_ADDRESS", keyring.address()}};
  {
    // This first run is there to create the store and its settings table, so that the address can
    // be written into it before the second run.
    keldrin::testing::WebProcess first(home, env);
    ASSERT_FALSE(first.line().empty()) << first.stderr_text();
  }
  // Settings are kept as JSON text, hence the double quotes around the address inside the SQL
  // quotes.
  auto set = process::run(
      {"sqlite3", db.string(), "INSERT OR REPLACE INTO settings VALUES('mc_api_base', '\"" + mc.url() + "\"')"});
  ASSERT_TRUE(set && set->exit_code == 0) << (set ? set->err : set.error());

  keldrin::testing::WebProcess web(home, env);
  ASSERT_FALSE(web.line().empty()) << web.stderr_text();
  ASSERT_EQ(web.ipc("content_set_settings", {{"patch", {{"user_id", "U"}, {"blog_id", "42"}}}}).first, 200);
  ASSERT_EQ(web.ipc("content_set_token", {{"token", "  " + token + "\n"}}), std::make_pair(200, Json(nullptr)));
  auto r = process::run({"env", "DBUS_SESSION_BUS_ADDRESS=" + keyring.address(), "secret-tool", "lookup", "service",
                         item, "account", "api-token"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, token);

  EXPECT_EQ(web.ipc("content_test"),
            std::make_pair(200, Json::parse(R"({"label":"Me","networks":["tiktok"],"timezone":null})")));
  // A refusal and a redirect are tried as well as a success, because each builds an error message
  // that could carry the token into the output.
  mc.script(kBrands, answer(401, R"({"message":"bad token"})"));
  EXPECT_EQ(web.ipc("content_test").first, 400);
  mc.script(kBrands, answer(302, "", {{"Location", mc.elsewhere("/x")}}));
  EXPECT_EQ(web.ipc("content_test").first, 400);
  EXPECT_EQ(mc.seen_elsewhere().size(), 0u);
  // One request for each of the three content_test calls; saving the settings and the token sent
  // none.
  ASSERT_EQ(mc.seen().size(), 3u);
  for (auto& s : mc.seen()) EXPECT_EQ(s.header("X-Mc-Auth"), token);

  // Stopped before the search, so that whatever the program writes on its way out is searched too.
  EXPECT_EQ(web.stop(), 0);
  EXPECT_EQ(web.stderr_text().find(token), std::string::npos);
  std::error_code ec;
  // The forms that take an error code report a failed step through ec instead of throwing out of
  // the test.
  for (auto it = fs::recursive_directory_iterator(home.path(), ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) {
      EXPECT_EQ(slurp(it->path()).find(token), std::string::npos) << it->path();
    }
  }
  (void)keychain::remove(item, "api-token");
}

}  // namespace

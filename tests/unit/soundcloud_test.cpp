// The SoundCloud client through the command table, against a real keyring on a private bus and a
// loopback stand-in of the service; the sign-in's listener on its real port.
#include "fakes/soundcloud.h"

#include <fcntl.h>
#include <sys/file.h>

#include <fstream>
#include <sstream>

#include "als_fixture.h"
#include "command_fixture.h"
#include "core/fileio.h"
#include "core/process.h"
#include "keyring.h"
#include "platform/keychain.h"
#include "raw_socket.h"
#include "shell/setup.h"
#include "soundcloud/soundcloud.h"

using namespace keldrin;
using namespace std::chrono_literals;

namespace {

// The keyring service names the client uses while setup::TEST_BUILD is on. The text must match the
// client's own names exactly, since the tests read and plant items under them behind the client's
// back.
constexpr const char* kSecretItem = "Varnel OS - SoundCloud app secret (test)";
constexpr const char* kTokenItem = "Varnel OS - SoundCloud token (test)";

// Polls every 10 ms. The condition is tried before the deadline is looked at, so one that already
// holds returns true whatever the limit.
template <class F>
bool wait_until(F cond, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A file that cannot be opened reads as an empty string, not as an error. The sign-in tests rely
// on this to see that no address has been opened yet.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs each test with the client's test item names and with both keyring items absent at the
// start. The helpers look past the commands, straight into the keyring and the settings table, so
// a test can check what a command stored as well as what it answered.
class SoundCloudTest : public keldrin::testing::CommandTest {
 protected:
  void SetUp() override {
    // Comes before any keychain call. If the private keyring fails, the assertion leaves SetUp
    // here, before the removals below could reach another keyring.
    ASSERT_TRUE(keldrin::testing::PrivateKeyring::get().ok());
    keldrin::testing::CommandTest::SetUp();
    setup::TEST_BUILD = true;
    // Clears what an earlier test may have stored. It follows the TEST_BUILD switch, and removing
    // an absent item has to succeed for a first run to pass.
    for (auto svc : {kSecretItem, kTokenItem}) ASSERT_TRUE(keychain::remove(svc, "api-token"));
  }
  void TearDown() override {
    // The flag is global, so it is put back for tests in the same process that do not use this
    // fixture.
    setup::TEST_BUILD = false;
    keldrin::testing::CommandTest::TearDown();
  }

  // Gives nullopt both for an absent item and for a keyring failure, but a failure also fails the
  // test. The error text is evaluated in the failing case alone.
  std::optional<std::string> item(const char* service) {
    auto r = keychain::read(service, "api-token");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }
  std::optional<Json> token_record() {
    auto text = item(kTokenItem);
    if (!text) return std::nullopt;
    return parse_json(*text);
  }
  // A failed query and a missing row both give nullopt here. The connection stays locked until the
  // function returns.
  std::optional<std::string> row(const std::string& key) {
    auto c = lib->conn.lock();
    auto r = c->query_text("SELECT value FROM settings WHERE key=?1", key);
    return r ? *r : std::nullopt;
  }
  // Takes JSON text, not a plain value: a string setting needs its quotes, which is why callers
  // pass Json(...).dump(). An existing row is overwritten, so a test may set a key repeatedly. A
  // failed assertion leaves this helper, not the calling test.
  void put(const std::string& key, const std::string& json_text) {
    auto c = lib->conn.lock();
    ASSERT_TRUE(c->execute(
        "INSERT INTO settings(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value", key,
        json_text));
  }
  void point_at(fakes::SoundCloud& sc) {
    for (auto key : {"sc_api_base", "sc_oauth_host", "sc_web_host"}) put(key, Json(sc.url()).dump());
  }
  // The app and a token record, as a finished sign-in leaves them.
  void signed_in(fakes::SoundCloud& sc, std::int64_t expires_at, Json refresh = "ref-known") {
    point_at(sc);
    ok("sc_set_app", {{"clientId", sc.client_id}, {"clientSecret", sc.client_secret}});
    sc.know_access("acc-known");
    if (refresh.is_string()) sc.know_refresh(refresh.get<std::string>());
    // The expiry is in milliseconds since the epoch, on the scale of now_ms(). The user "u"
    // differs from the service's "nightshift", so a test can tell a kept user from a fetched one.
    Json rec = {{"access_token", "acc-known"},
                {"expires_at", expires_at},
                {"refresh_token", refresh},
                {"user", {{"permalink_url", "p"}, {"username", "u"}}}};
    // Written straight to the keyring without a sign-in. It replaces an earlier record, so one
    // test can call signed_in several times with different expiries.
    ASSERT_TRUE(keychain::write(kTokenItem, "api-token", rec.dump()));
  }
};

TEST_F(SoundCloudTest, AppCredentialsStateAndDisconnect) {
  Json empty = {{"clientId", ""}, {"connected", false}, {"hasSecret", false},
                {"redirectUri", "http://localhost:47815/soundcloud"}, {"user", nullptr}};
  EXPECT_EQ(ok("sc_state"), empty);
  EXPECT_EQ(std::string(soundcloud::kRedirectUri).size(), 33u);

  // A blank secret stores none; the id is trimmed; the secret never reaches settings.
  ok("sc_set_app", {{"clientId", "  id-1 "}, {"clientSecret", "   "}});
  EXPECT_EQ(ok("sc_state")["hasSecret"], false);
  EXPECT_EQ(item(kSecretItem), std::nullopt);
  ok("sc_set_app", {{"clientId", "id-1"}, {"clientSecret", "  s3cret \t"}});
  EXPECT_EQ(item(kSecretItem), "s3cret");
  // A null or blank secret means "keep the stored one", and so does a missing key in the call
  // after the loop. The id still changes each time.
  for (Json keep : {Json(nullptr), Json("  ")}) {
    ok("sc_set_app", {{"clientId", "id-2"}, {"clientSecret", keep}});
    EXPECT_EQ(item(kSecretItem), "s3cret");
  }
  ok("sc_set_app", {{"clientId", "id-2"}});
  // Compared as text, so this also shows that the row holds the id and no other key.
  EXPECT_EQ(row("sc_app"), R"({"client_id":"id-2"})");
  EXPECT_EQ(ok("sc_state")["hasSecret"], true);

  // A blank id leaves the app incomplete: the sign-in stops before any browser is asked.
  ok("sc_set_app", {{"clientId", " \n "}, {"clientSecret", nullptr}});
  // The id is trimmed to nothing and stored that way. The secret is still in the keyring, so the
  // missing id alone is what stops the sign-in.
  EXPECT_EQ(row("sc_app"), R"({"client_id":""})");
  EXPECT_EQ(error("sc_connect"), "Add your SoundCloud app's Client ID and Client Secret in Settings first.");

  ok("sc_set_app", {{"clientId", "id-3"}, {"clientSecret", nullptr}});
  // This record has neither an expiry nor a refresh token and still counts as connected: the state
  // reports what is stored and does not check whether the token would work.
  ASSERT_TRUE(keychain::write(kTokenItem, "api-token", R"({"access_token":"a","user":{"username":"x"}})"));
  Json state = ok("sc_state");
  EXPECT_EQ(state["connected"], true);
  EXPECT_EQ(state["user"], (Json{{"username", "x"}}));
  EXPECT_EQ(ok("connections_state")["soundcloud"], true);

  ok("sc_disconnect");
  // Disconnecting drops the token record alone. The client id and the secret stay, so the user can
  // sign in again without entering them.
  EXPECT_EQ(ok("sc_state"), (Json{{"clientId", "id-3"}, {"connected", false}, {"hasSecret", true},
                                  {"redirectUri", "http://localhost:47815/soundcloud"}, {"user", nullptr}}));
  EXPECT_EQ(item(kTokenItem), std::nullopt);
  EXPECT_EQ(call("sc_disconnect"), Json(nullptr)) << "a second disconnect is no failure";
}

// An older install kept the secret and the token record in settings; the first read moves both.
TEST_F(SoundCloudTest, LegacyValuesMoveIntoTheKeyringOnFirstUse) {
  const std::string record = R"({"access_token":"old-a","expires_at":5,"refresh_token":"old-r","user":null})";
  // Either command may be the first to read the old values, so each gets its own pass. The keyring
  // is emptied again because the second pass would otherwise find what the first one moved.
  for (const char* first : {"sc_state", "connections_state"}) {
    SCOPED_TRACE(first);
    for (auto svc : {kSecretItem, kTokenItem}) ASSERT_TRUE(keychain::remove(svc, "api-token"));
    put("sc_app", R"({"client_id":"cid","client_secret":"legacy-secret"})");
    // The expiry of 5 ms after the epoch is long past. The move keeps the record as it is, and the
    // state still says connected.
    put("sc_auth", record);

    Json answer = ok(first);
    if (std::string(first) == "sc_state") {
      EXPECT_EQ(answer, (Json{{"clientId", "cid"}, {"connected", true}, {"hasSecret", true},
                              {"redirectUri", "http://localhost:47815/soundcloud"}, {"user", nullptr}}));
      EXPECT_EQ(item(kSecretItem), "legacy-secret");
      EXPECT_EQ(row("sc_app"), R"({"client_id":"cid"})");
    } else {
      EXPECT_EQ(answer["soundcloud"], true);
    }
    // Both sides are parsed, so spacing and key order do not matter here.
    EXPECT_EQ(token_record(), parse_json(record));
    EXPECT_EQ(row("sc_auth"), std::nullopt);
    // Read again from the keyring alone.
    EXPECT_EQ(ok("sc_state")["connected"], true);
  }
}

TEST_F(SoundCloudTest, AutoSwitchPerSong) {
  sql("INSERT INTO songs(id, name, folder, group_key, created_at) VALUES (1, 'a', '/f', 'a', 0)");
  ok("sc_set_auto", {{"songId", 1}, {"on", true}});
  // The -1 stands for a missing row or a null column, which keeps those cases apart from a stored
  // 0 or 1.
  auto on = [&] { return lib->conn.lock()->query_int("SELECT sc_auto FROM songs WHERE id=1")->value_or(-1); };
  EXPECT_EQ(on(), 1);
  ok("sc_set_auto", {{"songId", 1}, {"on", false}});
  EXPECT_EQ(on(), 0);
  // An unknown song is no error: the command answers null as it does for a known one.
  EXPECT_EQ(call("sc_set_auto", {{"songId", 99}, {"on", true}}), Json(nullptr));
}

TEST(SoundCloudPkce, VerifierStateAndChallenge) {
  // The worked example of the PKCE standard.
  EXPECT_EQ(soundcloud::challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Unpadded base64url carries 6 bits a character, rounded up: 48 bytes are 384 bits and 64
  // characters, 16 bytes are 128 bits and 22, and 300 bytes are 2400 bits and 400.
  for (auto [bytes, chars] : {std::pair{48u, 64u}, {16u, 22u}, {300u, 400u}}) {
    auto a = soundcloud::random_token(bytes);
    auto b = soundcloud::random_token(bytes);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), chars);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << *a;
    // The challenge encodes a SHA-256 digest of 32 bytes, so it has 43 characters for a verifier
    // of whatever length.
    EXPECT_EQ(soundcloud::challenge(*a).size(), 43u);
  }
}

TEST(SoundCloudLog, TrackSummaryAndCharacterCuts) {
  // The summary has a fixed set of keys: "extra" is dropped, and a key the track lacks appears as
  // null.
  Json track = {{"urn", "soundcloud:tracks:1"}, {"title", "T"}, {"extra", 1}, {"duration", 1000}};
  Json b = soundcloud::brief(track);
  EXPECT_EQ(b, (Json{{"access", nullptr}, {"duration", 1000}, {"permalink_url", nullptr}, {"sharing", nullptr},
                     {"state", nullptr}, {"title", "T"}, {"track_count", nullptr}, {"tracks", nullptr},
                     {"urn", "soundcloud:tracks:1"}}));
  Json playlist = {{"tracks", {{{"urn", "u1"}}, {{"title", "no urn"}}, {{"urn", "u3"}}}}};
  // Tracks shrink to their urns. An entry without one leaves a null in its place, so the positions
  // and the count still match the playlist.
  EXPECT_EQ(soundcloud::brief(playlist)["tracks"], (Json{"u1", nullptr, "u3"}));

  EXPECT_EQ(soundcloud::cut_chars("ab", 300), "ab");
  // The limit counts characters, not bytes. The five kept here take 2+2+2+3+4 = 13 bytes, and a
  // cut after 5 bytes would split the "ü".
  EXPECT_EQ(soundcloud::cut_chars("äöü€𝄞x", 5), "äöü€𝄞");
  EXPECT_EQ(soundcloud::cut_chars("äöü", 0), "");
}

TEST_F(SoundCloudTest, ApiRequestsRefreshEarlyAndLogJsonLines) {
  fakes::SoundCloud sc;
  sc.server().Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  std::string long_body;
  // Each "é" takes two bytes in UTF-8, so the body has 1000 characters in 2000 bytes and shows
  // whether the error text is cut by characters.
  for (int i = 0; i < 1000; ++i) long_body += "é";
  sc.server().Get("/refused", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content(long_body, "text/plain");
  });

  // Expects a failure and gives its text. An unexpected success fails the test here and gives an
  // empty string, so the caller's comparison fails as well.
  auto api_error = [&](const char* path) {
    auto r = soundcloud::api_json(app, "GET", path);
    EXPECT_FALSE(r) << path << " answered " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  };

  // Nothing stored: no request goes out.
  point_at(sc);
  EXPECT_EQ(api_error("/me"), "Connect SoundCloud in Settings first.");
  EXPECT_TRUE(sc.seen().empty());

  // Valid for an hour: used as it is.
  signed_in(sc, now_ms() + 3600000);
  auto me = soundcloud::api_json(app, "GET", "/me");
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ((*me)["username"], "nightshift");
  EXPECT_EQ(sc.count("POST", "/oauth/token"), 0);
  EXPECT_EQ(sc.seen().back().authorization, "OAuth acc-known");

  // A 204 has no body to parse, and it must come back as null and not as a parse error.
  EXPECT_EQ(soundcloud::api_json(app, "GET", "/empty"), Json(nullptr));
  auto refused = api_error("/refused");
  EXPECT_EQ(refused, "SoundCloud said 401 Unauthorized: " + soundcloud::cut_chars(long_body, 300));
  // The line above builds its expectation with cut_chars itself, so the length is also pinned by
  // number: 300 characters of two bytes are 600.
  EXPECT_EQ(refused.size(), std::string("SoundCloud said 401 Unauthorized: ").size() + 600);

  // Expiring within the two minutes: refreshed first. An answer without a new refresh token keeps
  // the stored one, and the user stays.
  sc.rotate_refresh = false;
  // One minute left is inside the two-minute margin, so the token is replaced although it has not
  // expired yet.
  signed_in(sc, now_ms() + 60000);
  me = soundcloud::api_json(app, "GET", "/me");
  ASSERT_TRUE(me) << me.error();
  auto seen = sc.seen();
  // Guards the index below: size() is unsigned, and subtracting 2 from a smaller value would wrap
  // round to a huge one.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2].path, "/oauth/token");
  EXPECT_EQ(seen[seen.size() - 2].params["grant_type"], "refresh_token");
  EXPECT_EQ(seen[seen.size() - 2].params["refresh_token"], "ref-known");
  // The request itself already carries the new token, not the one that was about to expire.
  EXPECT_EQ(seen.back().authorization, "OAuth " + sc.issued().back());
  auto rec = token_record();
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["access_token"], sc.issued().back());
  EXPECT_EQ((*rec)["refresh_token"], "ref-known");
  EXPECT_EQ((*rec)["user"], (Json{{"permalink_url", "p"}, {"username", "u"}}));
  // The new expiry lies an hour ahead in milliseconds. The minute of tolerance on either side
  // covers the time that passed since the refresh.
  EXPECT_NEAR(static_cast<double>((*rec)["expires_at"].get<std::int64_t>()), now_ms() + 3600000.0, 60000.0);

  // A refresh that cannot happen or is refused asks for a new sign-in.
  signed_in(sc, now_ms() + 60000, nullptr);
  EXPECT_EQ(api_error("/me"), "Connect SoundCloud again in Settings.");
  ASSERT_TRUE(keychain::write(kTokenItem, "api-token", R"({"access_token":"a","expires_at":0,"refresh_token":"nope"})"));
  EXPECT_EQ(api_error("/me"),
            "SoundCloud sign-in failed (400 Bad Request): unknown refresh token. Connect SoundCloud again in Settings.");

  // The exchange log: one JSON object per line, keys in order, appended.
  soundcloud::log(app, "check_track", soundcloud::brief(*me));
  soundcloud::log(app, "track_get_retry", "SoundCloud said 500 Internal Server Error: x");
  std::istringstream lines(slurp(app.data_dir() / "soundcloud.log"));
  std::vector<Json> got;
  for (std::string line; std::getline(lines, line);) {
    auto j = parse_json(line);
    ASSERT_TRUE(j) << line;
    // The raw text is checked because a lookup by name after parsing would not show that "at"
    // comes first.
    EXPECT_EQ(line.substr(0, 7), R"({"at":")");
    got.push_back(*j);
  }
  // Two lines for two calls: the second call did not overwrite the first, and the requests and
  // failures earlier in this test wrote nothing to the log.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["what"], "check_track");
  EXPECT_EQ(got[1]["data"], "SoundCloud said 500 Internal Server Error: x");
  EXPECT_EQ(got[1]["at"].get<std::string>().size(), 24u);
}

TEST_F(SoundCloudTest, AnswersAreCappedAfterDecodingAndTokenFormsFollowNoRedirect) {
  fakes::SoundCloud sc;
  // 9 << 20 is 9437184 bytes, over the cap of 8388608 (8 << 20). With "{}" at the end the body is
  // still valid JSON, so the size is the sole reason to refuse it.
  const std::string huge(9 << 20, ' ');
  sc.server().Get("/huge", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(huge + "{}", "application/json");
  });
  // A small compressed answer that decodes to far more than any page.
  const std::string bomb = gzip(std::string(64 << 20, ' '));
  // The 64 MiB of spaces compress to a small transfer. A cap on the bytes received would let this
  // answer through, so the client has to count while it decodes.
  sc.server().Get("/bomb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(bomb, "application/json");
    res.set_header("Content-Encoding", "gzip");
  });
  signed_in(sc, now_ms() + 3600000);
  for (const char* path : {"/huge", "/bomb"}) {
    auto r = soundcloud::api_json(app, "GET", path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), "the answer of " + sc.url(path) + " is larger than 8388608 bytes");
  }

  // A token request sent elsewhere by a redirect would carry the app's secret and the refresh
  // token there.
  fakes::LoopbackServer oauth, elsewhere;
  int stolen = 0;
  elsewhere.server.Post("/oauth/token", [&](const httplib::Request&, httplib::Response& res) {
    ++stolen;
    res.set_content(R"({"access_token":"x","refresh_token":"y","expires_in":3600})", "application/json");
  });
  // A 307 asks the client to repeat the same method and body at the new address, so a client that
  // followed it would post the whole form to the other server.
  oauth.server.Post("/oauth/token", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", elsewhere.url("/oauth/token"));
  });
  signed_in(sc, now_ms() + 60000);
  put("sc_oauth_host", Json(oauth.url()).dump());
  auto r = soundcloud::api_json(app, "GET", "/me");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("SoundCloud sign-in failed (307 Temporary Redirect)")) << r.error();
  EXPECT_EQ(stolen, 0);
}

TEST(SoundCloudLogFile, AnUnwritableFolderLeavesNoTrace) {
  TempDir tmp;
  // A data folder that is a file: nothing can be created under it.
  auto not_dir = tmp / "file";
  std::ofstream(not_dir) << "x";
  struct FileApp : keldrin::testing::TestApp {
    using TestApp::TestApp;
    // Overrides the data folder of the test app. It is empty until assigned, so it has to be set
    // before the log call.
    std::filesystem::path where;
    const std::filesystem::path& data_dir() const override { return where; }
  } file_app{shell::commands()};
  file_app.where = not_dir;
  soundcloud::log(file_app, "my_tracks", {{"count", 1}});
  // The log call returns normally although it cannot write, and the file standing in for the
  // folder keeps its content.
  EXPECT_EQ(slurp(not_dir), "x");
}

// The sign-in owns port 47815; test processes that sign in take turns through a lock file.
class PortTurn {
 public:
  PortTurn() {
    // Close-on-exec keeps the descriptor out of programs the test starts; a child that inherited
    // it could hold the lock after the test is done.
    fd_ = ::open("/tmp/keldrin-soundcloud-47815.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Blocks until the process holding the lock lets go. The kernel drops the lock when the file
    // is closed, also after a crash, so a dead test does not block the others. If the file could
    // not be opened, the test goes on without a turn.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~PortTurn() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// Tries the port by taking it for a moment. SO_REUSEADDR lets the bind pass over finished
// connections that still linger, while a live listener on the address still makes it fail.
bool port_free() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(47815);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// Connects and hangs up without sending a byte. Polling with this gives the listener silent
// connections, which it has to survive.
bool accepts(const char* ip) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(47815);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The local addresses on which something listens on port 47815, from the kernel's table.
std::vector<std::string> listening_on_47815() {
  std::vector<std::string> out;
  // Both tables are read, so a listener on an IPv6 address would show up too.
  std::istringstream in(slurp("/proc/net/tcp") + slurp("/proc/net/tcp6"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string sl, local, remote, st;
    f >> sl >> local >> remote >> st;
    // State 0A is a listening socket. Ports are in hex in these tables, and BAC7 is 47815. The
    // heading line fails the test on the state column and drops out.
    if (st == "0A" && local.ends_with(":BAC7")) out.push_back(local);
  }
  return out;
}

class SignIn : public SoundCloudTest {
 protected:
  void SetUp() override {
    SoundCloudTest::SetUp();
    // The old PATH is kept behind the test's folder, because the script still needs to find mv and
    // curl, and TearDown restores it.
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    std::filesystem::create_directories(bin_);
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
    point_at(sc);
    ok("sc_set_app", {{"clientId", sc.client_id}, {"clientSecret", sc.client_secret}});
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    SoundCloudTest::TearDown();
  }
  // The desktop's opener: records the address, and with `follow` loads it as a browser would,
  // following the service's redirect back to the listener.
  void browser(bool follow) {
    // The address goes to a temporary file that is then renamed, so a reader sees either nothing
    // or a complete address. The rename replaces the file, so it holds the latest address alone.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_.string() + ".tmp'\nmv '" +
                         opened_.string() + ".tmp' '" + opened_.string() + "'\n";
    // The -L option makes curl follow the service's redirect to the listener, and --noproxy keeps
    // a proxy set in the environment out of the way. The last page is saved for the test to read.
    if (follow)
      script += "exec curl -s --noproxy '*' -L --max-time 60 -o '" + (tmp / "page").string() + "' \"$1\"\n";
    auto path = bin_ / "xdg-open";
    std::ofstream(path) << script;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::string opened() { return slurp(opened_); }
  // Starts the sign-in and waits until its listener is up.
  std::future<shell::Answer> start() {
    auto f = app.send("sc_connect");
    // Also stops waiting once the command has answered, so a sign-in that fails at once does not
    // cost the full 20 seconds.
    EXPECT_TRUE(wait_until([&] { return accepts("127.0.0.1") || f.wait_for(0s) == std::future_status::ready; }));
    return f;
  }
  // Limits the wait to 30 seconds so that a stuck sign-in fails the test and does not hang it. The
  // future can be read once, so call this once for each start.
  static Result<Json> answer(std::future<shell::Answer>& f) {
    if (f.wait_for(30s) != std::future_status::ready) return fail("no answer within 30 s");
    auto a = f.get();
    if (!a) return fail(a.error());
    return Json::parse(dump(*a));
  }

  // Declared before the other members, so the port lock is taken while the fixture is built,
  // before SetUp, and released after they are gone.
  PortTurn turn;
  fakes::SoundCloud sc;
  std::filesystem::path bin_ = tmp / "bin";
  std::filesystem::path opened_ = tmp / "opened";

 private:
  std::string old_path_;
};

TEST_F(SignIn, EndToEndTheTokensLandInTheKeyringOnly) {
  // The lock orders test processes alone. Another program on the port would make the sign-in fail,
  // and this check names that cause first.
  ASSERT_TRUE(port_free());
  browser(true);
  auto user = call("sc_connect");
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(*user, (Json{{"permalink_url", sc.url("/nightshift")}, {"username", "nightshift"}}));

  // What the browser was sent to and what it showed.
  auto address = opened();
  EXPECT_TRUE(address.starts_with(sc.url("/authorize?client_id=cid-1&redirect_uri=http%3A%2F%2Flocalhost%3A47815"
                                         "%2Fsoundcloud&response_type=code&code_challenge=")))
      << address;
  EXPECT_NE(address.find("&code_challenge_method=S256&state="), std::string::npos);
  EXPECT_NE(slurp(tmp / "page").find("<p>Connected to Varnel OS. You can close this tab.</p>"), std::string::npos);
  // The stand-in granted the code only for the verifier behind the challenge and the same address.
  auto grant = sc.seen();
  auto it = std::find_if(grant.begin(), grant.end(), [](auto& s) { return s.path == "/oauth/token"; });
  ASSERT_NE(it, grant.end());
  EXPECT_EQ(it->params["grant_type"], "authorization_code");
  EXPECT_EQ(it->params["redirect_uri"], "http://localhost:47815/soundcloud");
  // 64 characters is the length random_token gives for 48 bytes.
  EXPECT_EQ(it->params["code_verifier"].size(), 64u);

  // The record in the keyring, as the desktop's own keyring tool reads it.
  auto looked_up = process::run({"secret-tool", "lookup", "service", kTokenItem, "account", "api-token"});
  ASSERT_TRUE(looked_up);
  EXPECT_EQ(looked_up->exit_code, 0) << looked_up->err;
  auto rec = parse_json(looked_up->out);
  ASSERT_TRUE(rec) << looked_up->out;
  // A single token was issued, so fetching the user after the exchange did not trigger a refresh.
  ASSERT_EQ(sc.issued().size(), 1u);
  const std::string access = sc.issued()[0];
  EXPECT_EQ((*rec)["access_token"], access);
  const std::string refresh = (*rec)["refresh_token"].get<std::string>();
  EXPECT_TRUE(refresh.starts_with("ref-"));
  EXPECT_EQ((*rec)["user"], *user);
  EXPECT_EQ(ok("sc_state")["connected"], true);
  EXPECT_EQ(ok("connections_state")["soundcloud"], true);

  // Settings hold the client id, and no secret is in any file of the database.
  EXPECT_EQ(row("sc_app"), R"({"client_id":"cid-1"})");
  EXPECT_EQ(row("sc_auth"), std::nullopt);
  (void)lib->conn.lock()->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // The prefix also matches the write-ahead files beside the database. The checkpoint above first
  // moves pending pages into the main file, where the search can find them.
  for (auto& e : std::filesystem::directory_iterator(app.data_dir())) {
    if (!e.path().filename().string().starts_with("library.db")) continue;
    for (const std::string& secret : {access, refresh, sc.client_secret}) {
      auto grep = process::run({"grep", "-c", secret, e.path().string()});
      ASSERT_TRUE(grep);
      // The output is compared and not the exit code, since grep exits with 1 when it counts no
      // matching line.
      EXPECT_EQ(grep->out, "0\n") << e.path() << " holds " << secret;
    }
  }
  EXPECT_TRUE(port_free()) << "the port binds again after the sign-in";
}

TEST_F(SignIn, TheListenerServesOnlyLoopbackAndWaitsForTheRealRedirect) {
  browser(false);
  auto f = start();
  ASSERT_TRUE(wait_until([&] { return !opened().empty(); }));

  // Bound to 127.0.0.1 alone: not to any other address, not even elsewhere on the loopback net.
  EXPECT_EQ(listening_on_47815(), std::vector<std::string>{"0100007F:BAC7"});
  EXPECT_FALSE(accepts("127.0.0.2"));

  // A second sign-in finds the port taken.
  auto second = call("sc_connect");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Couldn't listen on port 47815: Address already in use");

  // A connection that says nothing, one that stops mid-line, and a request for another path.
  keldrin::testing::Socket idle(47815);
  keldrin::testing::Socket half(47815);
  // No line end follows, so the listener cannot tell the path yet. It has to go on serving others
  // while this request stays unfinished.
  half.send("GET /soundcl");
  keldrin::testing::Socket icon(47815);
  icon.send("GET /favicon.ico HTTP/1.1\r\nHost: localhost:47815\r\n\r\n");
  // Returns when the listener closes the connection, so a response left open would show here as
  // well.
  std::string not_found = icon.read_to_close();
  EXPECT_EQ(not_found, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(not_found.size(), 45u);
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "the wait goes on";

  // The redirect arrives while both are still open; a wrong state ends the sign-in before any
  // token request, though the browser, having a code, hears of success.
  keldrin::testing::Socket browser_conn(47815);
  browser_conn.send("GET /soundcloud?code=c-1&state=forged HTTP/1.1\r\nHost: localhost:47815\r\n\r\n");
  std::string page = browser_conn.read_to_close();
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "));
  EXPECT_NE(page.find("<p>Connected to Varnel OS. You can close this tab.</p>"), std::string::npos);
  auto got = answer(f);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Sign-in check failed (state mismatch). Try again.");
  // The state is compared before the code is used, so a forged redirect costs no request and
  // leaves no record.
  EXPECT_EQ(sc.count("POST", "/oauth/token"), 0);
  EXPECT_EQ(token_record(), std::nullopt);
  // The connections idle and half are still open here, so this also shows that clients left
  // hanging do not keep the port taken.
  EXPECT_TRUE(wait_until([] { return port_free(); }, 5s)) << "the port binds again";
}

TEST_F(SignIn, RedirectsWithoutACodeOrWithTheWrongState) {
  struct Case {
    const char* target;
    bool success_page;
    const char* error;
  };
  // The page depends on the code alone, the error on the state too. A description wins over the
  // bare error and is form-decoded: "+" becomes a space and "%21" becomes "!". An empty state is a
  // mismatch just like a missing one.
  const std::vector<Case> cases = {
      {"/soundcloud?error=access_denied", false, "SoundCloud said: access_denied"},
      {"/soundcloud?error=e&error_description=The+user+said+no%21", false, "SoundCloud said: The user said no!"},
      {"/soundcloud", false, "SoundCloud said: no code"},
      {"/soundcloud?code=c", true, "Sign-in check failed (state mismatch). Try again."},
      {"/soundcloud?code=c&state=", true, "Sign-in check failed (state mismatch). Try again."},
  };
  browser(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The file still holds the previous case's address, so waiting for it to be non-empty would
    // succeed too early from the second case on. A change is what marks the new sign-in.
    const std::string before = opened();
    auto f = start();
    // The browser is asked only once the listener waits for its redirect.
    ASSERT_TRUE(wait_until([&] { return opened() != before; }));  // each address has its own state
    keldrin::testing::Socket s(47815);
    s.send(std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n");
    std::string page = s.read_to_close();
    const char* text = c.success_page ? "Connected to Varnel OS. You can close this tab."
                                      : "SoundCloud didn't connect. Go back to Varnel OS and try again.";
    EXPECT_NE(page.find(text), std::string::npos) << page;
    // Collecting the answer ends this sign-in before the next case starts one on the same port.
    auto got = answer(f);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
  // Counted over all the cases together: none of them got as far as exchanging a code.
  EXPECT_EQ(sc.count("POST", "/oauth/token"), 0);
}

}  // namespace

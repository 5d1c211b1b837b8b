// Service secrets in the keyring and the AI key: through a counting layer of the test's own, and
// against a real gnome-keyring-daemon (in-process and under the real keldrin-web).
#include "content/secrets.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "command_fixture.h"
#include "content/settings.h"
#include "core/process.h"
#include "keyring.h"
#include "library/settings.h"
#include "platform/keychain.h"
#include "web_process.h"

using namespace keldrin;
namespace fs = std::filesystem;

namespace {

// A keyring of the test's own that counts what reaches it.
struct Counting {
  // The functions are handed over as bare addresses with no object behind them, so what they
  // record has to be static. It outlives a test, which is why CountingLayer resets it.
  static inline int reads = 0, writes = 0, removes = 0;
  static inline std::optional<std::string> stored;
  // CountingLayer doesn't clear this one, so a test has to make a call before it compares the
  // name.
  static inline std::string last_service;
  static inline std::optional<std::string> fail_with;  // every call fails with this text

  // One stored value answers for any service and account: a secret written under one name reads
  // back under another. Tests that need separate items go to the real keyring.
  static Result<std::optional<std::string>> read(std::string_view service, std::string_view) {
    ++reads;
    last_service = service;
    // The count and the service name are taken before this check, so a call that fails is still
    // counted.
    if (fail_with) return fail(*fail_with);
    return stored;
  }
  // A failing write leaves the stored value as it was, so a test can tell a refused save from one
  // that went through.
  static Status write(std::string_view service, std::string_view, std::string_view secret) {
    ++writes;
    last_service = service;
    if (fail_with) return fail(*fail_with);
    stored = std::string(secret);
    return {};
  }
  // Removing when nothing is stored succeeds too, and a failing remove keeps the value in place.
  static Status remove(std::string_view service, std::string_view) {
    ++removes;
    last_service = service;
    if (fail_with) return fail(*fail_with);
    stored.reset();
    return {};
  }
};

// Puts the counting layer in place of the desktop keyring for one test, with an empty key cache.
class CountingLayer {
 public:
  // The layer in use is copied here, before the body assigns over it through the reference that
  // keyring_layer() gives.
  CountingLayer() : saved_(content::keyring_layer()) {
    Counting::reads = Counting::writes = Counting::removes = 0;
    Counting::stored.reset();
    Counting::fail_with.reset();
    content::keyring_layer() = {&Counting::read, &Counting::write, &Counting::remove};
    // The key cache belongs to the program, not to the test. A key left by an earlier test would
    // answer ai_key_get() without a read and spoil the counts.
    content::AI_KEY.lock()->reset();
  }
  // Runs on an early return from a failed ASSERT as well, so a test that stops halfway leaves
  // neither this layer, nor its key, nor a raised test flag to the next one.
  ~CountingLayer() {
    content::keyring_layer() = saved_;
    content::AI_KEY.lock()->reset();
    setup::TEST_BUILD = false;
  }

 private:
  content::KeyringLayer saved_;
};

// The sum is zero just when no read, no write and no remove has reached the layer.
int calls() { return Counting::reads + Counting::writes + Counting::removes; }

// A refusal has to come from kc_write_svc itself: the layer would accept these values, since it
// checks nothing.
TEST(KeyringItems, LineBreaksAreRefusedBeforeTheKeyringIsTouched) {
  CountingLayer layer;
  struct Case {
    std::string service, value;
  };
  // Each row has a break in one place and a harmless other half, so it can be refused for one
  // reason alone: line feed or carriage return, in the value or in the name.
  const std::vector<Case> cases = {
      {std::string(content::kAiKeyService), "sk-1\nsk-2"},
      {std::string(content::kAiKeyService), "sk-1\r"},
      {"Varnel OS -\nAnthropic API key", "sk-1"},
      {"Varnel OS - \r", "sk-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + " / " + c.value);
    auto st = content::kc_write_svc(c.service, c.value);
    // Stops here on success, because there is no error text to read then.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "A keyring item can't hold a line break in its name or its value.");
  }
  EXPECT_EQ(calls(), 0);
}

// Covers how the layer's results are turned into what callers see: the wording of errors, the
// trimming of values and the choice of item name.
TEST(KeyringItems, WhatTheLayerAnswersBecomesTheCallersAnswer) {
  CountingLayer layer;
  // Write failures carry the keyring's words, or say that it gave none.
  for (auto [given, want] : std::vector<std::pair<std::string, std::string>>{
           {"the collection is locked", "Couldn't save to the keyring: the collection is locked"},
           {"  \n", "Couldn't save to the keyring: unknown error"},
           {"", "Couldn't save to the keyring: unknown error"}}) {
    // Blank text counts as no text: two spaces and a line feed give "unknown error", just as the
    // empty string does.
    Counting::fail_with = given;
    auto st = content::kc_write_svc(content::kMetricoolService, "tok");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), want);
  }
  // A failing read is no secret, and a failing delete says nothing.
  Counting::fail_with = "No keyring can be reached";
  // Callers get nullopt for a failure and for an absent item alike, so they can't tell the two
  // apart.
  EXPECT_EQ(content::kc_read_svc(content::kMetricoolService), std::nullopt);
  content::kc_delete_svc(content::kMetricoolService);
  // Has to be cleared before the table below, or each of its reads would fail and give nullopt.
  Counting::fail_with.reset();

  // What the item holds, read back: trimmed; blank and non-UTF-8 values are none.
  struct Case {
    std::optional<std::string> stored, want;
  };
  // Trimming reaches beyond ASCII: the no-break space U+00A0 before "sk-y" and the wide space
  // U+3000 after it both go. The bytes FF and FE can't occur in UTF-8, so that value is dropped
  // whole instead of being repaired.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {" \t sk-x \n", "sk-x"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"\u00a0sk-y\u3000", "sk-y"},
      {std::string("sk-\xff\xfe"), std::nullopt},
  };
  for (const auto& c : cases) {
    Counting::stored = c.stored;
    EXPECT_EQ(content::kc_read_svc(content::kCommunityService), c.want) << c.stored.value_or("(none)");
  }

  // The test build's items are its own, the flag read at every call.
  EXPECT_EQ(Counting::last_service, "Varnel OS - community session");
  // A delete is enough to see the name, since the layer records the service on each call. With the
  // flag up, " (test)" is added to the end.
  setup::TEST_BUILD = true;
  content::kc_delete_svc(content::kCommunityService);
  EXPECT_EQ(Counting::last_service, "Varnel OS - community session (test)");
  setup::TEST_BUILD = false;
  (void)content::kc_read_svc(content::kAiKeyService);
  // With the flag down again the plain name is back, so the suffix isn't remembered from the call
  // before.
  EXPECT_EQ(Counting::last_service, "Varnel OS - Anthropic API key");
}

// Follows the read count to see when the cache answers. An absent key isn't cached, so a key that
// turns up in the keyring later is found without a restart.
TEST(AiKey, NoKeyIsReadAgainEachTimeAndAKeyOnce) {
  CountingLayer layer;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(content::ai_key_get(), std::nullopt);
  EXPECT_EQ(Counting::reads, 3);

  Counting::stored = "  sk-read \n";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(content::ai_key_get(), "sk-read");
  // Three earlier reads plus one: the first round finds the key and caches it trimmed, and the
  // other two are answered from the cache.
  EXPECT_EQ(Counting::reads, 4);
  // A key removed behind the program's back stays in use.
  Counting::stored.reset();
  EXPECT_EQ(content::ai_key_get(), "sk-read");
  EXPECT_EQ(Counting::reads, 4);
}

// Runs the command against a library of the test's own and looks at the settings row directly,
// past the code that fills in defaults.
class AiKeyCommand : public keldrin::testing::CommandTest {
 protected:
  // A failed query and a missing row both come back as nullopt. The connection's lock ends with
  // the call, so a command sent next can take it.
  std::optional<std::string> content_row() {
    auto c = lib->conn.lock();
    auto r = c->query_text("SELECT value FROM settings WHERE key = 'content'");
    return r && *r ? std::optional<std::string>(**r) : std::nullopt;
  }
  // The ASSERT leaves this helper and not the test that called it; the failure is still recorded.
  void set_content_row(const std::string& text) {
    auto c = lib->conn.lock();
    ASSERT_TRUE(c->execute("INSERT OR REPLACE INTO settings VALUES('content', ?1)", text));
  }
};

// Saving touches three places that have to agree: the keyring item, the flag in the settings row
// and the cached key.
TEST_F(AiKeyCommand, SavesTrimmedRemovesAndRecordsTheFlag) {
  CountingLayer layer;
  // The row is compared as text, with its keys in alphabetical order: "tz" goes in first here and
  // comes out last below.
  set_content_row(R"({"tz":"Europe/Paris","hashtags":"#a"})");
  EXPECT_EQ(ok("content_set_ai_key", {{"key", " \t sk-test-1 \n"}}), Json(nullptr));
  EXPECT_EQ(Counting::stored, "sk-test-1");
  EXPECT_EQ(content_row(), R"({"ai_key_saved":true,"hashtags":"#a","tz":"Europe/Paris"})");
  EXPECT_EQ(content::ai_key_get(), "sk-test-1");
  // The key was answered one line earlier without the layer being asked, so the save itself must
  // have filled the cache.
  EXPECT_EQ(Counting::reads, 0) << "a saved key is cached";

  // Blank text removes the item and the cached key, whether or not one was stored.
  for (const char* blank : {"", "   \n"}) {
    EXPECT_EQ(ok("content_set_ai_key", {{"key", blank}}), Json(nullptr));
    EXPECT_EQ(Counting::stored, std::nullopt);
    EXPECT_EQ(content_row(), R"({"ai_key_saved":false,"hashtags":"#a","tz":"Europe/Paris"})");
  }
  // The second blank finds nothing stored and still goes through to the layer, hence two removes.
  EXPECT_EQ(Counting::removes, 2);
  // Would still give "sk-test-1" if the removal had left the cached key behind.
  EXPECT_EQ(content::ai_key_get(), std::nullopt);

  // A row that is no object, or no JSON at all, gives way to the flag alone.
  for (const char* row : {"[1,2]", "\"text\"", "not json"}) {
    // An array, a bare string and broken text in turn: none has keys to merge into, so the old
    // content is dropped and the save still succeeds.
    set_content_row(row);
    EXPECT_EQ(ok("content_set_ai_key", {{"key", "sk-2"}}), Json(nullptr));
    EXPECT_EQ(content_row(), R"({"ai_key_saved":true})") << row;
  }
}

// The order inside the command matters here: the keyring is written first, and the row and the
// cache change after that has worked.
TEST_F(AiKeyCommand, AFailedWriteChangesNothing) {
  CountingLayer layer;
  ASSERT_EQ(ok("content_set_ai_key", {{"key", "sk-old"}}), Json(nullptr));
  const auto row = content_row();
  Counting::fail_with = "No keyring can be reached";
  EXPECT_EQ(error("content_set_ai_key", {{"key", "sk-new"}}), "Couldn't save to the keyring: No keyring can be reached");
  // The layer is still set to fail, yet the answer is the line break message, which shows that
  // this check comes before the write.
  EXPECT_EQ(error("content_set_ai_key", {{"key", "sk\nnew"}}),
            "A keyring item can't hold a line break in its name or its value.");
  EXPECT_EQ(content_row(), row);
  // This comes from the cache. A read would meet the failing layer and give nullopt.
  EXPECT_EQ(content::ai_key_get(), "sk-old");

  // A failing delete is not noticed: the key is gone all the same.
  EXPECT_EQ(ok("content_set_ai_key", {{"key", ""}}), Json(nullptr));
  EXPECT_EQ(content_row(), R"({"ai_key_saved":false})");
  Counting::fail_with.reset();
  // The failed remove left "sk-old" in the layer. Without this line the read below would find it
  // again.
  Counting::stored.reset();
  EXPECT_EQ(content::ai_key_get(), std::nullopt);
}

// Against the real keyring.
class RealKeyring : public ::testing::Test {
 protected:
  // Clears the regular and the test items of all three services, because the keyring can still
  // hold what an earlier test wrote.
  void SetUp() override {
    ASSERT_TRUE(keldrin::testing::PrivateKeyring::get().ok());
    for (auto svc : {content::kAiKeyService, content::kMetricoolService, content::kCommunityService}) {
      (void)keychain::remove(svc, "api-token");
      (void)keychain::remove(std::string(svc) + " (test)", "api-token");
    }
  }
  void TearDown() override { setup::TEST_BUILD = false; }
  // Counts the stored items for one service by the attribute line that secret-tool prints for
  // each. Both output streams are searched, so it doesn't matter which one carries the attributes.
  static int items(std::string_view service) {
    auto r = process::run({"secret-tool", "search", "--all", "service", std::string(service), "account", "api-token"});
    EXPECT_TRUE(r);
    // No test expects -1, so a tool that couldn't be run can't pass for an empty keyring.
    if (!r) return -1;
    int n = 0;
    // The step of one moves past the start of the last match; without it find would return the
    // same place for ever.
    for (std::size_t at = 0; (at = r->err.find("attribute.service = ", at)) != std::string::npos; ++at) ++n;
    for (std::size_t at = 0; (at = r->out.find("attribute.service = ", at)) != std::string::npos; ++at) ++n;
    return n;
  }
};

// Goes through the real daemon to show that quoting, backslashes, other scripts and length survive
// storage unchanged, and that trimming is the one difference.
TEST_F(RealKeyring, ValuesRoundTrip) {
  const std::string session = R"({"access_token":"a\"b","email":"é@x.org","expires_at":1767225600,"user_id":"u-1"})";
  struct Case {
    std::string name, value;
    std::optional<std::string> want;
  };
  // The wanted value differs from the written one in two rows: outer blanks are cut, and a value
  // of spaces alone reads as none although its write succeeds.
  const std::vector<Case> cases = {
      {"quotes", R"(sk-"quoted"-'single')", R"(sk-"quoted"-'single')"},
      {"backslashes", R"(sk\\back\slash\)", R"(sk\\back\slash\)"},
      {"other scripts", "é ✓ 🎵", "é ✓ 🎵"},
      {"4 KB", std::string(4096, 'k'), std::string(4096, 'k')},
      {"ends trimmed", "  sk-spaced \t", "sk-spaced"},
      {"only spaces", "    ", std::nullopt},
      {"compact session", session, session},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(content::kc_write_svc(content::kCommunityService, c.value));
    EXPECT_EQ(content::kc_read_svc(content::kCommunityService), c.want);
  }
  EXPECT_EQ(items(content::kCommunityService), 1) << "each write replaced the one item";

  content::kc_delete_svc(content::kCommunityService);
  // A second delete finds nothing to remove and has to pass without harm.
  content::kc_delete_svc(content::kCommunityService);
  EXPECT_EQ(content::kc_read_svc(content::kCommunityService), std::nullopt);
  EXPECT_EQ(items(content::kCommunityService), 0);
}

// The regular item is written past kc_write_svc, under the plain name. It has to survive a write
// and a delete made with the flag up.
TEST_F(RealKeyring, TheTestBuildKeepsItsOwnItems) {
  ASSERT_TRUE(keychain::write(content::kAiKeyService, "api-token", "sk-regular"));
  setup::TEST_BUILD = true;
  ASSERT_TRUE(content::kc_write_svc(content::kAiKeyService, "sk-test"));
  EXPECT_EQ(content::kc_read_svc(content::kAiKeyService), "sk-test");
  content::kc_delete_svc(content::kAiKeyService);
  EXPECT_EQ(content::kc_read_svc(content::kAiKeyService), std::nullopt);
  setup::TEST_BUILD = false;
  EXPECT_EQ(content::kc_read_svc(content::kAiKeyService), "sk-regular");
}

// Gives the empty string for a file that can't be opened. Streaming to the end suits /proc files,
// which report a size of zero, and binary mode keeps their NUL separators.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file under `dir` that holds `needle`.
std::vector<std::string> files_holding(const fs::path& dir, const std::string& needle) {
  std::vector<std::string> found;
  // With an error code a missing folder gives the end iterator at once, and so an empty list
  // instead of an exception.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec) && slurp(it->path()).find(needle) != std::string::npos)
      found.push_back(it->path().string());
  return found;
}

// The process and every process below it.
std::vector<pid_t> tree(pid_t root) {
  // The list is result and queue in one: children are added at the end and visited in their turn.
  // The loop goes by index because push_back may move the elements.
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::error_code ec;
    // The kernel lists a child under the thread that started it, so each thread's list is read. A
    // process that has ended meanwhile gives an empty range.
    for (auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", out[i]), ec)) {
      std::istringstream kids(slurp(t.path() / "children"));
      for (pid_t k; kids >> k;) out.push_back(k);
    }
  }
  return out;
}

// Asks a given bus for one item. The address is set through env for this call alone, so the test
// process keeps its own session bus.
std::string lookup(const std::string& address, const std::string& service, int* exit_code = nullptr) {
  auto r = process::run({"env", "DBUS_SESSION_BUS_ADDRESS=" + address, "secret-tool", "lookup", "service", service,
                         "account", "api-token"});
  EXPECT_TRUE(r);
  // Keeps a tool that couldn't be started (-1) apart from one that ran and found nothing.
  if (exit_code) *exit_code = r ? r->exit_code : -1;
  return r ? r->out : std::string();
}

// The real program on a keyring of the test's own, which the test can take away.
class KeyringProgram : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(keyring.ok()); }
  // The program gets the bus address through its environment, so its keyring calls land on the
  // keyring that the test can inspect and kill.
  keldrin::testing::WebProcess start(const ::TempDir& home) {
    return keldrin::testing::WebProcess(
        home, {{"KELDRIN_TEST_COMMANDS", "1"}, {"DBUS_SESSION_BUS_ADDRESS", keyring.address()}});
  }
  // Read by a separate sqlite3 process, which sees what the program has committed and nothing that
  // is still pending.
  std::string content_row(const fs::path& home) {
    auto r = process::run({"sqlite3", (home / "data").string() + "/" + db_name(home),
                           "SELECT value FROM settings WHERE key='content'"});
    return r ? text_trimmed(r->out) : std::string();
  }
  // Looks for the database below the data folder and gives its path relative to it, so a library
  // in a subfolder is found too. The fallback name has no settings table behind it, which ends in
  // an empty row text.
  static std::string db_name(const fs::path& home) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home / "data", ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename() == "library.db") return fs::relative(it->path(), home / "data").string();
    return "missing.db";
  }
  // Takes off the line break that sqlite3 prints after the row. Spaces stay.
  static std::string text_trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  // A keyring for each test object instead of the one that RealKeyring shares, since a test below
  // kills the daemon.
  keldrin::testing::PrivateKeyring keyring{false};
};

TEST_F(KeyringProgram, SavesToItsOwnItemAndNowhereElse) {
  ::TempDir home;
  const std::string regular(content::kAiKeyService), test_item = regular + " (test)";
  // The regular item stands guard: its value goes in over standard input and is compared again
  // after the save and after the removals.
  ASSERT_TRUE(process::run({"env", "DBUS_SESSION_BUS_ADDRESS=" + keyring.address(), "secret-tool", "store",
                            "--label=x", "service", regular, "account", "api-token"},
                           {.input = std::string("sk-regular-9")}));
  auto web = start(home);
  ASSERT_FALSE(web.line().empty()) << web.stderr_text();
  // Stores another setting first, so that there is something in the row the flag must not
  // overwrite.
  ASSERT_EQ(web.ipc("content_set_settings", {{"patch", {{"tz", "Europe/Paris"}}}}).first, 200);
  const auto before = parse_json(content_row(home.path()));
  ASSERT_TRUE(before && before->is_object()) << content_row(home.path());

  auto [status, answer] = web.ipc("content_set_ai_key", {{"key", "  sk-test-1 \n"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer, Json(nullptr));
  EXPECT_EQ(lookup(keyring.address(), test_item), "sk-test-1");
  EXPECT_EQ(lookup(keyring.address(), regular), "sk-regular-9");
  // The whole row is compared, not just the flag, so a lost or altered setting would show up as
  // well.
  Json want = *before;
  want["ai_key_saved"] = true;
  EXPECT_EQ(parse_json(content_row(home.path())), want);

  // Nowhere else: not the data folder, the outputs, nor any argument list or environment.
  std::string seen;
  // Taken while the program runs, because these entries vanish with the process. A helper given
  // the key as an argument would show it here as long as it lives.
  for (pid_t p : tree(web.pid()))
    seen += slurp(fmt::format("/proc/{}/cmdline", p)) + slurp(fmt::format("/proc/{}/environ", p));
  EXPECT_EQ(seen.find("sk-test-1"), std::string::npos);

  int code = 0;
  EXPECT_EQ(web.ipc("content_set_ai_key", {{"key", ""}}), std::make_pair(200, Json(nullptr)));
  EXPECT_EQ(lookup(keyring.address(), test_item, &code), "");
  // The exit code tells a missing item from one that holds an empty secret; the output is empty in
  // both cases.
  EXPECT_EQ(code, 1);
  // The fallback is true, so a flag that is missing altogether fails the check too.
  EXPECT_EQ(parse_json(content_row(home.path()))->value("ai_key_saved", true), false);
  EXPECT_EQ(web.ipc("content_set_ai_key", {{"key", ""}}), std::make_pair(200, Json(nullptr)));
  EXPECT_EQ(lookup(keyring.address(), regular), "sk-regular-9");

  // The program is stopped before its error output and its folder are searched, so what it writes
  // on the way out is included.
  EXPECT_EQ(web.stop(), 0);
  EXPECT_EQ(web.stderr_text().find("sk-test-1"), std::string::npos);
  EXPECT_EQ(files_holding(home.path(), "sk-test-1"), std::vector<std::string>{});
}

TEST_F(KeyringProgram, AKeyringThatStopsCostsTheSaveNotTheProgram) {
  ::TempDir home;
  auto web = start(home);
  ASSERT_FALSE(web.line().empty()) << web.stderr_text();
  ASSERT_EQ(web.ipc("content_set_ai_key", {{"key", "sk-first"}}), std::make_pair(200, Json(nullptr)));
  // Kept for comparison: the failed save further down must leave this text exactly as it is.
  const auto row = content_row(home.path());

  // The bus knows which process owns the secrets name. It answers in the form "(uint32 1234,)",
  // from which the number is taken.
  auto owner = process::run({"env", "DBUS_SESSION_BUS_ADDRESS=" + keyring.address(), "gdbus", "call", "--session",
                             "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                             "org.freedesktop.DBus.GetConnectionUnixProcessID", "org.freedesktop.secrets"});
  ASSERT_TRUE(owner && owner->exit_code == 0) << (owner ? owner->err : owner.error());
  pid_t daemon = 0;
  ASSERT_EQ(std::sscanf(owner->out.c_str(), "(uint32 %d,)", &daemon), 1) << owner->out;
  // SIGKILL can't be caught, so the daemon gets no chance to close its connections in order.
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);

  auto [status, answer] = web.ipc("content_set_ai_key", {{"key", "sk-second"}});
  EXPECT_EQ(status, 400);
  ASSERT_TRUE(answer.is_string()) << answer.dump();
  // Only the fixed beginning is compared, because the rest is whatever reason the keyring call
  // gives for its failure.
  EXPECT_TRUE(answer.get<std::string>().starts_with("Couldn't save to the keyring: ")) << answer.dump();
  EXPECT_EQ(content_row(home.path()), row);
  // The program is still there and answers.
  EXPECT_EQ(web.ipc("content_state").first, 200);
  EXPECT_EQ(web.stop(), 0);
}

}  // namespace

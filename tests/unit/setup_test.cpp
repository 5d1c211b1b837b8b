// First-run setup, the app-wide switches and the settings migration, on real database files, and
// the commands as a page sends them.
#include "shell/setup.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "artist/artist.h"
#include "community/community.h"
#include "content/start.h"
#include "keyring.h"
#include "library/watcher.h"
#include "phone/phone.h"
#include "platform/keychain.h"
#include "sessions/ableton.h"
#include "sessions/livetime.h"
#include "command_fixture.h"
#include "scan_fixture.h"
#include "shell/commands.h"
#include "shell/run.h"
#include "soundcloud/soundcloud.h"
#include "test_app.h"

using namespace keldrin;

namespace {

namespace fs = std::filesystem;

// The content defaults a legacy install gets, as stored.
const std::string kLegacyContent =
    R"({"blog_id":"","cta_template":"DM me “{keyword}” and I’ll send you the chune 🔉",)"
    R"("genres":"140 / dubstep / hybrid trap / UK bass","hashtags":"#dubstep #140 #ukbass #hybridbass #hybridtrap",)"
    R"("meta_manual":true,"tz":"America/New_York"})";

// Stands for a key without a row, as distinct from a row that holds the text false or null.
const std::optional<std::string> kAbsent;

// One start of the program as far as the migration goes: open the file, migrate under the lock.
Result<std::shared_ptr<Library>> start(const fs::path& dir) {
  auto lib = Library::open(dir);
  if (!lib) return fail(lib.error());
  // The lock is held across the whole migration and released when the function returns, so the
  // caller can query the library straight away.
  auto conn = (*lib)->conn.lock();
  if (auto st = setup::migrate(*conn); !st) return fail(st.error());
  return *lib;
}

// Opens the library on its own and closes it on return, so a following start finds the file as an
// earlier run would have left it. With an empty statement it still creates the file and its
// schema.
void exec(const fs::path& dir, const std::string& sql) {
  auto lib = Library::open(dir);
  ASSERT_TRUE(lib) << lib.error();
  auto conn = (*lib)->conn.lock();
  auto r = conn->exec(sql);
  ASSERT_TRUE(r) << r.error() << "\n" << sql;
}

// The stored text of a settings row, or null when there is none.
std::optional<std::string> row(Library& lib, const std::string& key) {
  auto conn = lib.conn.lock();
  auto r = conn->query_text("SELECT value FROM settings WHERE key=?1", key);
  // A failed query comes back as text in angle brackets. It matches no expected value and puts the
  // reason into the test output.
  if (!r) return "<" + r.error() + ">";
  return *r;
}

struct MigrationCase {
  std::string name;
  std::string before;  // the database the start finds
  // Stored JSON text by settings key. kAbsent demands that there be no row, while a key left out
  // of the map is not checked at all.
  std::map<std::string, std::optional<std::string>> after;
};

// Shows how a start tells installs apart. Without a readable setup_done, roots or songs make it a
// legacy install: it is marked done and gets the phone switch, the sync and the content defaults.
// Without either, setup_done becomes false and nothing else is written. A readable mark is kept as
// it is, and the defaults are then added just where a legacy mark or a phone_on row exists.
TEST(SetupMigrate, EveryKindOfInstallAfterOneStartAndAfterTheNext) {
  const std::string root = "INSERT INTO roots(path, added_at) VALUES('/music', 1);";
  const std::string song =
      "INSERT INTO songs(id, name, folder, group_key, created_at) VALUES(1, 'Halo', '/m/Halo', 'halo', 1);";
  // The stored object wins key by key: hashtags, the null tz and watch_dir stay, while the four
  // missing keys are filled in. The null matters, because a key that is present counts as set. The
  // comparison is on the exact text, which has its keys in alphabetical order.
  const std::string legacy_content =
      R"({"blog_id":"","cta_template":"DM me “{keyword}” and I’ll send you the chune 🔉","genres":"140 / dubstep / hybrid trap / UK bass",)"
      R"("hashtags":"#mine","meta_manual":true,"tz":null,"watch_dir":"/v"})";
  // Here genres and a meta_manual of false are the install's own and survive, and the other four
  // keys come from the defaults.
  const std::string regained =
      R"({"blog_id":"","cta_template":"DM me “{keyword}” and I’ll send you the chune 🔉","genres":"mine",)"
      R"("hashtags":"#dubstep #140 #ukbass #hybridbass #hybridtrap","meta_manual":false,"tz":"America/New_York"})";
  // A few of the cases differ in one row. Roots and songs with setup_done false remain a new
  // install in the middle of its setup, but the same mark with a phone_on row, even a false one,
  // turns it into a legacy install.
  const std::vector<MigrationCase> cases = {
      {"a new install",
       "",
       {{"setup_done", "false"},
        {"legacy", kAbsent},
        {"phone_on", kAbsent},
        {"content", kAbsent},
        {"tavolin_sync", kAbsent}}},
      {"roots without songs",
       root,
       {{"setup_done", "true"},
        {"legacy", "true"},
        {"phone_on", "true"},
        {"content", kLegacyContent},
        {"tavolin_sync", "true"}}},
      {"songs without roots",
       song,
       {{"setup_done", "true"},
        {"legacy", "true"},
        {"phone_on", "true"},
        {"content", kLegacyContent},
        {"tavolin_sync", "true"}}},
      {"own content keys are kept, null included",
       (root +
        R"(INSERT INTO settings VALUES('content', '{"hashtags":"#mine","tz":null,"watch_dir":"/v"}');)"),
       {{"content", legacy_content}, {"tavolin_sync", "true"}}},
      {"content that is not an object is replaced",
       (root + R"(INSERT INTO settings VALUES('content', '"some text"');)"),
       {{"content", kLegacyContent}}},
      {"the sync switched off stays off",
       (root + "INSERT INTO settings VALUES('tavolin_sync', 'false');"),
       {{"legacy", "true"}, {"tavolin_sync", "false"}}},
      {"the phone switch set from Settings marks the install legacy",
       "INSERT INTO settings VALUES('setup_done', 'false'); INSERT INTO settings VALUES('phone_on', "
       "'false');",
       {{"setup_done", "false"},
        {"legacy", "true"},
        {"phone_on", "false"},
        {"content", kLegacyContent},
        {"tavolin_sync", "true"}}},
      {"a new install keeps its mark once it has roots",
       (root + song + "INSERT INTO settings VALUES('setup_done', 'false');"),
       {{"setup_done", "false"}, {"legacy", kAbsent}, {"phone_on", kAbsent}, {"content", kAbsent}}},
      {"a finished new install is left alone",
       (root + "INSERT INTO settings VALUES('setup_done', 'true');"),
       {{"setup_done", "true"}, {"legacy", kAbsent}, {"content", kAbsent}, {"tavolin_sync", kAbsent}}},
      {"an unreadable mark is decided again",
       (root + "INSERT INTO settings VALUES('setup_done', 'tru');"),
       {{"setup_done", "true"}, {"legacy", "true"}, {"phone_on", "true"}}},
      {"a marked legacy install gets missing defaults back at every start",
       R"(INSERT INTO settings VALUES('setup_done', 'true'); INSERT INTO settings VALUES('legacy', 'true');
          INSERT INTO settings VALUES('phone_on', 'true');
          INSERT INTO settings VALUES('content', '{"genres":"mine","meta_manual":false}');)",
       {{"setup_done", "true"}, {"content", regained}, {"tavolin_sync", "true"}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    exec(dir.path(), c.before);
    // The second start reads what the first one wrote and must come to the same rows. That would
    // fail if, for example, the marks set by the first start led the second to another decision.
    for (int n = 1; n <= 2; ++n) {
      SCOPED_TRACE(n == 1 ? "first start" : "second start");
      // Declared inside the loop, so the library of the first start is gone before the second one
      // opens the file.
      auto lib = start(dir.path());
      ASSERT_TRUE(lib) << lib.error();
      for (const auto& [key, want] : c.after) {
        EXPECT_EQ(row(**lib, key), want) << key;
      }
    }
  }
}

TEST(SetupMigrate, AFailingWriteStopsTheStartWithItsTextAndKeepsEarlierWrites) {
  TempDir dir;
  // The roots row makes this a legacy install, and the trigger stops the migration at its phone_on
  // write.
  exec(dir.path(), R"(INSERT INTO roots(path, added_at) VALUES('/music', 1);
    CREATE TRIGGER no_phone BEFORE INSERT ON settings WHEN NEW.key = 'phone_on'
      BEGIN SELECT RAISE(ABORT, 'the phone switch is locked'); END;)");

  auto failed = start(dir.path());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("the phone switch is locked"), std::string::npos) << failed.error();
  // Opened without the migration, so the rows are those the failed start left behind.
  auto lib = Library::open(dir.path());
  ASSERT_TRUE(lib);
  EXPECT_EQ(row(**lib, "legacy"), "true");
  // setup_done is written after phone_on, so a start that breaks off leaves it unset. The next
  // start then finds no mark and decides again, which makes up for the writes that were not
  // reached.
  EXPECT_EQ(row(**lib, "setup_done"), std::nullopt);
}

// Runs the real start-up hook instead of the local start helper. A failed migration has to come
// out as the hook's error, and the app must then hold no library that commands could use.
TEST(SetupMigrate, StartUpRunsTheMigrationBeforeTheLibraryIsShared) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing" : "new install");
    keldrin::testing::TestApp app;
    shell::register_state(app);
    // The rows and the trigger have to be in the file before the hook opens it.
    if (failing)
      exec(app.data_dir(), R"(INSERT INTO roots(path, added_at) VALUES('/nowhere', 1);
        CREATE TRIGGER no_phone BEFORE INSERT ON settings WHEN NEW.key = 'phone_on'
          BEGIN SELECT RAISE(ABORT, 'the phone switch is locked'); END;)");
    Status st;
    // The hook is run through the app's main-thread call and its result is carried out by
    // reference, so the checks can stay in the test body.
    app.on_main([&] { st = shell::setup_hook(app); });
    auto lib = app.state<Library>();
    if (failing) {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().find("the phone switch is locked"), std::string::npos) << st.error();
      EXPECT_EQ(lib, nullptr);
    } else {
      ASSERT_TRUE(st) << st.error();
      ASSERT_NE(lib, nullptr);
      EXPECT_EQ(row(*lib, "setup_done"), "false");
      // Waits for scan work to end before the watchers are taken down. Everything that may still
      // run in the background is then stopped, because the app goes at the end of this round.
      ASSERT_TRUE(scanfx::wait_idle(*lib));
      app.state<Mutex<watcher::Watcher>>()->lock()->held.reset();
      app.state<Mutex<artist::SyncWatch>>()->lock()->watcher.reset();
      ableton::stop();
      livetime::stop();
      content::stop();
      phone::stop();
      community::stop();
    }
  }
}

TEST(SetupSettings, GetReadsOnlyJsonTextAndFlagOnlyTrue) {
  TempDir dir;
  auto lib = Library::open(dir.path());
  ASSERT_TRUE(lib);
  auto conn = (*lib)->conn.lock();
  // One row for each kind of stored value: JSON values, text that is not JSON, and a blob. The
  // blob and the broken text read like a missing key. The row s holds a JSON string, not the
  // boolean, so it can be read but does not count as a flag that is on.
  ASSERT_TRUE(conn->exec(R"(INSERT INTO settings VALUES('t', 'true'), ('f', 'false'), ('s', '"true"'),
      ('n', '1'), ('bad', 'tru'), ('blob', x'74727565'), ('obj', '{"b":1,"a":[2]}');)"));
  const std::vector<std::pair<std::string, std::optional<std::string>>> reads = {
      {"t", "true"},
      {"f", "false"},
      {"s", R"("true")"},
      {"n", "1"},
      {"bad", {}},
      {"blob", {}},
      {"obj", R"({"a":[2],"b":1})"},
      {"missing", {}},
  };
  for (const auto& [key, want] : reads) {
    auto got = setup::get(*conn, key);
    // The value is compared as dumped text, so the check also covers key order: obj goes in with b
    // first and comes out with a first.
    EXPECT_EQ(got ? std::optional(dump(*got)) : std::nullopt, want) << key;
    EXPECT_EQ(setup::flag(*conn, key), key == "t") << key;
  }

  // Replaces the row that exists. The stored text has its keys sorted, keeps the null inside the
  // list, and holds the ä as it is rather than as an escape.
  ASSERT_TRUE(setup::put(*conn, "obj", Json{{"z", "ä"}, {"a", Json::array({1, nullptr})}}));
  EXPECT_EQ(*conn->query_text("SELECT value FROM settings WHERE key='obj'"), R"({"a":[1,null],"z":"ä"})");
}

// The fallback text covers a missing file, a blank name, a name that is a number, a settings value
// that is not an object, and JSON that breaks off. None of these is reported as an error.
TEST(SetupArtistName, FromTheDataFileTrimmedElseTheArtist) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "the artist"},
      {R"({"settings":{"artistName":"  Mira Vale \n"}})", "Mira Vale"},
      {R"({"settings":{"artistName":"   "}})", "the artist"},
      {R"({"settings":{"artistName":42}})", "the artist"},
      {R"({"settings":"Mira"})", "the artist"},
      {R"({"settings":{"artistName":"Mira")", "the artist"},
  };
  for (const auto& [file, want] : cases) {
    keldrin::testing::TestApp app;
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before artist_name reads it.
    if (file) std::ofstream(app.data_dir() / "keldrin.json") << *file;
    EXPECT_EQ(setup::artist_name(app), want) << file.value_or("no file");
  }
}

TEST(SetupSystemTz, TheZoneNamedAfterZoneinfoInTheLink) {
  TempDir dir;
  // The zone is whatever follows zoneinfo/ in the link's text, and it has to be a known name in
  // its exact case: europe/berlin is refused. With zoneinfo twice in the path, the part after the
  // first one is what counts; the part after the last would have given UTC.
  const std::vector<std::pair<std::string, std::optional<std::string>>> links = {
      {"/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
      {"../usr/share/zoneinfo/America/New_York", "America/New_York"},
      {"/var/db/timezone/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
      {"/usr/share/zoneinfo/europe/berlin", std::nullopt},
      {"/usr/share/zoneinfo/Nowhere/Town", std::nullopt},
      {"/usr/share/zoneinfo/", std::nullopt},
      {"/usr/share/zoneinfo/Europe/Berlin/zoneinfo/UTC", std::nullopt},
      {"/etc/Europe/Berlin", std::nullopt},
  };
  int n = 0;
  for (const auto& [target, want] : links) {
    auto link = dir / ("localtime" + std::to_string(n++));
    // A link may be made to a target that does not exist, so the expected names do not depend on
    // where this system keeps its zone files.
    fs::create_symlink(target, link);
    EXPECT_EQ(setup::system_tz(link), want) << target;
  }
  // An ordinary file has no link text to take a name from, even when it holds zone data.
  std::ofstream(dir / "plain") << "TZif";
  EXPECT_EQ(setup::system_tz(dir / "plain"), std::nullopt);
  EXPECT_EQ(setup::system_tz(dir / "missing"), std::nullopt);
}

// The commands through the real table, on a library in a temporary data folder and a temporary
// home folder.
class SetupCommands : public keldrin::testing::CommandTest {
 protected:
  // Reads the stored text directly, past the commands, so a test can tell a row holding false from
  // no row.
  std::optional<std::string> setting(const std::string& key) {
    auto c = lib->conn.lock();
    auto r = c->query_text("SELECT value FROM settings WHERE key=?1", key);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
};

TEST_F(SetupCommands, StateListsRootsInOrderAndSuggestsWhatExists) {
  Json s = ok("setup_state");
  EXPECT_EQ(s, Json::parse(
                   R"({"bounceDirs":[],"done":false,"roots":[],"suggestExport":null,"suggestProjects":[]})"));

  // Two roots added in the same millisecond keep the order they were added in.
  sql("INSERT INTO roots VALUES('/b', 5), ('/a', 5), ('/old', 1), (x'2f6e6f74', 2);"
      "INSERT INTO settings VALUES('setup_done', 'true');");
  // Making the export folder makes its parent too, so this one call accounts for both the project
  // suggestion and the export suggestion.
  fs::create_directories(home / "Documents" / "Ableton" / "Exported Songs");
  s = ok("setup_state");
  // Sorted by the time added, /old with 1 comes first. /b and /a share the value 5 and stay in
  // insertion order; sorting by path would have swapped them.
  EXPECT_EQ(s["roots"], Json::parse(R"(["/old","/b","/a"])")) << "a root that is not text is skipped";
  EXPECT_EQ(s["suggestProjects"], Json::array({(home / "Documents/Ableton").string()}));
  const std::string exported = (home / "Documents/Ableton/Exported Songs").string();
  EXPECT_EQ(s["suggestExport"], exported);
  EXPECT_EQ(s["bounceDirs"], Json::array({exported})) << "without a stored list the default folder is used";
  EXPECT_EQ(s["done"], true);

  // A second project folder now exists, and the one under Music is listed ahead of the one under
  // Documents.
  fs::create_directories(home / "Music" / "Ableton");
  // A stored list takes the place of the default export folder, and its entry 3 is dropped because
  // it is not text.
  sql(R"(INSERT INTO settings VALUES('bounce_dirs', '["/x", 3, "/y"]');)");
  s = ok("setup_state");
  EXPECT_EQ(s["suggestProjects"],
            Json::array({(home / "Music/Ableton").string(), (home / "Documents/Ableton").string()}));
  EXPECT_EQ(s["bounceDirs"], Json::parse(R"(["/x","/y"])"));
}

TEST_F(SetupCommands, FinishStoresTrimmedGenresThenTheMark) {
  struct Case {
    const char* name;
    // The text of the content row before the command.
    const char* content_before;  // null: no row
    Json args;
    const char* content_after;
  };
  // Genres that are missing, null or blank leave the content row untouched, and none is created
  // where there was none. The wide space U+3000 counts as blank as well. Real genres are trimmed
  // and replace that one key while tz stays. Content that is a list cannot take a key, so a new
  // object replaces it.
  const std::vector<Case> cases = {
      {"no genres", nullptr, Json::object(), nullptr},
      {"null genres", nullptr, Json{{"genres", nullptr}}, nullptr},
      {"blank genres", R"({"tz":"Europe/Berlin"})", Json{{"genres", " \t\u3000 "}},
       R"({"tz":"Europe/Berlin"})"},
      {"genres with blanks around", R"({"tz":"Europe/Berlin","genres":"old"})",
       Json{{"genres", "  dubstep / UK bass \n"}}, R"({"genres":"dubstep / UK bass","tz":"Europe/Berlin"})"},
      {"content that is not an object", R"([1])", Json{{"genres", "house"}}, R"({"genres":"house"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mark goes back to false so that the true found below is this round's doing.
    sql("DELETE FROM settings; INSERT INTO settings VALUES('setup_done', 'false');");
    if (c.content_before) {
      // The guard is confined to this block because the command that follows needs the same
      // connection. The JSON is bound as a parameter, so its quotes need no escaping.
      auto conn = lib->conn.lock();
      ASSERT_TRUE(conn->execute("INSERT INTO settings VALUES('content', ?1)", std::string(c.content_before)));
    }
    EXPECT_EQ(ok("setup_finish", c.args), Json(nullptr));
    EXPECT_EQ(setting("setup_done"), "true");
    EXPECT_EQ(setting("content"),
              c.content_after ? std::optional<std::string>(c.content_after) : std::nullopt);
  }

  // A content write that fails fails the command and leaves the mark as it was.
  sql("DELETE FROM settings; INSERT INTO settings VALUES('setup_done', 'false');"
      "CREATE TRIGGER no_content BEFORE INSERT ON settings WHEN NEW.key = 'content'"
      "  BEGIN SELECT RAISE(ABORT, 'content is locked'); END;");
  EXPECT_NE(error("setup_finish", {{"genres", "house"}}).find("content is locked"), std::string::npos);
  // The mark is written last. If it came first, a failed content write would leave the setup
  // finished without the genres the user chose.
  EXPECT_EQ(setting("setup_done"), "false");
  EXPECT_EQ(ok("setup_state")["done"], false);
}

TEST_F(SetupCommands, FlagsAreTheTwoSwitchesAndNothingElse) {
  EXPECT_EQ(ok("setup_flags"), Json::parse(R"({"phone_on":false,"tavolin_sync":false})"));
  EXPECT_EQ(ok("setup_set_flag", {{"key", "phone_on"}, {"on", true}}), Json(nullptr));
  // A JSON string with the word true in it does not switch the flag on; the boolean does, as the
  // later setup_set_flag shows by replacing this row.
  sql(R"(INSERT INTO settings VALUES('tavolin_sync', '"true"');)");
  EXPECT_EQ(ok("setup_flags"), Json::parse(R"({"phone_on":true,"tavolin_sync":false})"));
  EXPECT_EQ(ok("setup_set_flag", {{"key", "tavolin_sync"}, {"on", true}}), Json(nullptr));
  EXPECT_EQ(ok("setup_set_flag", {{"key", "phone_on"}, {"on", false}}), Json(nullptr));
  EXPECT_EQ(ok("setup_flags"), Json::parse(R"({"phone_on":false,"tavolin_sync":true})"));

  // Keys are compared exactly, so another letter case or a trailing blank is refused. setup_done
  // is a real settings key, but this command must not be a way to change it.
  for (const char* key : {"Phone_on", "phone_on ", "setup_done", ""})
    EXPECT_EQ(error("setup_set_flag", {{"key", key}, {"on", true}}), "unknown setting") << key;
  EXPECT_EQ(error("setup_set_flag", {{"key", "phone_on"}}),
            "invalid args `on` for command `setup_set_flag`: command setup_set_flag missing required key on");
  EXPECT_EQ(setting("setup_done"), std::nullopt);
  // The last accepted call set this to false, and none of the refused calls with true has changed
  // it.
  EXPECT_EQ(setting("phone_on"), "false");
}

// Which services are connected: content settings from the database, sign-ins from the keyring.
class Connections : public SetupCommands {
 protected:
  void SetUp() override {
    // Comes first so that the keychain calls below and in the tests reach a private keyring and
    // not the one of the user who runs them.
    ASSERT_TRUE(keldrin::testing::PrivateKeyring::get().ok());
    SetupCommands::SetUp();
    // Items outlast a single test, so both services are cleared under the plain name and under the
    // name with the test suffix, which one test below uses.
    for (auto svc : {std::string(soundcloud::kTokenService), std::string(kCommunity)}) {
      ASSERT_TRUE(keychain::remove(svc, "api-token"));
      ASSERT_TRUE(keychain::remove(svc + " (test)", "api-token"));
    }
  }
  void TearDown() override {
    // The switch is global and would otherwise carry over into later tests, also when the test
    // that set it failed.
    setup::TEST_BUILD = false;
    SetupCommands::TearDown();
  }
  void item(std::string_view service, const std::string& secret) {
    ASSERT_TRUE(keychain::write(service, "api-token", secret));
  }
  static constexpr std::string_view kCommunity = "Varnel OS - community session";
};

TEST_F(Connections, ContentFlagsAndIds) {
  struct Case {
    const char* content;
    bool metricool, ai;
  };
  // metricool needs three things together: token_saved as the boolean true, and a user_id and a
  // blog_id that are text and not blank. The number 42 and the blog_id of blanks therefore fail.
  // ai depends on ai_key_saved alone, which must also be the boolean and not the text.
  const std::vector<Case> cases = {
      {nullptr, false, false},
      {R"({"token_saved":true,"user_id":"42","blog_id":"7","ai_key_saved":true})", true, true},
      {R"({"token_saved":true,"user_id":"42","blog_id":"  \t"})", false, false},
      {R"({"token_saved":true,"user_id":"42"})", false, false},
      {R"({"token_saved":true,"user_id":42,"blog_id":"7"})", false, false},
      {R"({"token_saved":"true","user_id":"42","blog_id":"7","ai_key_saved":"true"})", false, false},
      {R"({"token_saved":false,"user_id":"42","blog_id":"7","ai_key_saved":false})", false, false},
      {R"("not an object")", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "no content row");
    sql("DELETE FROM settings");
    if (c.content) {
      auto conn = lib->conn.lock();
      ASSERT_TRUE(conn->execute("INSERT INTO settings VALUES('content', ?1)", std::string(c.content)));
    }
    // The other two stay false because SetUp has emptied the keyring and no sc_auth row exists.
    Json want = {{"ai", c.ai}, {"community", false}, {"metricool", c.metricool}, {"soundcloud", false}};
    EXPECT_EQ(ok("connections_state"), want);
  }
}

TEST_F(Connections, SignInsFromTheKeyringAndAnOlderInstallsRow) {
  struct Case {
    const char* token_item;  // null: no item
    const char* legacy_row;  // null: no sc_auth row
    bool soundcloud;
  };
  // An access_token key is enough even when its value is null, while a refresh_token must not be
  // empty. An old expires_at does not matter. The sc_auth row is consulted when the keyring item
  // is missing or is not JSON. A readable item without a usable token still takes precedence, so
  // the last case is not connected in spite of its row.
  const std::vector<Case> cases = {
      {R"({"access_token":null})", nullptr, true},
      {R"({"refresh_token":""})", nullptr, false},
      {R"({"refresh_token":"r","expires_at":1})", nullptr, true},
      {R"(["access_token"])", nullptr, false},
      {"not json", R"({"access_token":"a"})", true},
      {nullptr, R"({"access_token":"a"})", true},
      {nullptr, R"({"refresh_token":""})", false},
      {R"({"refresh_token":""})", R"({"access_token":"a"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.token_item ? c.token_item : "no item") + " / " +
                 (c.legacy_row ? c.legacy_row : "no row"));
    sql("DELETE FROM settings");
    // An item left from the case before would hide the legacy row of this one.
    ASSERT_TRUE(keychain::remove(soundcloud::kTokenService, "api-token"));
    if (c.token_item) item(soundcloud::kTokenService, c.token_item);
    if (c.legacy_row) {
      auto conn = lib->conn.lock();
      ASSERT_TRUE(conn->execute("INSERT INTO settings VALUES('sc_auth', ?1)", std::string(c.legacy_row)));
    }
    EXPECT_EQ(ok("connections_state")["soundcloud"], c.soundcloud);
  }

  // Each read starts as a new process does: nothing cached.
  auto fresh = [] { community::SESSION.lock()->reset(); };
  fresh();
  EXPECT_EQ(ok("connections_state")["community"], false);
  item(kCommunity, "  garbage ");
  EXPECT_EQ(ok("connections_state")["community"], false);
  // Nothing is cleared before the next read, so it also shows that the earlier negative answers
  // were not kept.
  item(kCommunity, R"({"access_token":"x","user_id":"u"})");
  EXPECT_EQ(ok("connections_state")["community"], true);

  // A test build reads only its own items.
  setup::TEST_BUILD = true;
  // Without this the session read under the ordinary name would still be in memory and hide the
  // change to the other item.
  fresh();
  EXPECT_EQ(ok("connections_state")["community"], false);
  // An empty object is enough to count as connected, whereas the garbage text above was not.
  item(std::string(kCommunity) + " (test)", "{}");
  EXPECT_EQ(ok("connections_state")["community"], true);
  // Leaves no session in memory for the tests that follow in the same process.
  fresh();
}

}  // namespace

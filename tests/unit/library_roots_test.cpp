/*
 * Checks the commands around the library's configuration: reading its state, storing settings, and
 * opening or revealing files. The state tests fill the tables with SQL and compare the JSON that
 * comes back. The open and reveal tests set up a FakeDesktop, then read from its calls() which
 * programs were started and with what arguments. A path must match a library row exactly before
 * anything is started for it.
 */
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/fileio.h"
#include "library/roots.h"
#include "library_fixture.h"
#include "platform/opener.h"

using namespace keldrin;

namespace {

class LibraryConfig : public LibraryTest {};

}  // namespace

// Roots keep the order they were added in, so '/z/first' precedes '/a/second', while excludes are
// sorted by path. A setting whose text is not JSON comes back as null instead of failing the whole
// state.
TEST_F(LibraryConfig, StateListsRootsExcludesAndSettings) {
  exec(R"(
    INSERT INTO roots(path, added_at) VALUES ('/z/first', 1), ('/a/second', 2);
    INSERT INTO excludes(path) VALUES ('/m/x'), ('/a/y');
    INSERT INTO settings(key, value) VALUES ('tiers', '[{"l":"A","d":"best"}]'), ('broken', 'not json'),
      ('genres', '["House"]');
  )");
  lib->scanning = true;
  auto r = library::lib_state(*lib);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dump(*r), R"({"excludes":["/a/y","/m/x"],"roots":["/z/first","/a/second"],"scanning":true,)"
                      R"("settings":{"broken":null,"genres":["House"],"tiers":[{"d":"best","l":"A"}]}})");
}

// Older installations kept the service's sign-in tokens and app secret as plain settings rows;
// the pages must never receive them.
TEST_F(LibraryConfig, StateNeverHandsOutStoredSecrets) {
  exec(R"(
    INSERT INTO settings(key, value) VALUES
      ('sc_auth', '{"access_token":"tok-123","refresh_token":"ref-456","expires_at":1,"user":null}'),
      ('sc_app', '{"client_id":"cid","client_secret":"sec-789"}');
  )");
  auto r = library::lib_state(*lib);
  ASSERT_TRUE(r) << r.error();
  // Searches the whole text, so a secret would be found under whatever member it turned up.
  std::string text = dump(*r);
  for (const char* secret : {"tok-123", "ref-456", "sec-789"})
    EXPECT_EQ(text.find(secret), std::string::npos);
  // The two rows are treated differently: sc_auth is left out entirely, while sc_app stays with
  // its client_id and loses only the secret.
  EXPECT_FALSE((*r)["settings"].contains("sc_auth"));
  EXPECT_EQ((*r)["settings"]["sc_app"], Json({{"client_id", "cid"}}));
  // The rows themselves stay for the service's own move to the keychain.
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key IN ('sc_auth','sc_app')"), 2);
}

// Object members are stored sorted by name and without spaces, so {"l","d"} goes in and {"d","l"}
// is in the row.
TEST_F(LibraryConfig, SettingsAreStoredAsCompactSortedJson) {
  Json tiers = Json::array({Json::parse(R"({"l":"S","d":"top"})")});
  ASSERT_TRUE(library::lib_set_setting(*lib, "tiers", tiers));
  // An empty key is accepted, and a null value is stored as the JSON text null, not as an SQL
  // NULL.
  ASSERT_TRUE(library::lib_set_setting(*lib, "", nullptr));
  ASSERT_TRUE(library::lib_set_setting(*lib, "neglect_days", 14));
  // Writing a key again replaces its value: 14 becomes 21.
  ASSERT_TRUE(library::lib_set_setting(*lib, "neglect_days", 21));
  EXPECT_EQ(text("SELECT value FROM settings WHERE key='tiers'"), R"([{"d":"top","l":"S"}])");
  EXPECT_EQ(text("SELECT value FROM settings WHERE key=''"), "null");
  EXPECT_EQ(text("SELECT value FROM settings WHERE key='neglect_days'"), "21");
  auto r = library::lib_state(*lib);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["settings"]["tiers"], tiers);
}

TEST_F(LibraryConfig, OnlyExactLibraryPathsAreOpened) {
  song(1, "Halo");
  set("/music/Halo/Halo 2.als", 1, 10);
  exec(
      "INSERT INTO bounces(path, song_id, file_name, mtime, size, first_seen) "
      "VALUES ('/music/Bounces/Halo.wav', 1, 'Halo.wav', 1, 1, 0)");
  FakeDesktop desk(dir / "bin", false);

  // Near misses of the stored paths: a trailing slash or space, other letter case, "..", a doubled
  // slash, a relative path, the folder, and nothing at all. Some of them could reach the same file
  // on disk, but the comparison is on the text, with no normalizing.
  for (std::string other :
       {"/music/Halo/Halo 2.als/", "/music/halo/Halo 2.als", "/music/Halo/HALO 2.als",
        "/music/Halo/../Halo/Halo 2.als", "/music//Halo/Halo 2.als", "music/Halo/Halo 2.als", "/music/Halo",
        "/music/Halo/Halo 2.als ", "", "/music/Bounces/Halo.WAV"}) {
    auto o = library::lib_open(*lib, other);
    ASSERT_FALSE(o) << other;
    EXPECT_EQ(o.error(), "That file isn't in the library") << other;
    auto v = library::lib_reveal(*lib, other);
    ASSERT_FALSE(v) << other;
    EXPECT_EQ(v.error(), "That file isn't in the library") << other;
  }
  // Gives a program started by mistake time to record its call before the log is checked for being
  // empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(desk.calls(0).empty());

  desk.register_types("application/gzip", true);
  ASSERT_TRUE(library::lib_open(*lib, "/music/Halo/Halo 2.als"));
  ASSERT_TRUE(library::lib_open(*lib, "/music/Bounces/Halo.wav"));
  auto calls = desk.calls(2);
  ASSERT_EQ(calls.size(), 2u);
  // The two programs run independently and may record their calls in either order; sorting puts
  // "gio" ahead of "xdg-open".
  std::sort(calls.begin(), calls.end());
  // A set is launched through its registered desktop file, while a bounce goes to the desktop's
  // default opener.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"gio", "launch", desk.desktop_file("wine-extension-als.desktop"),
                                                "/music/Halo/Halo 2.als"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"xdg-open", "/music/Bounces/Halo.wav"}));
}

// The desktop files a set as a gzip archive: only a program registered for sets may open it.
TEST_F(LibraryConfig, SetsOpenOnlyWithTheirRegisteredProgram) {
  song(1, "Halo");
  set("/music/Halo/Halo 2.als", 1, 10);
  struct Case {
    std::string filetype;
    bool live, registered;
    std::string launched;  // the desktop file handed to gio, or empty for the error
  };
  // The program is found whether the type is the general gzip one or the one made for the
  // extension. With live false, or with nothing registered, the answer is an error, and there is
  // no fallback to xdg-open.
  const Case cases[] = {
      {"application/gzip", true, true, "wine-extension-als.desktop"},
      {"application/x-wine-extension-als", true, true, "wine-extension-als.desktop"},
      {"application/gzip", false, true, ""},
      {"", false, false, ""},  // no type database at all
  };
  int n = 0;
  for (const auto& c : cases) {
    // A directory of its own for each case keeps one case's registrations and recorded calls out
    // of the next.
    FakeDesktop desk(dir / ("bin" + std::to_string(n++)), false);
    if (c.registered) desk.register_types(c.filetype, c.live);
    auto r = library::lib_open(*lib, "/music/Halo/Halo 2.als");
    auto calls = desk.calls(0);
    if (c.launched.empty()) {
      ASSERT_FALSE(r) << c.filetype;
      EXPECT_EQ(r.error(), "No program on this computer opens Live sets");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(desk.calls(0).empty());
    } else {
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(calls.size(), 1u) << c.filetype;
      EXPECT_EQ(calls[0], (std::vector<std::string>{"gio", "launch", desk.desktop_file(c.launched),
                                                    "/music/Halo/Halo 2.als"}));
    }
  }
}

TEST_F(LibraryConfig, RevealAsksTheFileManagerAndFallsBackToTheFolder) {
  // Holds the characters that matter to SQL, to URIs and to gdbus arguments: an apostrophe,
  // spaces, brackets, double quotes and a percent sign.
  std::string path = "/music/It's [a] \"set\"/Halo 2%.als";
  song(1, "Halo");
  set("/x.als", 1, 1);
  {
    auto c = lib->conn.lock();
    // A bound parameter takes the path as it is, so the apostrophe cannot end an SQL literal.
    ASSERT_TRUE(c->execute("UPDATE sets SET path=?1", path));
  }
  // Everything special is percent-encoded, the percent sign itself as %25, and the slashes stay.
  const std::string uri = "file:///music/It%27s%20%5Ba%5D%20%22set%22/Halo%202%25.als";
  EXPECT_EQ(opener::file_uri(path), uri);

  {
    FakeDesktop desk(dir / "fm", true);
    ASSERT_TRUE(library::lib_reveal(*lib, path));
    auto calls = desk.calls(1);
    ASSERT_EQ(calls.size(), 1u);
    // gdbus parses its arguments as GVariant text, here an array with one single-quoted string.
    // The apostrophe in the path does not end that string early because the URI carries it as %27.
    EXPECT_EQ(calls[0], (std::vector<std::string>{
                            "gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                            "--object-path", "/org/freedesktop/FileManager1", "--method",
                            "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", "''"}));
  }
  {
    // Here gdbus is present but the call fails, so the folder is opened instead. xdg-open gets the
    // plain folder path, not an encoded URI.
    FakeDesktop desk(dir / "nofm", true, 1);
    ASSERT_TRUE(library::lib_reveal(*lib, path));
    auto calls = desk.calls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0][0], "gdbus");
    EXPECT_EQ(calls[1], (std::vector<std::string>{"xdg-open", "/music/It's [a] \"set\""}));
  }
  {
    // Without gdbus the folder is opened directly, with no failed call before it.
    FakeDesktop desk(dir / "nobus", false);
    ASSERT_TRUE(library::lib_reveal(*lib, path));
    auto calls = desk.calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"xdg-open", "/music/It's [a] \"set\""}));
  }
}

TEST_F(LibraryConfig, OpenerThatCannotStartIsAnError) {
  song(1, "Halo");
  set("/m/a.wav", 1, 1);
  exec("INSERT INTO bounces(path, song_id, file_name, mtime, size, first_seen) VALUES ('/m/a.wav', 1, 'a.wav', 1, 1, 0)");
  FakeDesktop desk(dir / "bin", false);
  // Takes the opener away after the fake desktop was set up, so starting it fails. The error has
  // to name the missing program.
  std::filesystem::remove(dir / "bin" / "xdg-open");
  auto r = library::lib_open(*lib, "/m/a.wav");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("xdg-open"), std::string::npos) << r.error();
}

// A failure part-way through any of the three lists is the answer, not a shorter state.
TEST_F(LibraryConfig, StateFailsRatherThanShortens) {
  // 300 rows for each list. The recursive query is repeated because a WITH clause belongs to a
  // single statement.
  exec(R"(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
    INSERT INTO roots(path, added_at) SELECT '/r/' || i, i FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
    INSERT INTO excludes(path) SELECT '/x/' || i FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
    INSERT INTO settings(key, value) SELECT 'k' || i, i FROM n;
  )");
  static long calls;
  auto handler = [](void* limit) { return ++calls > *static_cast<long*>(limit) ? 1 : 0; };
  long unlimited = 1L << 40;
  // Passing null removes the handler. It is called every 5 instructions here, which gives a finer
  // count to place the stops by.
  auto set_limit = [&](long* limit) {
    auto c = lib->conn.lock();
    sqlite3_progress_handler(c->raw(), 5, limit ? +handler : nullptr, limit);
  };
  set_limit(&unlimited);
  calls = 0;
  ASSERT_TRUE(library::lib_state(*lib));
  const long total = calls;
  // With three lists of equal length, one sixth, one half and nine tenths of the work lie in
  // different thirds of it. Of 600 callbacks, that is after 100, 300 and 540.
  for (long limit : {total / 6, total / 2, total * 9 / 10}) {
    set_limit(&limit);
    calls = 0;
    auto r = library::lib_state(*lib);
    EXPECT_FALSE(r) << "stopped at " << limit << " of " << total;
  }
  set_limit(nullptr);
  // Once the handler is gone, the full counts show that the interrupted reads had no lasting
  // effect.
  auto r = library::lib_state(*lib);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["roots"].size(), 300u);
  EXPECT_EQ((*r)["settings"].size(), 300u);
}

// Content settings, the settings command, the inbox watcher's restart and the content songs and
// hooks found by their text.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unicode/locid.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "command_fixture.h"
#include "content/rows.h"
#include "content/schema.h"
#include "content/settings.h"
#include "content/watch.h"
#include "core/process.h"
#include "test_util.h"
#include "web_process.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CommandTest;
using testing::WebProcess;

class ContentSettingsTest : public CommandTest {
 protected:
  // The variable is taken away before the base class sets up, and its old value is kept for
  // TearDown.
  void SetUp() override {
    // The videos folder comes from HOME's own configuration in these tests.
    if (const char* x = std::getenv("XDG_CONFIG_HOME")) old_config_ = x;
    ::unsetenv("XDG_CONFIG_HOME");
    CommandTest::SetUp();
    // The command reaches the watcher through the application. The fixture keeps a share of the
    // same object, so tests can look inside it or hold its lock.
    app.manage(content_watch);
  }
  void TearDown() override {
    // The watcher goes first, since a live one could start new scans during the wait below.
    content_watch->lock()->held.reset();
    // A scan thread holds this test's application until it ends.
    auto until = std::chrono::steady_clock::now() + 15s;
    while (content::scan_inbox_busy() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    // Reports a scan that has outlasted the 15 seconds, before the base class takes down what the
    // scan uses.
    EXPECT_EQ(content::scan_inbox_busy(), 0u);
    CommandTest::TearDown();
    if (old_config_) ::setenv("XDG_CONFIG_HOME", old_config_->c_str(), 1);
  }
  // Stays empty when the variable wasn't set, and TearDown then leaves it unset.
  std::optional<std::string> old_config_;
  // What the row itself holds, or null when there is none. Compare current(), which lays the
  // stored keys over the defaults.
  Json stored() {
    auto c = lib->conn.lock();
    return content::raw_setting(*c, "content").value_or(Json());
  }
  Json current() {
    auto c = lib->conn.lock();
    return content::settings(*c);
  }
  // Waits until the inbox scans started in this process reach `n`; the count reached.
  static std::uint64_t wait_scans(std::uint64_t n, std::chrono::milliseconds limit = 8s) {
    // The counter covers the whole process and so includes scans from earlier tests. Callers take
    // its value first and wait for that plus the scans they expect.
    auto until = std::chrono::steady_clock::now() + limit;
    while (content::scan_inbox_runs() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    // Gives the real count and not just success, so a caller also notices one scan too many.
    return content::scan_inbox_runs();
  }

  std::shared_ptr<Mutex<content::ContentWatch>> content_watch = std::make_shared<Mutex<content::ContentWatch>>();
};

// Types matter because readers ask for a number or a text by type: a floating default that turned
// into an integer would be caught here.
TEST_F(ContentSettingsTest, DefaultsKeepTheirJsonTypes) {
  enum Kind { text, integer, floating, boolean };
  struct Case {
    const char* key;
    Kind kind;
  };
  const Case cases[] = {
      {"watch_dir", text},          {"tz", text},
      {"blog_id", text},            {"user_id", text},
      {"main_time", text},          {"trial_time", text},
      {"post_slots", text},         {"min_gap_min", integer},
      {"trial_to_tt_yt", boolean},  {"hashtags", text},
      {"genres", text},             {"cta_regex", text},
      {"fb_main", boolean},         {"meta_manual", boolean},
      {"winner_mult", floating},    {"winner_ss", floating},
      {"cta_template", text},       {"ig_trial_type", text},
      {"ig_trial_share_auto", boolean}, {"trial_verified", boolean},
      {"yt_category", text},        {"hook_font", text},
      {"hook_weight", text},        {"hook_size", integer},
      {"hook_stroke", integer},     {"hook_shadow", floating},
      {"hook_y", floating},         {"hook_width", floating},
      {"hook_line", floating},      {"hook_color", text},
      {"hook_stroke_color", text},  {"render_dir", text},
      {"render_encoder", text},     {"render_width", text},
      {"render_fps", text},
  };
  Json s = current();
  // Together with the 35 different names in the table this makes the list complete: a new default
  // fails here until it gets a row above.
  ASSERT_EQ(s.size(), 35u) << s.dump();
  for (const auto& c : cases) {
    ASSERT_TRUE(s.contains(c.key)) << c.key;
    const Json& v = s[c.key];
    // The JSON library tells 120 from 120.0, so integer and floating are separate kinds.
    switch (c.kind) {
      case text: EXPECT_TRUE(v.is_string()) << c.key; break;
      case integer: EXPECT_TRUE(v.is_number_integer()) << c.key; break;
      case floating: EXPECT_TRUE(v.is_number_float()) << c.key; break;
      case boolean: EXPECT_TRUE(v.is_boolean()) << c.key; break;
    }
  }
  EXPECT_EQ(s["min_gap_min"], 120);
  EXPECT_EQ(s["hook_line"].get<double>(), 1.14);
  EXPECT_EQ(s["cta_template"], "DM me “{keyword}” and I’ll send you the song");
  EXPECT_EQ(s["cta_regex"], R"((?i)\bdm me\b)");
  EXPECT_EQ(s["watch_dir"], home.string() + "/Videos/CapCut");
  EXPECT_EQ(s["render_dir"], home.string() + "/Videos/Varnel Renders");
  // Numbers are given as text without padding, so 0.012 stays "0.012".
  EXPECT_EQ(content::s_str(s, "min_gap_min"), "120");
  EXPECT_EQ(content::s_str(s, "winner_ss"), "0.012");
  EXPECT_TRUE(stored().is_null()) << "defaults are never written";
}

TEST_F(ContentSettingsTest, FoldersFollowTheUsersVideosFolderAtEachRead) {
  fs::create_directories(home / ".config");
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the settings are read.
  std::ofstream(home / ".config" / "user-dirs.dirs") << "# written by the test\nXDG_MUSIC_DIR=\"$HOME/Music\"\n"
                                                    << "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
  Json s = current();
  EXPECT_EQ(s["watch_dir"], home.string() + "/Filme/CapCut");
  EXPECT_EQ(s["render_dir"], home.string() + "/Filme/Varnel Renders");
  // Opening the file again empties it first. The slash at the end of the new folder must not be
  // doubled in the result.
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_VIDEOS_DIR=\"/srv/clips/\"\n";
  EXPECT_EQ(current()["watch_dir"], "/srv/clips/CapCut");
}

TEST(ContentSettings, TextOfOneSetting) {
  const Json s = Json::parse(R"({"i":120,"f":120.0,"s":0.012,"t":" x ","b":true,"n":null,"a":[1],"o":{}})");
  struct Case {
    const char* key;
    const char* text;
  };
  // A float with a whole value keeps its ".0", and text is trimmed. Booleans, null, arrays,
  // objects and missing keys all give empty text, so a caller can't tell these apart.
  const Case cases[] = {{"i", "120"}, {"f", "120.0"}, {"s", "0.012"}, {"t", "x"}, {"b", ""},
                        {"n", ""},    {"a", ""},      {"o", ""},      {"missing", ""}};
  for (const auto& c : cases) EXPECT_EQ(content::s_str(s, c.key), c.text) << c.key;
}

// Stored keys are laid over the defaults one at a time, and a stored value isn't converted to the
// type of its default.
TEST_F(ContentSettingsTest, StoredValuesWinKeyByKey) {
  sql(R"(INSERT INTO settings(key, value) VALUES('content',
      '{"post_slots":null,"tz":" Europe/Berlin ","match_dir":"/m","min_gap_min":"90"}'))");
  Json s = current();
  // A stored null counts as a value: it hides the default instead of letting it through.
  EXPECT_TRUE(s["post_slots"].is_null());
  EXPECT_EQ(content::s_str(s, "post_slots"), "");
  // The blanks around a stored name are trimmed on reading, though the settings command refuses a
  // name sent with a blank in front.
  EXPECT_EQ(content::tz_of(s), "Europe/Berlin");
  EXPECT_EQ(s["match_dir"], "/m");
  EXPECT_EQ(s["main_time"], "18:00");
  // The 35 defaults plus "match_dir"; the other three stored names are defaults already and add
  // nothing.
  EXPECT_EQ(s.size(), 36u);
  // Names that are not exactly a zone of the database fall back.
  for (const char* bad : {"europe/berlin", "Mars/Base", "localtime", "", "../UTC"})
    EXPECT_EQ(content::tz_of(Json{{"tz", bad}}), "America/New_York") << bad;
  sql("UPDATE settings SET value='[1,2]' WHERE key='content'");
  // A row that is an array, or no JSON at all, is passed over and the defaults stand alone.
  EXPECT_EQ(current().size(), 35u);
  sql("UPDATE settings SET value='{not json' WHERE key='content'");
  EXPECT_EQ(current().size(), 35u);
}

TEST_F(ContentSettingsTest, PatchesAreCheckedThenMergedAsSent) {
  // The open bracket is never closed. The refusal comes before any write, so there is neither a
  // row nor an event afterwards.
  EXPECT_EQ(error("content_set_settings", {{"patch", {{"cta_regex", "(dm"}}}}),
            "That CTA pattern isn't valid: missing ): (dm");
  EXPECT_TRUE(stored().is_null());
  EXPECT_TRUE(app.events().empty());
  // A value that isn't text is not checked as a pattern but stored as sent; the valid pattern two
  // lines down then replaces it.
  ok("content_set_settings", {{"patch", {{"cta_regex", 7}}}});
  ok("content_set_settings", {{"patch", {{"min_gap_min", "90"}, {"hashtags", nullptr}}}});
  ok("content_set_settings", {{"patch", {{"cta_regex", R"((?i)\bsend me\b)"}}}});
  // The three patches add up in one object. The null stays in the row as null and doesn't remove
  // its key, and "90" stays text.
  EXPECT_EQ(stored(), Json::parse(R"({"cta_regex":"(?i)\\bsend me\\b","hashtags":null,"min_gap_min":"90"})"));
  // One event for each patch that was stored; the refused one adds none.
  EXPECT_EQ(app.events().size(), 3u);
  for (auto& e : app.events()) EXPECT_EQ(e.event, "content-changed");
  // The argument must be an object.
  EXPECT_FALSE(call("content_set_settings", {{"patch", "x"}}));
}

TEST_F(ContentSettingsTest, NulInTheWatchFolderStoresNothing) {
  Json patch = Json::object();
  // The length is given because the text would otherwise end at the NUL: five bytes keep "/b",
  // while a plain literal would stop at "/a".
  patch["watch_dir"] = std::string("/a\0/b", 5);
  EXPECT_EQ(error("content_set_settings", {{"patch", patch}}), "A folder path can't contain a NUL byte");
  EXPECT_TRUE(stored().is_null());
  // The refusal also comes before the watcher is touched, so none has been started.
  EXPECT_FALSE(content_watch->lock()->held);
}

// Each patch that names the folder moves the start time, replaces the watcher and starts a scan,
// even when the folder is the same as before.
TEST_F(ContentSettingsTest, WatchFolderRestartsTheWatcherAndScansOnVideos) {
  fs::path dir = tmp / "exports";
  fs::create_directories(dir);
  // Taken before the first patch, so the counts below are relative to it: two scans for the two
  // patches, a third for the new video.
  auto base = content::scan_inbox_runs();
  ok("content_set_settings", {{"patch", {{"watch_dir", dir.string()}}}});
  auto first = stored()["watch_since"].get<std::int64_t>();
  // Lets the clock move on, since the second start has to be strictly later than the first.
  std::this_thread::sleep_for(5ms);
  ok("content_set_settings", {{"patch", {{"watch_dir", dir.string()}}}});
  auto second = stored()["watch_since"].get<std::int64_t>();
  EXPECT_GT(second, first) << "the same folder again still moves the start";
  EXPECT_TRUE(content_watch->lock()->held);
  ASSERT_EQ(wait_scans(base + 2), base + 2) << "each stored folder starts one scan";

  // A patch without the folder leaves the watcher as it is and scans nothing.
  auto* watcher = content_watch->lock()->held.get();
  // Watching the pointer shows that the watcher is the same object and wasn't rebuilt. It is used
  // for comparison alone.
  ok("content_set_settings", {{"patch", {{"genres", "house"}}}});
  EXPECT_EQ(content_watch->lock()->held.get(), watcher);

  // One batch holding a video starts one scan, however many files it names.
  std::ofstream(dir / "x.mp4") << "not really a video";
  // A text file in the same folder; it must not lead to a scan of its own.
  std::ofstream(dir / "notes.txt") << "x";
  // Dated before the folder was chosen: the scan passes it over instead of waiting for it.
  fs::last_write_time(dir / "x.mp4", fs::file_time_type::clock::now() - 1h);
  EXPECT_EQ(wait_scans(base + 3), base + 3);
  // The wait above ends as soon as the third scan is counted. This pause gives a surplus scan time
  // to appear before the count is compared again.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(content::scan_inbox_runs(), base + 3);
  // A folder that does not exist is not watched.
  ok("content_set_settings", {{"patch", {{"watch_dir", (tmp / "missing").string()}}}});
  // The earlier watcher is dropped as well, so the old folder isn't watched on under the new
  // setting.
  EXPECT_FALSE(content_watch->lock()->held);
}

// Holds one lock and checks that the other is free. A command that kept the database while waiting
// for the watcher would stall whoever needs the database meanwhile.
TEST_F(ContentSettingsTest, TheDatabaseIsFreeWhileTheWatcherIsRestarted) {
  fs::path dir = tmp / "exports";
  fs::create_directories(dir);
  std::promise<void> got_db;
  std::future<shell::Answer> answer;
  {
    // Holding the watcher's lock, the command must still let go of the database before it waits.
    auto held = content_watch->lock();
    // The answer comes as a future, so this thread can keep the watcher's lock while the command
    // runs up against it.
    answer = app.send("content_set_settings", {{"patch", {{"watch_dir", dir.string()}}}});
    // The database is locked on a thread of its own, so a lock that never comes ends in a timed
    // wait below instead of hanging the test here.
    std::thread([&] {
      auto c = lib->conn.lock();
      got_db.set_value();
    }).detach();
    EXPECT_EQ(got_db.get_future().wait_for(5s), std::future_status::ready)
        << "the command holds the database while it waits for the watcher";
    // Running into the timeout is the wanted result: the command is still waiting for the
    // watcher's lock, so the check above really happened during the wait.
    EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
  }
  // The block has ended and released the watcher's lock, so the command can now finish.
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(answer.get());
  EXPECT_TRUE(content_watch->lock()->held);
}

TEST(ContentWatch, VideoFilesByExtension) {
  struct Case {
    const char* path;
    bool video;
  };
  // The last extension decides, in any case: "clip.mp4.part" is no video. A name that is just
  // ".mp4" has no extension, while ".hidden.mov" has one, and a dot in a folder's name doesn't
  // count.
  const Case cases[] = {
      {"/in/clip.mp4", true},   {"/in/clip.MP4", true},      {"clip.Mov", true},     {"/in/a.b.m4v", true},
      {"/in/clip.mp4.part", false}, {"/in/.mp4", false},     {"/in/mp4", false},     {"/in.mp4/clip", false},
      {"/in/clip.mp\xff", false}, {"/in/clip.", false},      {"/in/.hidden.mov", true},
  };
  for (const auto& c : cases) EXPECT_EQ(content::is_video(c.path), c.video) << c.path;
}

TEST_F(ContentSettingsTest, SongsAndHooksByTheirText) {
  // Songs 2 and 3 share a name but for its case, and of the two just 3 is active; song 1 is active
  // but hidden. The links checked below depend on these flags.
  sql("INSERT INTO songs(id, name, folder, group_key, created_at, active, hidden) VALUES"
      "(1, 'Hidden Gem', '/a', 'a', 0, 1, 1), (2, 'Night Drive', '/b', 'b', 0, 0, 0),"
      "(3, 'NIGHT DRIVE', '/c', 'c', 0, 1, 0), (4, 'Summer', '/d', 'd', 0, 1, 0)");
  // The connection stays locked to the end of the test, and the helpers below all work through it.
  auto c = lib->conn.lock();
  // value() throws on a database error, so what is left is the id, or nothing for a blank text.
  auto song = [&](const char* t) { return content::song_id_for(*c, t).value(); };
  auto hook = [&](const char* t) { return content::hook_id_for(*c, t).value(); };
  // Gives -1 when the table can't be counted, so an error isn't taken for an empty table.
  auto count = [&](const char* table) {
    return c->query_int(std::string("SELECT COUNT(*) FROM ") + table)->value_or(-1);
  };

  EXPECT_FALSE(song(" \t\u3000 "));
  EXPECT_FALSE(hook("\n"));
  EXPECT_EQ(count("c_songs") + count("c_hooks"), 0) << "blank texts write nothing";

  auto summer = song(" Summer ");
  ASSERT_TRUE(summer);
  // The second spelling finds the row made by the first. The title keeps the first spelling,
  // trimmed.
  EXPECT_EQ(song("summer"), summer);
  EXPECT_EQ(c->query_text("SELECT title FROM c_songs WHERE id=?1", *summer)->value_or(""), "Summer");
  EXPECT_EQ(c->query_int("SELECT library_song_id FROM c_songs WHERE id=?1", *summer)->value_or(0), 4);
  auto gem = song("hidden gem");
  // The hidden song gets a row of its own in c_songs but no link to the library.
  EXPECT_FALSE(c->query_int("SELECT library_song_id FROM c_songs WHERE id=?1", *gem)->has_value());
  auto drive = song("Night drive");
  // Song 2 bears the name too but is inactive, so the link goes to song 3.
  EXPECT_EQ(c->query_int("SELECT library_song_id FROM c_songs WHERE id=?1", *drive)->value_or(0), 3);
  // SQLite's NOCASE leaves É and é apart, so these two texts make two rows.
  EXPECT_NE(song("Été"), song("été")) << "NOCASE folds ASCII letters only";

  auto h = hook("POV: the drop");
  // An archived hook is still found by its text, which keeps a second copy from being made.
  ASSERT_TRUE(c->execute("UPDATE c_hooks SET archived=1 WHERE id=?1", *h));
  EXPECT_EQ(hook("  pov: THE DROP "), h);
  // Text and flag are joined into one value: the "1" at the end shows that the lookup neither
  // renamed the hook nor took it out of the archive.
  EXPECT_EQ(c->query_text("SELECT text || archived FROM c_hooks WHERE id=?1", *h)->value_or(""), "POV: the drop1");
  EXPECT_NE(hook("pov:  the drop"), h) << "inner spaces are part of the text";

  // A query without rows is an error here and not an empty value, so callers have to expect it.
  EXPECT_EQ(content::one_int(*c, "SELECT id FROM c_songs WHERE id=-1").error(), "Query returned no rows");
}

// An older database, from before the keyword column, is migrated under a Turkish locale: the
// keyword is still lower-cased as everywhere else.
TEST(ContentMigration, KeywordFillIgnoresTheLocale) {
  TempDir tmp;
  auto c = db::Connection::open(tmp / "library.db");
  ASSERT_TRUE(c);
  // The first run builds the tables as they are now. Dropping the column afterwards gives the
  // older shape that the second run has to fill.
  ASSERT_TRUE(content::migrate(*c));
  // The caption has the keyword in capitals and quotes on its second line with blanks after it, so
  // finding it takes more than a look at the end of the text.
  ASSERT_TRUE(c->exec(R"(
      INSERT INTO c_songs(id, title, created_at) VALUES (1, 'Song', 0);
      INSERT INTO c_videos(id, source_path, song_id, created_at) VALUES (1, '/v.mp4', 1, 0);
      INSERT INTO c_variants(video_id, variant_no, caption) VALUES (1, 1, 'Out now
DM me "VIP"  ');
      ALTER TABLE c_songs DROP COLUMN dm_keyword;)"));
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale before = icu::Locale::getDefault();
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  auto st = content::migrate(*c);
  // Put back before the result is checked, because a failed ASSERT returns at once and would leave
  // the Turkish locale to the tests that follow.
  icu::Locale::setDefault(before, status);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(c->query_text("SELECT dm_keyword FROM c_songs WHERE id=1")->value_or(""), "vip");
}

// Killed at any moment of a run of settings changes, the stored object is always whole.
TEST(ContentSettingsCrash, TheRowIsAlwaysOneObject) {
  TempDir tmp;
  { ASSERT_TRUE(Library::open(tmp / "data")); }
  // A fixed seed gives the same series of delays on each run, though where a kill lands still
  // depends on the machine.
  std::mt19937 rng(51);
  int seen = 0;
  // The rounds share one database, so each child starts from whatever the kill before it left
  // behind.
  for (int round = 0; round < 200; ++round) {
    // Through this pipe the child reports that its first write is done.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      // The library is opened after the fork, because an SQLite connection must not be carried
      // over into a child process.
      auto lib = Library::open(tmp / "data");
      if (!lib) ::_exit(2);
      testing::TestApp app;
      app.manage(*lib);
      // The loop has no end of its own: the child leaves through the kill, or through _exit when
      // something fails, and so never returns into the test framework.
      for (int i = 0;; ++i) {
        // The filler grows from 0 to 6111 bytes (63 times 97) and starts again, so the row keeps
        // changing its size between writes.
        Json patch{{"round", round}, {"i", i}, {"blob", std::string(static_cast<std::size_t>(i % 64) * 97, 'x')}};
        (void)content::content_set_settings(app, **lib, patch);
        // Opening the library takes longer than the kill's window: the clock starts at the writes.
        if (i == 0 && ::write(ready[1], "r", 1) != 1) ::_exit(3);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the first write is reported. The parent has closed its own writing end, so a
    // child that dies early gives 0 bytes and a failed check instead of an endless wait.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "round " << round;
    ::close(ready[0]);
    // Somewhere from 0 to just under 40 milliseconds, so the kills fall at different points of a
    // write.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Makes sure that the signal ended the child. One that left by itself with code 2 or 3 would
    // have tested nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;
    auto c = db::Connection::open(tmp / "data" / "library.db");
    ASSERT_TRUE(c);
    auto text = c->query_text("SELECT value FROM settings WHERE key='content'");
    ASSERT_TRUE(text) << text.error();
    // A missing row is allowed but not counted, as there is no object to check.
    if (!*text) continue;
    auto parsed = parse_json(**text);
    ASSERT_TRUE(parsed && parsed->is_object()) << "round " << round << ": " << **text;
    ++seen;
  }
  // Guards against an empty success: of the 200 rounds more than 150 must have had a row to look
  // at.
  EXPECT_GT(seen, 150);
}

// The zone check through the loopback program: refused names store nothing, open nothing and
// announce nothing.
TEST(ContentSettingsWeb, ZoneNamesAreCheckedAgainstTheDatabaseList) {
  TempDir home;
  WebProcess web(home, {{"KELDRIN_TEST_COMMANDS", "1"}});
  ASSERT_GT(web.port(), 0) << web.stderr_text();
  fs::path db;
  for (auto& e : fs::recursive_directory_iterator(home / "data"))
    if (e.path().filename() == "library.db") db = e.path();
  ASSERT_FALSE(db.empty());
  // Reads the row from outside and waits up to 5 seconds for a lock held by the program. The text
  // given on failure can't equal the row kept for comparison.
  auto row = [&] {
    auto out = process::run({"sqlite3", "-cmd", ".timeout 5000", db.string(),
                             "SELECT value FROM settings WHERE key='content'"});
    return out ? out->out : std::string("sqlite3 failed");
  };
  // Puts a known row in place before the refused names are tried, so "unchanged" has something to
  // be measured against.
  ASSERT_EQ(web.ipc("content_set_settings", {{"patch", {{"genres", "techno"}}}}).first, 200);
  const std::string before = row();
  ASSERT_NE(before.find("techno"), std::string::npos);

  // Kept until the event stream is connected; a change announced earlier would be missed by the
  // count at the end.
  std::promise<void> ready;
  auto events = std::async(std::launch::async, [&] {
    auto c = web.client();
    std::string got;
    bool signalled = false;
    c.Get("/events", [&](const char* d, std::size_t n) {
      // Text arrives in pieces cut at any point, so the searches run over all that has come in so
      // far and not over the new piece.
      got.append(d, n);
      // The flag keeps set_value to a single call, as a second one would throw.
      if (!signalled && got.find(": connected") != std::string::npos) signalled = true, ready.set_value();
      // Returning false ends the request. The test sends the event "last" itself once it has
      // finished.
      return got.find("event: last") == std::string::npos;
    });
    return got;
  });
  ready.get_future().wait();

  // Every open of the program while the refused names go in, seen from outside.
  fs::path trace = home.path() / "openat.txt", trace_err = home.path() / "strace.txt";
  pid_t tracer = 0;
  {
    std::string pid = std::to_string(web.pid());
    // With -f the tracer covers the program's threads and its children. The trace goes to one
    // file, the tracer's own messages to another.
    std::vector<std::string> args = {"/usr/bin/strace", "-f", "-e", "trace=openat", "-o", trace.string(), "-p", pid};
    std::vector<char*> argv;
    // The array points into the strings of args, which therefore have to stay alive and unchanged
    // until the spawn is done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 2 of the tracer goes to a file, where the loop below looks for the word
    // "attached".
    posix_spawn_file_actions_addopen(&fa, 2, trace_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&tracer, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    auto until = std::chrono::steady_clock::now() + 10s;
    std::string err;
    while (err.find("attached") == std::string::npos && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      std::ifstream f(trace_err);
      err.assign(std::istreambuf_iterator<char>(f), {});
    }
    // Without an attached tracer the trace would be empty, and the check for opened files would
    // pass without having seen anything.
    ASSERT_NE(err.find("attached"), std::string::npos) << err;
    std::this_thread::sleep_for(300ms);
  }
  // Wrong case, a leading blank, paths that lead out of the zone folder, files that aren't zones,
  // a file URL and the empty name: none of them is exactly a name from the list.
  const char* refused[] = {"Mars/Base", "europe/berlin", " Europe/Berlin", "../../../etc/passwd", "/etc/localtime",
                           "localtime", "posixrules",    "zone.tab",       "file:/etc/passwd",    ""};
  for (const char* name : refused) {
    auto [status, body] = web.ipc("content_set_settings", {{"patch", {{"tz", name}}}});
    EXPECT_EQ(status, 400) << name;
    // The name is repeated in the message just as it was sent, blank and all; the empty name gives
    // a pair of quotes with nothing between them.
    EXPECT_EQ(body, Json(std::string("Unknown time zone \"") + name + "\"")) << name;
    EXPECT_EQ(row(), before) << name;
  }
  ::kill(tracer, SIGINT);
  ::waitpid(tracer, nullptr, 0);
  // Read after the tracer has ended and been waited for, so the trace is complete.
  std::ifstream f(trace);
  std::string opens((std::istreambuf_iterator<char>(f)), {});
  for (const char* file : {"/etc/passwd", "zone.tab", "posixrules"})
    EXPECT_EQ(opens.find(file), std::string::npos) << file << " was opened:\n" << opens;

  // Names of other forms are accepted as well, such as the alias US/Eastern and the fixed offset
  // Etc/GMT+5.
  for (const char* name : {"Europe/Berlin", "US/Eastern", "Etc/GMT+5"}) {
    EXPECT_EQ(web.ipc("content_set_settings", {{"patch", {{"tz", name}}}}).first, 200) << name;
    EXPECT_NE(row().find(std::string("\"tz\":\"") + name + "\""), std::string::npos) << name;
  }
  ASSERT_EQ(web.ipc("test_emit", {{"event", "last"}, {"payload", nullptr}}).first, 200);
  // Returns once the stream has seen "last", and by then the changes announced before it have
  // arrived too.
  std::string got = events.get();
  std::size_t changes = 0;
  for (auto at = got.find("event: content-changed"); at != std::string::npos;
       at = got.find("event: content-changed", at + 1))
    ++changes;
  // One for each of the three accepted zones. The "techno" patch went in before the stream was
  // opened, and the ten refused names add nothing.
  EXPECT_EQ(changes, 3u) << "only the stored zones announce a change:\n" << got;
}

}  // namespace
}  // namespace keldrin

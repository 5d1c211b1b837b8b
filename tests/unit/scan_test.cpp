/*
 * Runs the library scan against real set files in a temporary directory and checks what it leaves
 * in the database, in the log file and among the events sent to the app. Most tests follow one
 * path: write sets, give them modification times, register a root, scan and query, then change the
 * disk or the rows and scan again. Those times matter because they decide which sets are read
 * again, count as saves or earn studio time. Two tests outside the fixture form a pair, where one
 * runs the other as a child process and kills it in mid-write. The scan takes the connection lock
 * itself, so a test that calls it directly first closes the block holding that lock.
 */
#include "library/scan.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "core/db.h"
#include "core/local_time.h"
#include "library/library.h"
#include "scan_fixture.h"
#include "shell/commands.h"
#include "zone_scope.h"

using namespace keldrin;
using namespace scanfx;
using namespace std::chrono_literals;

// POSIX leaves it to the program to declare this; the crash test copies it to build the child's
// environment.
extern char** environ;

namespace {

// One day in milliseconds, 24 * 60 * 60 * 1000, the unit that set_mtime takes.
constexpr std::int64_t kDay = 86'400'000;
using library::ScanSummary;

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib = app.open_library();
    ASSERT_TRUE(lib);
  }
  // Runs before the members are destroyed, so a worker started by the last scan is done with app
  // by then.
  void TearDown() override { ASSERT_TRUE(wait_idle(*lib)); }

  // Uses EXPECT because ASSERT cannot return a value. After a failed scan the test goes on with an
  // empty summary, so its own counts are likely to fail too.
  ScanSummary scan_ok() {
    auto r = library::scan(app, *lib);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(ScanSummary{});
  }
  // A failed query and a missing or NULL value both come back as nullopt.
  std::optional<std::string> text(const std::string& sql, const std::string& arg) {
    auto c = lib->conn.lock();
    auto r = c->query_text(sql, arg);
    return r ? *r : std::nullopt;
  }
  // Gives -1 for a failed query as well as for no value, so two lookups that both fail compare
  // equal. Song ids are passed as strings too.
  std::int64_t number(const std::string& sql, const std::string& arg) {
    auto c = lib->conn.lock();
    auto r = c->query_int(sql, arg);
    return r && *r ? **r : -1;
  }
  // Reads the tempo from the JSON summary stored with the set. A set that could not be parsed has
  // no summary and gives nullopt.
  std::optional<double> bpm(const fs::path& set) {
    auto info = text("SELECT info FROM sets WHERE path=?1", set.string());
    if (!info) return std::nullopt;
    auto j = Json::parse(*info);
    return j["bpm"].is_number() ? std::optional(j["bpm"].get<double>()) : std::nullopt;
  }

  // Members are destroyed in reverse order: the library pointer, then the app, then the directory
  // with the set files.
  TempDir tmp;
  // The command table is needed for app.call("lib_scan"), which looks the command up by name.
  keldrin::testing::TestApp app{shell::commands()};
  std::shared_ptr<Library> lib;
};

}  // namespace

TEST_F(ScanTest, SetsUnderARootBecomeSongsAfterOneScan) {
  auto music = tmp / "music";
  auto old = now_ms() - 3 * kDay;
  auto nd1 = music / "Night Drive Project" / "Night Drive.als";
  auto nd2 = music / "Night Drive Project" / "Night Drive 2.als";
  auto halo = music / "Halo" / "Halo v3.als";
  auto broken = music / "Halo" / "Broken.als";
  write_set(nd1, set_xml(120));
  write_set(nd2, set_xml(124.5, 3));
  write_set(music / "Night Drive Project" / "Backup" / "Night Drive 2 [2024-05-01 101500].als", set_xml(1));
  write_set(halo, set_xml(90));
  fs::create_directories(broken.parent_path());
  std::ofstream(broken) << "<Ableton/>";  // plain XML, not gzip
  // Times are set after the files are written, since writing would renew them. Halo v3.als keeps
  // its fresh time and so becomes the one reported save.
  set_mtime(nd1, old);
  set_mtime(nd2, old + kDay);
  set_mtime(broken, old);
  add_root(*lib, music);
  add_root(*lib, music / "Halo");  // nested: its sets are found twice and stored once

  auto sum = scan_ok();
  // Five files lie on disk, but the one in Backup is not a set of its own, which leaves 4. The
  // broken file counts as parsed and as an error. The songs are Night Drive (two versions), Halo
  // and Broken.
  EXPECT_EQ(sum.sets, 4u);
  EXPECT_EQ(sum.parsed, 4u);
  EXPECT_EQ(sum.errors, 1u);
  EXPECT_EQ(sum.songs, 3);
  EXPECT_EQ(count(*lib, "SELECT COUNT(*) FROM sets"), 4);

  // Both versions of the night drive are one song, named and dated after the older one.
  auto song = number("SELECT song_id FROM sets WHERE path=?1", nd1.string());
  EXPECT_EQ(number("SELECT song_id FROM sets WHERE path=?1", nd2.string()), song);
  // In SQLite a NULL in any of the three columns would make the whole joined text NULL, so one
  // comparison covers them all.
  EXPECT_EQ(
      text("SELECT name || '|' || group_key || '|' || folder FROM songs WHERE id=?1", std::to_string(song)),
      "Night Drive|night drive|" + nd1.parent_path().string());
  EXPECT_EQ(number("SELECT created_at FROM songs WHERE id=?1", std::to_string(song)), old);
  EXPECT_EQ(number("SELECT backups FROM sets WHERE path=?1", nd2.string()), 1);
  EXPECT_EQ(bpm(nd2), 124.5);
  // The version suffix is dropped from the name: "Halo v3" becomes "Halo".
  EXPECT_EQ(text("SELECT name FROM songs WHERE id=(SELECT song_id FROM sets WHERE path=?1)", halo.string()),
            "Halo");

  // The unreadable set keeps its error, not a summary, and counts as read.
  EXPECT_EQ(text("SELECT info FROM sets WHERE path=?1", broken.string()), std::nullopt);
  EXPECT_TRUE(
      text("SELECT parse_error FROM sets WHERE path=?1", broken.string()).value_or("").starts_with("xml: "));
  // The version is stored with a failure too, since a row with an older version is read again.
  EXPECT_EQ(number("SELECT parser_version FROM sets WHERE path=?1", broken.string()), library::kParserVersion);

  // Four readings: one progress event at the end. Only the set modified just now is a save.
  auto progress = payloads(app, "library-progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0], (Json{{"done", 4}, {"total", 4}}));
  auto saves = payloads(app, "library-saves");
  ASSERT_EQ(saves.size(), 1u);
  ASSERT_EQ(saves[0].size(), 1u);
  EXPECT_EQ(saves[0][0]["path"], halo.string());
  EXPECT_EQ(saves[0][0]["file_name"], "Halo v3.als");
  EXPECT_EQ(saves[0][0]["new_version"], true);
  EXPECT_FALSE(saves[0][0].contains("prev_mtime"));
}

TEST_F(ScanTest, ASavedSetIsReadAgainAndAnUnchangedOneIsNot) {
  auto a = tmp / "music" / "A" / "Alpha.als";
  auto b = tmp / "music" / "B" / "Beta.als";
  write_set(a, set_xml(100));
  write_set(b, set_xml(110));
  auto old = now_ms() - kDay;
  set_mtime(a, old);
  set_mtime(b, old);
  add_root(*lib, tmp / "music");
  EXPECT_EQ(scan_ok().parsed, 2u);
  // Both files were a day old when first found, so being new to the database is not enough to
  // count as a save.
  EXPECT_EQ(payloads(app, "library-saves").size(), 0u);
  auto song = number("SELECT song_id FROM sets WHERE path=?1", a.string());

  // Saved again just now: read again, reported as a save of the same song, song unchanged.
  write_set(a, set_xml(99));
  // The mark is an index into all events, whatever their name, so payloads() from here on sees
  // only what the next scan sends.
  auto mark = app.events().size();
  auto sum = scan_ok();
  EXPECT_EQ(sum.parsed, 1u);
  EXPECT_EQ(sum.sets, 2u);
  EXPECT_EQ(bpm(a), 99.0);
  EXPECT_EQ(bpm(b), 110.0);
  auto saves = payloads(app, "library-saves", mark);
  ASSERT_EQ(saves.size(), 1u);
  // Comparing the whole array also fails on an extra key, such as prev_mtime.
  EXPECT_EQ(saves[0],
            (Json::array({Json{{"song_id", song},
                               {"path", a.string()},
                               {"file_name", "Alpha.als"},
                               {"mtime", number("SELECT mtime FROM sets WHERE path=?1", a.string())},
                               {"new_version", false}}})));
  EXPECT_EQ(number("SELECT song_id FROM sets WHERE path=?1", a.string()), song);

  // Nothing changed: nothing read, no save.
  mark = app.events().size();
  EXPECT_EQ(scan_ok().parsed, 0u);
  EXPECT_EQ(payloads(app, "library-saves", mark).size(), 0u);
  EXPECT_EQ(payloads(app, "library-progress", mark).size(), 0u);

  // A result of an older reader is read again.
  {
    auto c = lib->conn.lock();
    // The file itself is untouched, so only the state of the row can cause the reading. Clearing
    // info makes the tempo check below prove that the summary was written again.
    ASSERT_TRUE(c->execute("UPDATE sets SET parser_version=0, info=NULL WHERE path=?1", b.string()));
  }
  EXPECT_EQ(scan_ok().parsed, 1u);
  EXPECT_EQ(bpm(b), 110.0);
}

TEST_F(ScanTest, AVanishedSetIsForgottenButAVanishedRootKeepsItsSets) {
  auto drive = tmp / "drive";
  auto home = tmp / "home";
  auto gone = home / "Gone.als";
  auto kept = home / "Kept.als";
  auto away = drive / "Away.als";
  for (auto& p : {gone, kept, away}) write_set(p, set_xml(120));
  add_root(*lib, home);
  add_root(*lib, drive);
  EXPECT_EQ(scan_ok().sets, 3u);
  auto gone_song = number("SELECT song_id FROM sets WHERE path=?1", gone.string());
  {
    auto c = lib->conn.lock();
    // Points the song at the file about to vanish, so that the later check for NULL has something
    // to clear.
    ASSERT_TRUE(c->execute("UPDATE songs SET current_set=?1 WHERE id=?2", gone.string(), gone_song));
  }

  fs::remove(gone);
  fs::rename(drive, tmp / "unplugged");  // the whole root is missing, as with an unmounted drive
  auto sum = scan_ok();
  // The summary counts the sets found on disk, here only Kept.als, while the row of Away.als stays
  // in the database.
  EXPECT_EQ(sum.sets, 1u);
  EXPECT_EQ(number("SELECT COUNT(*) FROM sets WHERE path=?1", gone.string()), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM sets WHERE path=?1", away.string()), 1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM sets WHERE path=?1", kept.string()), 1);
  // The song stays, without sets, and no longer points at the lost file.
  EXPECT_EQ(
      number("SELECT COUNT(*) FROM songs WHERE id=?1 AND current_set IS NULL", std::to_string(gone_song)), 1);
  // Three songs are stored, but the one left without sets is not counted.
  EXPECT_EQ(sum.songs, 2);

  // Removing the root itself lets its sets go.
  {
    auto c = lib->conn.lock();
    ASSERT_TRUE(c->execute("DELETE FROM roots WHERE path=?1", drive.string()));
  }
  scan_ok();
  EXPECT_EQ(number("SELECT COUNT(*) FROM sets WHERE path=?1", away.string()), 0);
  EXPECT_EQ(count(*lib, "SELECT COUNT(*) FROM sets"), 1);
}

TEST_F(ScanTest, AFailedWriteLeavesSetsAndSongsAsTheyWere) {
  auto music = tmp / "music";
  write_set(music / "One.als", set_xml(120));
  add_root(*lib, music);
  scan_ok();
  write_set(music / "Two.als", set_xml(120));
  write_set(music / "Zed" / "Poison.als", set_xml(120));
  fs::remove(music / "One.als");
  {
    auto c = lib->conn.lock();
    // The trigger makes the insert of one set fail after other changes may have been made in the
    // same transaction. It stays in the database, so the requested scan further down fails as
    // well.
    ASSERT_TRUE(
        c->exec("CREATE TRIGGER poison BEFORE INSERT ON sets WHEN NEW.file_name='Poison.als' BEGIN SELECT "
                "RAISE(ABORT, 'poisoned set'); END"));
  }
  auto r = library::scan(app, *lib);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("poisoned set"), std::string::npos) << r.error();
  // The song made for Two.als and the forgetting of One.als went back with the rest.
  EXPECT_EQ(count(*lib, "SELECT COUNT(*) FROM songs"), 1);
  // The joined names equal 'One.als' only if that is the single row left.
  EXPECT_EQ(count(*lib, "SELECT group_concat(file_name) = 'One.als' FROM sets"), 1);
  // A transaction left open would make the next BEGIN on this connection fail.
  EXPECT_FALSE(lib->conn.lock()->in_transaction());

  // From the scan thread, a failure is sent as null.
  library::request_scan(app);
  ASSERT_TRUE(wait_count(app, "library-changed", 1, 30s));
  // Index 0 is the requested scan's event, because direct calls to library::scan send no
  // library-changed.
  EXPECT_EQ(payloads(app, "library-changed")[0], Json(nullptr));
}

TEST_F(ScanTest, RequestsDuringAScanGiveExactlyOneMore) {
  write_set(tmp / "music" / "A.als", set_xml(120));
  add_root(*lib, tmp / "music");
  {
    // The first scan waits for the lock; three more requests arrive meanwhile.
    auto held = lib->conn.lock();
    // The command answers at once, before any scanning.
    EXPECT_EQ(app.call("lib_scan"), Json(nullptr));
    // Gives the scan thread time to start and block on the lock, so the requests below arrive
    // while a scan is under way.
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 3; ++i) library::request_scan(app);
    EXPECT_TRUE(lib->scanning.load());
  }
  ASSERT_TRUE(wait_idle(*lib));
  auto changed = payloads(app, "library-changed");
  // One event for the first scan and one for the three requests together. The second scan finds
  // the set unchanged and parses nothing.
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0]["sets"], 1);
  EXPECT_EQ(changed[0]["parsed"], 1);
  EXPECT_EQ(changed[1]["parsed"], 0);
}

// The child half of the crash test: scans with a hook that stops the process in the middle of
// the write transaction and tells the parent, which then kills it.
TEST(ScanCrash, Child) {
  // Holds the parent's temporary directory and also serves as the switch: without it, an ordinary
  // run skips this test.
  const char* dir = std::getenv("KELDRIN_SCAN_CHILD");
  if (!dir) GTEST_SKIP() << "runs only as the child of KillDuringTheWriteLeavesAUsableDatabase";
  ::alarm(120);  // never outlive a parent that failed before killing us
  auto lib = Library::open(fs::path(dir) / "data");
  ASSERT_TRUE(lib);
  keldrin::testing::TestApp app;
  {
    auto c = (*lib)->conn.lock();
    // A small page cache makes the transaction spill into the log before it commits.
    ASSERT_TRUE(c->exec("PRAGMA cache_size=8"));
    // SQLite takes a plain function pointer, so the lambda cannot capture and the counter has to
    // be static.
    static int rows = 0;
    sqlite3_update_hook(
        c->raw(),
        [](void*, int, const char*, const char* table, sqlite3_int64) {
          // The hook is called for each row changed in a rowid table, so only those of sets are
          // counted. Stopping at 200 of the 400 sets leaves the transaction half done.
          if (std::string_view(table) == "sets" && ++rows == 200) {
            // Descriptor 3 is the write end of the parent's pipe, put there when the child is
            // spawned.
            ASSERT_EQ(::write(3, "w", 1), 1);
            ::pause();
          }
        },
        nullptr);
  }
  (void)library::scan(app, **lib);
  std::_Exit(3);  // not reached: the parent kills us first
}

TEST(ScanCrash, KillDuringTheWriteLeavesAUsableDatabase) {
  TempDir tmp;
  auto music = tmp / "music";
  // Song 1, Song 31, Song 61 and so on share folder F1, so 400 sets fall into 30 folders and later
  // make 30 songs.
  for (int i = 0; i < 400; ++i)
    write_set(music / fmt::format("F{}", i % 30) / fmt::format("Song {}.als", i), set_xml(120));
  {
    // The block lets go of this library before the child opens the same data directory.
    auto lib = Library::open(tmp / "data");
    ASSERT_TRUE(lib);
    add_root(**lib, music);
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  std::string env = "KELDRIN_SCAN_CHILD=" + tmp.path().string();
  // The list holds bare pointers into environ and env, so env must stay alive and unchanged until
  // the spawn. A null pointer ends it.
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(env.data());
  envp.push_back(nullptr);
  // Runs this same test binary again, with a filter that picks only the child's half.
  char exe[] = "/proc/self/exe", filter[] = "--gtest_filter=ScanCrash.Child";
  char* argv[] = {exe, filter, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe, &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  char c = 0;
  // Blocks until the child is in mid-write. With the parent's write end closed, a child that exits
  // early gives end of file and a result of 0 instead of an endless wait.
  ASSERT_EQ(::read(fds[0], &c, 1), 1) << "the child never reached its write phase";
  ::close(fds[0]);
  // Shows that the log has content before the kill, so reopening has something to deal with.
  ASSERT_GT(fs::file_size(tmp / "data" / "library.db-wal"), 0u);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Tells a killed child from one that got past its scan and left with exit code 3.
  ASSERT_TRUE(WIFSIGNALED(status));

  auto lib = Library::open(tmp / "data");
  ASSERT_TRUE(lib) << lib.error();
  {
    auto conn = (*lib)->conn.lock();
    EXPECT_EQ(conn->query_text("PRAGMA integrity_check")->value_or(""), "ok");
    // The 200 rows were never committed, so reopening shows none of them, nor any song made for
    // them.
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM sets")->value_or(-1), 0);
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM songs")->value_or(-1), 0);
  }
  keldrin::testing::TestApp app;
  app.manage(*lib);
  auto sum = library::scan(app, **lib);
  // Waits before checking the result, since a failed ASSERT returns at once and would destroy app
  // while the worker may still use it.
  ASSERT_TRUE(wait_idle(**lib));
  ASSERT_TRUE(sum) << sum.error();
  EXPECT_EQ(sum->sets, 400u);
  EXPECT_EQ(sum->parsed, 400u);
  EXPECT_EQ(sum->songs, 30);  // the numbered versions in one folder are one song
}

TEST_F(ScanTest, SavesAreLoggedWithTheScanAndOnlyTheEarlierOfTwoRevivesAnIdleSong) {
  auto folder = tmp / "music" / "Song Project";
  auto a = folder / "Song.als", b = folder / "Song 2.als";
  write_set(a, set_xml(100));
  write_set(b, set_xml(100));
  set_mtime(a, now_ms() - 91 * kDay);
  set_mtime(b, now_ms() - 92 * kDay);
  add_root(*lib, tmp / "music");
  scan_ok();
  // The rest of the test depends on both files being versions of one song.
  ASSERT_EQ(count(*lib, "SELECT COUNT(DISTINCT song_id) FROM sets"), 1);
  EXPECT_EQ(count(*lib, "SELECT COUNT(*) FROM events WHERE type='set_saved'"), 0);

  // Both saved in one scan; the later save is logged first, yet the earlier one revives.
  const auto now = now_ms();
  write_set(a, set_xml(101));
  write_set(b, set_xml(101));
  set_mtime(a, now - 120'000);
  set_mtime(b, now - 60'000);
  scan_ok();
  EXPECT_EQ(count(*lib, "SELECT COUNT(*) FROM events WHERE type='set_saved'"), 2);
  EXPECT_EQ(count(*lib, "SELECT COUNT(*) FROM events WHERE type='song_revived'"), 1);
  EXPECT_EQ(count(*lib, "SELECT at FROM events WHERE type='song_revived'"), now - 120'000);
  // The gap runs from the song's newest earlier save, 91 days back, to the reviving save two
  // minutes before now. That is just short of 91 days, so 90 whole days. Counting from the older
  // file would give 91.
  EXPECT_EQ(count(*lib, "SELECT json_extract(data, '$.days') FROM events WHERE type='song_revived'"), 90);

  // A save the log cannot take stops the write phase: the set keeps its old time.
  {
    auto c = lib->conn.lock();
    ASSERT_TRUE(c->exec("CREATE TRIGGER poison BEFORE INSERT ON events WHEN NEW.type='set_saved' BEGIN SELECT "
                        "RAISE(ABORT, 'log refused'); END"));
  }
  write_set(a, set_xml(102));
  set_mtime(a, now);
  auto r = library::scan(app, *lib);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("log refused"), std::string::npos) << r.error();
  // The new time and the log entry are written together or not at all, so the set still looks
  // changed to the next scan and the save is not lost.
  EXPECT_EQ(number("SELECT mtime FROM sets WHERE path=?1", a.string()), now - 120'000);
}

TEST_F(ScanTest, YesterdaysStudioTimeComesFromTheSetAndItsBackupCopyOnce) {
  const auto yesterday = local::today() - date::days(1);
  const auto key = local::key(yesterday);
  // Turns a wall clock time of yesterday into an instant: 10:15 is 615 minutes, or 36,900,000 ms
  // into the day.
  auto at = [&](int h, int m) { return local::to_instant(yesterday, (h * 60 + m) * 60'000LL).ms; };
  auto folder = tmp / "music" / "Song Project";
  write_set(folder / "Song.als", set_xml(120));
  set_mtime(folder / "Song.als", at(10, 50));
  // The stamp in the name, 101500, agrees with the modification time of 10:15 given below.
  auto copy = folder / "Backup" / ("Song [" + key + " 101500].als");
  write_set(copy, set_xml(120));
  set_mtime(copy, at(10, 15));
  add_root(*lib, tmp / "music");

  scan_ok();
  const auto song = number("SELECT song_id FROM sets WHERE file_name=?1", "Song.als");
  // Day and song together form the key, shared by the session ("saves:") and its event
  // ("savetime:"), so a day has at most one of each per song.
  const std::string id = key + ":" + std::to_string(song);
  // The saves at 10:15 and 10:50 lie 35 minutes apart; the scan credits 20 minutes on top of that
  // span.
  EXPECT_EQ(number("SELECT active_ms FROM sessions WHERE id=?1", "saves:" + id), 55 * 60'000);
  EXPECT_EQ(number("SELECT saves FROM sessions WHERE id=?1", "saves:" + id), 2);
  EXPECT_EQ(number("SELECT COUNT(*) FROM events WHERE id LIKE ?1", "savetime:" + key + ":%"), 1);
  EXPECT_EQ(number("SELECT json_extract(data, '$.minutes') FROM events WHERE id=?1", "savetime:" + id), 55);
  EXPECT_FALSE(payloads(app, "game-changed").empty());

  // Counts the lines of the log file, to show that a repeated scan appends nothing there either,
  // not just nothing to the events table.
  auto lines = [&] {
    std::ifstream in(lib->events_path);
    std::size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  };
  const auto events = count(*lib, "SELECT COUNT(*) FROM events");
  const auto logged = lines();
  const auto mark = app.events().size();
  scan_ok();
  EXPECT_EQ(count(*lib, "SELECT COUNT(*) FROM events"), events);
  EXPECT_EQ(lines(), logged);
  EXPECT_TRUE(payloads(app, "game-changed", mark).empty());
}

TEST_F(ScanTest, CopiedSetsEarnNoStudioTimeButASetSavedNowDoes) {
  // Must come before local::today(), so that the day, its key and its bounds all belong to the
  // same zone.
  keldrin::testing::ZoneScope zone("Europe/Berlin");
  const auto today = local::today();
  const auto key = local::key(today);
  // Written before today began, copied in now: each file's birth lies after its last write.
  const auto written = local::day_bounds(today).start - 10 * 3'600'000LL;
  auto root = tmp / "restored";
  std::vector<fs::path> sets;
  for (int i = 0; i < 5; ++i) {
    auto set = root / ("Old " + std::to_string(i) + " Project") / ("Old " + std::to_string(i) + ".als");
    write_set(set, set_xml(120));
    set_mtime(set, written);
    sets.push_back(set);
  }
  add_root(*lib, root);
  scan_ok();
  // A file whose birth lies after its last write is stored with ctime 0, so the moment of copying
  // does not pass for work on the set.
  EXPECT_EQ(count(*lib, "SELECT COUNT(*) FROM sets WHERE ctime<>0"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM sessions WHERE id LIKE ?1", "saves:" + key + ":%"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM events WHERE id LIKE ?1", "savetime:" + key + ":%"), 0);

  write_set(sets[2], set_xml(121));
  set_mtime(sets[2], now_ms());
  scan_ok();
  const auto song = number("SELECT song_id FROM sets WHERE path=?1", sets[2].string());
  // One session for the whole day, although five sets were scanned: the four left alone still earn
  // nothing.
  EXPECT_EQ(number("SELECT COUNT(*) FROM sessions WHERE id LIKE ?1", "saves:" + key + ":%"), 1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM events WHERE id=?1", "savetime:" + key + ":" + std::to_string(song)),
            1);
}

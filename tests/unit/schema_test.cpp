/*
 * Brings library files from different starting states through the schema upgrade and checks the
 * result: no file, versions 0 and 2, contradictory rows, a step that fails, and files or folders
 * that cannot be used. An old file is built through a bare db::Connection, which runs no upgrade,
 * and closed by its block. Library::open then upgrades it, and small SQL helpers read columns,
 * values and schema text back. Two tests also call library::migrate again on the open connection
 * to see what a repeated run changes.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "core/db.h"
#include "library/library.h"
#include "test_util.h"

using namespace keldrin;

namespace {

// Sorting by name makes two dumps comparable whatever order the objects were created in. SQLite
// stores a null sql for the indexes it makes itself, and joining text with null gives null, so
// coalesce keeps those lines.
std::string schema_text(db::Connection& c) {
  auto st = c.prepare("SELECT type || ' ' || name || ': ' || coalesce(sql, '') FROM sqlite_master ORDER BY name");
  std::string out;
  while (*st->step()) out += st->text(0) + "\n";
  return out;
}

std::vector<std::string> columns(db::Connection& c, const std::string& table) {
  auto st = c.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  (void)st->bind(1, table);
  std::vector<std::string> out;
  while (*st->step()) out.push_back(st->text(0));
  return out;
}

// A null or missing value becomes -999, which no check here expects, so it shows up as a plain
// mismatch.
int64_t scalar(db::Connection& c, const std::string& sql) { return c.query_int(sql)->value_or(-999); }

// A file as the oldest installed versions left it: the first sixteen song columns only.
void make_v0(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto c = db::Connection::open(dir / "library.db");
  ASSERT_TRUE(c);
  // user_version is not set and so stays at SQLite's default of 0. The two rows hold equal active
  // and hidden values, (0, 0) and (1, 1), a contradiction that the Repairs test depends on.
  ASSERT_TRUE(c->exec(R"(
    CREATE TABLE songs (id INTEGER PRIMARY KEY, name TEXT NOT NULL, folder TEXT NOT NULL,
      group_key TEXT NOT NULL, created_at INTEGER NOT NULL, genre TEXT NOT NULL DEFAULT '',
      status TEXT NOT NULL DEFAULT '', key TEXT NOT NULL DEFAULT '', tier TEXT NOT NULL DEFAULT '',
      tags TEXT NOT NULL DEFAULT '[]', notes TEXT NOT NULL DEFAULT '', favorite INTEGER NOT NULL DEFAULT 0,
      pinned INTEGER NOT NULL DEFAULT 0, active INTEGER NOT NULL DEFAULT 1, hidden INTEGER NOT NULL DEFAULT 0,
      current_set TEXT);
    INSERT INTO songs(id, name, folder, group_key, created_at, active, hidden) VALUES
      (1, 'a', '/f', 'a', 0, 0, 0), (2, 'b', '/f', 'b', 0, 1, 1);
  )"));
}

// The order counts: 16 names as in make_v0, 4 more that a version 2 file has, then 11 that such a
// file still lacks. ADD COLUMN appends, so fresh and upgraded files can both match this one list
// only while new columns are put at its end.
const std::vector<std::string> kSongColumns = {
    "id", "name", "folder", "group_key", "created_at", "genre", "status", "key", "tier", "tags", "notes",
    "favorite", "pinned", "active", "hidden", "current_set", "stage", "stage_at", "stage_max",
    "snooze_until", "soundcloud", "sc_done", "sc_playlist", "sc_track", "sc_auto", "release_date",
    "release_public", "pitch_link", "harvested", "harvest_parts", "grp"};

}  // namespace

TEST(Schema, FreshFileIsCompleteAndReopenChangesNothing) {
  TempDir dir;
  // Neither folder exists yet, so open has to create both levels.
  auto lib = Library::open(dir.path() / "data" / "nested");
  ASSERT_TRUE(lib) << lib.error();
  auto c = (*lib)->conn.lock();
  EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 3);
  EXPECT_EQ(c->query_text("PRAGMA journal_mode")->value_or(""), "wal");
  // Unlike WAL mode, which is recorded in the file, this switch belongs to the connection, so it
  // has to be set again whenever the file is opened. The refusal in SongWithSetsCannotBeDeleted
  // depends on it.
  EXPECT_EQ(scalar(*c, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(columns(*c, "songs"), kSongColumns);
  EXPECT_EQ(columns(*c, "c_songs"),
            (std::vector<std::string>{"id", "title", "library_song_id", "created_at", "cta_line", "dm_keyword"}));
  EXPECT_EQ(columns(*c, "c_variants").back(), "cta");
  std::set<std::string> names;
  // Names starting with sqlite_ belong to SQLite itself. The loop below checks presence, so an
  // additional table does not break the test, while a renamed or dropped one does.
  auto st = c->prepare("SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE 'sqlite_%'");
  while (*st->step()) names.insert(st->text(0));
  for (const char* want :
       {"roots", "excludes", "settings", "songs", "sets", "sets_song", "sets_key", "sessions", "sessions_song",
        "events", "events_at", "stage_history", "stage_history_song", "tasks", "tasks_song", "notes",
        "notes_song", "artist_snapshots", "artist_days", "artist_meta", "quests", "bounces", "bounces_song",
        "live_time", "live_time_at", "live_watch", "live_watch_at", "c_songs", "c_hooks", "c_videos",
        "c_variants", "c_variants_video", "c_posts", "c_posts_variant", "c_posts_mc", "c_posts_media",
        "c_metrics", "c_metrics_post", "campaigns", "campaign_songs", "speedruns", "cat_contacts",
        "cat_pitches"})
    EXPECT_TRUE(names.count(want)) << want;
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM songs"), 0);
  std::string before = schema_text(*c);
  // The guard lives until the end of the test, but the library it locks is let go on the next
  // line, so the lock is released by hand first.
  c.lock().unlock();
  lib->reset();

  auto again = Library::open(dir.path() / "data" / "nested");
  ASSERT_TRUE(again) << again.error();
  auto c2 = (*again)->conn.lock();
  EXPECT_EQ(schema_text(*c2), before);
}

TEST(Schema, UpgradeFromVersionZeroAndTwo) {
  TempDir dir;
  make_v0(dir / "v0");
  auto lib = Library::open(dir / "v0");
  ASSERT_TRUE(lib) << lib.error();
  {
    auto c = (*lib)->conn.lock();
    EXPECT_EQ(columns(*c, "songs"), kSongColumns);
    EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 3);
  }

  // Version 2: the stage columns already exist; only the version-3 columns may be added.
  std::filesystem::create_directories(dir / "v2");
  {
    // Opened as a bare connection, the file stays at version 2. Its 20 song columns are the first
    // 20 of kSongColumns, which leaves 11 for the upgrade to add.
    auto c = db::Connection::open(dir / "v2" / "library.db");
    ASSERT_TRUE(c->exec(R"(
      CREATE TABLE songs (id INTEGER PRIMARY KEY, name TEXT NOT NULL, folder TEXT NOT NULL,
        group_key TEXT NOT NULL, created_at INTEGER NOT NULL, genre TEXT NOT NULL DEFAULT '',
        status TEXT NOT NULL DEFAULT '', key TEXT NOT NULL DEFAULT '', tier TEXT NOT NULL DEFAULT '',
        tags TEXT NOT NULL DEFAULT '[]', notes TEXT NOT NULL DEFAULT '', favorite INTEGER NOT NULL DEFAULT 0,
        pinned INTEGER NOT NULL DEFAULT 0, active INTEGER NOT NULL DEFAULT 1, hidden INTEGER NOT NULL DEFAULT 0,
        current_set TEXT, stage TEXT NOT NULL DEFAULT '', stage_at INTEGER,
        stage_max INTEGER NOT NULL DEFAULT -1, snooze_until INTEGER);
      PRAGMA user_version = 2;
    )"));
  }
  auto lib2 = Library::open(dir / "v2");
  ASSERT_TRUE(lib2) << lib2.error();  // a second ADD COLUMN stage would fail here
  auto c = (*lib2)->conn.lock();
  EXPECT_EQ(columns(*c, "songs"), kSongColumns);
  EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 3);
}

TEST(Schema, Repairs) {
  TempDir dir;
  make_v0(dir.path());
  {
    auto lib = Library::open(dir.path());
    ASSERT_TRUE(lib);
    auto c = (*lib)->conn.lock();
    // Row 1 had active = hidden = 0, row 2 active = hidden = 1.
    EXPECT_EQ(scalar(*c, "SELECT active FROM songs WHERE id=1"), 1);
    // When the two flags disagree with each other, hidden decides: (active 0, hidden 0) turns into
    // active 1, and (1, 1) turns into active 0.
    EXPECT_EQ(scalar(*c, "SELECT active FROM songs WHERE id=2"), 0);
    // These rows go into a file already at version 3, so their repair cannot hang on a version
    // step; it has to happen at the next open. Rows 3 and 4 lie on either side of a limit:
    // 253402300799000 becomes hidden with the snooze cleared, while a value one lower stays a
    // snooze. Row 5 is hidden but has a grp, and it comes back visible.
    ASSERT_TRUE(c->exec(R"(
      INSERT INTO songs(id, name, folder, group_key, created_at, snooze_until) VALUES
        (3, 'forever', '/f', 'c', 0, 253402300799000),
        (4, 'almost', '/f', 'd', 0, 253402300798999);
      INSERT INTO songs(id, name, folder, group_key, created_at, hidden, active, grp) VALUES
        (5, 'grouped', '/f', 'e', 0, 1, 0, 'EP');
      UPDATE songs SET harvested=1, harvest_parts='Drums' WHERE id=1;
    )"));
  }
  auto lib = Library::open(dir.path());
  ASSERT_TRUE(lib);
  auto c = (*lib)->conn.lock();
  // The state expected after the second open. Row{3, 1, 0, 1} reads as song 3 being hidden, not
  // active, and with snooze_until null.
  struct Row {
    int id;
    int64_t hidden, active, snooze_null;
  };
  for (Row want : {Row{3, 1, 0, 1}, Row{4, 0, 1, 0}, Row{5, 0, 1, 1}}) {
    auto st = c->prepare("SELECT hidden, active, snooze_until IS NULL FROM songs WHERE id=?1");
    (void)st->bind(1, want.id);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->int64(0), want.hidden) << want.id;
    EXPECT_EQ(st->int64(1), want.active) << want.id;
    EXPECT_EQ(st->int64(2), want.snooze_null) << want.id;
  }
  // The column already existed, so the stored parts stay as they were.
  EXPECT_EQ(c->query_text("SELECT harvest_parts FROM songs WHERE id=1")->value_or(""), "Drums");
}

// The counterpart of the last check in Repairs. Here the open itself adds harvest_parts, so the
// harvested row 1 receives the full list of parts and row 2 gets the empty text.
TEST(Schema, HarvestPartsFilledOnlyWhenColumnIsNew) {
  TempDir dir;
  make_v0(dir.path());
  {
    // The file has harvested but not harvest_parts, so the upgrade must pass over the one column
    // and still add the other.
    auto c = db::Connection::open(dir / "library.db");
    ASSERT_TRUE(c->exec("ALTER TABLE songs ADD COLUMN harvested INTEGER NOT NULL DEFAULT 0;"
                        "UPDATE songs SET harvested=1 WHERE id=1;"));
  }
  auto lib = Library::open(dir.path());
  ASSERT_TRUE(lib) << lib.error();
  auto c = (*lib)->conn.lock();
  EXPECT_EQ(c->query_text("SELECT harvest_parts FROM songs WHERE id=1")->value_or(""), "Drums,Melodics,Bass,SFX");
  // The fallback differs from the expected empty text, so a null would not pass for it.
  EXPECT_EQ(c->query_text("SELECT harvest_parts FROM songs WHERE id=2")->value_or("?"), "");
}

TEST(Schema, SongWithSetsCannotBeDeleted) {
  TempDir dir;
  auto lib = Library::open(dir.path());
  ASSERT_TRUE(lib);
  auto c = (*lib)->conn.lock();
  ASSERT_TRUE(c->exec(
      "INSERT INTO songs(id, name, folder, group_key, created_at) VALUES (1, 's', '/f', 's', 0);"
      "INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, size, first_seen)"
      " VALUES ('/f/s.als', 1, '/f', 's.als', 's', 0, 0, 1, 0);"));
  // The row in sets still refers to song 1, and SQLite refuses to delete a parent row that is
  // still referred to. Code that removes a song has to deal with its sets first.
  auto r = c->exec("DELETE FROM songs WHERE id=1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("FOREIGN KEY"), std::string::npos) << r.error();
}

// A numbered step that fails (or dies) half-way must leave nothing behind, or the file's next
// open would add the same column twice and fail for ever.
TEST(Schema, FailedUpgradeStepLeavesNothingHalfDone) {
  TempDir dir;
  make_v0(dir.path());
  {
    // A view where the step expects a table makes the step's last statement fail.
    auto c = db::Connection::open(dir / "library.db");
    ASSERT_TRUE(c->exec("CREATE VIEW notes AS SELECT 1 AS song_id"));
  }
  auto failed = Library::open(dir.path());
  ASSERT_FALSE(failed);
  // This is SQLite's text for creating an index on a view, so the step had got as far as the index
  // on notes before it failed.
  EXPECT_NE(failed.error().find("views may not be indexed"), std::string::npos) << failed.error();
  {
    auto c = db::Connection::open(dir / "library.db");
    // Columns and version must go back together. user_version is part of the database file and is
    // rolled back with the transaction, so the next open starts again from 0 with 16 columns.
    EXPECT_EQ(columns(*c, "songs").size(), 16u);
    EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 0);
    ASSERT_TRUE(c->exec("DROP VIEW notes"));
  }
  auto lib = Library::open(dir.path());
  ASSERT_TRUE(lib) << lib.error();
  auto c = (*lib)->conn.lock();
  EXPECT_EQ(columns(*c, "songs"), kSongColumns);
}

TEST(Schema, DamagedOrUnwritableFileGivesText) {
  TempDir dir;
  {
    std::filesystem::create_directories(dir / "bad");
    FILE* f = fopen((dir / "bad" / "library.db").c_str(), "wb");
    // The content must be wrong rather than missing: SQLite takes a file of zero length for a new
    // database, but 8192 bytes without its header are rejected.
    std::string junk(8192, 'x');
    fwrite(junk.data(), 1, junk.size(), f);
    fclose(f);
  }
  auto bad = Library::open(dir / "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "file is not a database");

  // A data folder that cannot be created: its parent is a plain file.
  FILE* f = fopen((dir / "plain").c_str(), "wb");
  fclose(f);
  auto blocked = Library::open(dir / "plain" / "data");
  ASSERT_FALSE(blocked);
  // The wording is left open here; the caller just has to get some text to show.
  EXPECT_FALSE(blocked.error().empty());
}

// Follows a keyword from caption to song. Song 1 has “drop” in curly quotes and 'DROP' in straight
// ones, and ends with drop. Song 2 quotes two words and gets the first, vip. Song 3's caption has
// no quotes, so its keyword stays null, and the caption of video 4 belongs to no song.
TEST(ContentSchema, DmKeywordFilledFromCaptionsOnlyWhenAdded) {
  TempDir dir;
  {
    auto c = db::Connection::open(dir / "library.db");
    // Old content tables without dm_keyword, with captions already written.
    ASSERT_TRUE(c->exec(R"(
      CREATE TABLE c_songs (id INTEGER PRIMARY KEY, title TEXT NOT NULL UNIQUE COLLATE NOCASE,
        library_song_id INTEGER, created_at INTEGER NOT NULL);
      CREATE TABLE c_videos (id INTEGER PRIMARY KEY, source_path TEXT NOT NULL UNIQUE,
        song_id INTEGER REFERENCES c_songs(id), sound TEXT NOT NULL DEFAULT '', format TEXT NOT NULL DEFAULT '',
        environment TEXT NOT NULL DEFAULT '', length_sec REAL, status TEXT NOT NULL DEFAULT 'inbox',
        winner INTEGER NOT NULL DEFAULT 0, imported INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
      CREATE TABLE c_variants (id INTEGER PRIMARY KEY,
        video_id INTEGER NOT NULL REFERENCES c_videos(id) ON DELETE CASCADE, hook_id INTEGER,
        variant_no INTEGER NOT NULL, caption TEXT NOT NULL DEFAULT '', render_path TEXT, public_url TEXT,
        rendered_at INTEGER);
      INSERT INTO c_songs VALUES (1, 'One', NULL, 0), (2, 'Two', NULL, 0), (3, 'Three', NULL, 0);
      INSERT INTO c_videos(id, source_path, song_id, created_at) VALUES
        (1, '/a', 1, 0), (2, '/b', 2, 0), (3, '/c', 3, 0), (4, '/d', NULL, 0);
      INSERT INTO c_variants(video_id, variant_no, caption) VALUES
        (1, 1, 'new one — dm me “drop” for it'),
        (1, 2, 'DM ME ''DROP'' now'),
        (2, 1, 'DM me "vip" and "other"'),
        (3, 1, 'dm me drop'),
        (4, 1, 'dm me "orphan"');
    )"));
  }
  auto lib = Library::open(dir.path());
  ASSERT_TRUE(lib) << lib.error();
  auto c = (*lib)->conn.lock();
  // Both a null keyword and a missing song read as <null>.
  auto kw = [&](int id) { return c->query_text("SELECT dm_keyword FROM c_songs WHERE id=?1", id)->value_or("<null>"); };
  EXPECT_EQ(kw(1), "drop");
  EXPECT_EQ(kw(2), "vip");
  EXPECT_EQ(kw(3), "<null>");
  // Once the column exists, nothing is filled again.
  ASSERT_TRUE(c->exec("UPDATE c_songs SET dm_keyword=NULL"));
  // Runs the upgrade again on the open connection. If the fill looked for null keywords instead of
  // a newly added column, drop would come back here and undo what the user had cleared.
  ASSERT_TRUE(library::migrate(*c));
  EXPECT_EQ(kw(1), "<null>");
  // Hook texts and song titles are unique whatever their letter case.
  ASSERT_TRUE(c->exec("INSERT INTO c_hooks(text, created_at) VALUES ('Hook', 0)"));
  EXPECT_FALSE(c->exec("INSERT INTO c_hooks(text, created_at) VALUES ('hOOK', 0)"));
  EXPECT_FALSE(c->exec("INSERT INTO c_songs(title, created_at) VALUES ('ONE', 0)"));
}

// In row 1 everything from the question mark on is cut, the x=1 part included. Row 2 shows that
// the host is compared without regard to case while the kept text is not rewritten. Row 3 has
// another host, where the query stays.
TEST(SoundcloudSchema, QueryCutOnlyOnServiceHost) {
  TempDir dir;
  auto lib = Library::open(dir.path());
  ASSERT_TRUE(lib);
  auto c = (*lib)->conn.lock();
  ASSERT_TRUE(c->exec(R"(
    INSERT INTO songs(id, name, folder, group_key, created_at, soundcloud) VALUES
      (1, 'a', '/f', 'a', 0, 'https://soundcloud.com/me/track?si=abc&x=1'),
      (2, 'b', '/f', 'b', 0, 'HTTPS://SoundCloud.com/me/t2?si=1'),
      (3, 'c', '/f', 'c', 0, 'https://on.soundcloud.com/xyz?si=1'),
      (4, 'd', '/f', 'd', 0, 'https://soundcloud.com/me/plain');
  )"));
  // The rows were added after open had done its upgrade, so it is this second run that trims the
  // links.
  ASSERT_TRUE(library::migrate(*c));
  EXPECT_EQ(c->query_text("SELECT soundcloud FROM songs WHERE id=1")->value_or(""), "https://soundcloud.com/me/track");
  EXPECT_EQ(c->query_text("SELECT soundcloud FROM songs WHERE id=2")->value_or(""), "HTTPS://SoundCloud.com/me/t2");
  EXPECT_EQ(c->query_text("SELECT soundcloud FROM songs WHERE id=3")->value_or(""), "https://on.soundcloud.com/xyz?si=1");
  EXPECT_EQ(c->query_text("SELECT soundcloud FROM songs WHERE id=4")->value_or(""), "https://soundcloud.com/me/plain");
}

// The library holds the user's notes and, in older installations, sign-in tokens: the file and
// the side files SQLite makes beside it are the user's alone, whatever the file-creation mask.
TEST(Schema, TheLibraryFilesAreReadableByTheUserOnly) {
  TempDir dir;
  // With a mask of 0 the system takes no permission bits away, so 0600 can come about only through
  // the program's own doing. The mask belongs to the whole process and is put back at the end.
  const mode_t old_mask = ::umask(0);
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits and keeps the permissions, so the result compares directly with
    // 0600.
    return st.st_mode & 07777;
  };
  {
    auto lib = Library::open(dir / "data");
    ASSERT_TRUE(lib) << lib.error();
    auto c = (*lib)->conn.lock();
    // A write makes sure that the WAL file and its shared-memory file exist. They are checked
    // inside this block because SQLite normally deletes them when the last connection closes.
    ASSERT_TRUE(c->exec("INSERT INTO roots(path, added_at) VALUES('/m', 1)"));
    for (const char* name : {"library.db", "library.db-wal", "library.db-shm"})
      EXPECT_EQ(mode(dir / "data" / name), 0600u) << name;
  }
  // A file from before, readable by everyone, is brought to the same bits.
  ::chmod((dir / "data" / "library.db").c_str(), 0644);
  // The library is dropped as soon as it is opened, so opening alone has to correct the mode.
  ASSERT_TRUE(Library::open(dir / "data"));
  EXPECT_EQ(mode(dir / "data" / "library.db"), 0600u);
  ::umask(old_mask);
}

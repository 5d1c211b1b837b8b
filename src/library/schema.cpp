/*
 * Opens the library database, brings its tables up to date and counts the row changes made through
 * its connection. Library::open prepares the file, runs the migration steps in order and only then
 * builds the Library, whose constructor installs the counting hook. The steps run at every open,
 * so each one must do no harm when its work is already done: they rely on IF NOT EXISTS, on the
 * stored user_version or on a look at the columns. Steps handed in through extend must be there
 * before the open that needs them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/error.h"
#include "library/extensions.h"
#include "library/library.h"

namespace keldrin {
namespace fs = std::filesystem;

namespace {

// Runs at every open, and IF NOT EXISTS leaves a table that is already there as it is. A column
// added to this text would therefore reach new files only; existing ones need an upgrade step.
constexpr const char* kBase = R"sql(
CREATE TABLE IF NOT EXISTS roots (path TEXT PRIMARY KEY, added_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS excludes (path TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS songs (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  folder TEXT NOT NULL,
  group_key TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  genre TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT '',
  key TEXT NOT NULL DEFAULT '',
  tier TEXT NOT NULL DEFAULT '',
  tags TEXT NOT NULL DEFAULT '[]',
  notes TEXT NOT NULL DEFAULT '',
  favorite INTEGER NOT NULL DEFAULT 0,
  pinned INTEGER NOT NULL DEFAULT 0,
  active INTEGER NOT NULL DEFAULT 1,
  hidden INTEGER NOT NULL DEFAULT 0,
  current_set TEXT
);
CREATE TABLE IF NOT EXISTS sets (
  path TEXT PRIMARY KEY,
  song_id INTEGER NOT NULL REFERENCES songs(id),
  folder TEXT NOT NULL,
  file_name TEXT NOT NULL,
  group_key TEXT NOT NULL,
  mtime INTEGER NOT NULL,
  ctime INTEGER NOT NULL,
  size INTEGER NOT NULL,
  backups INTEGER NOT NULL DEFAULT 0,
  info TEXT,
  parse_error TEXT,
  parser_version INTEGER NOT NULL DEFAULT 0,
  first_seen INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS sets_song ON sets(song_id);
CREATE INDEX IF NOT EXISTS sets_key ON sets(folder, group_key);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  song_id INTEGER,
  song_name TEXT NOT NULL DEFAULT '',
  preset TEXT NOT NULL DEFAULT '',
  mode TEXT NOT NULL DEFAULT '',
  completed INTEGER NOT NULL DEFAULT 0,
  started_at INTEGER NOT NULL,
  ended_at INTEGER NOT NULL,
  active_ms INTEGER NOT NULL DEFAULT 0,
  saves INTEGER NOT NULL DEFAULT 0,
  steps TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX IF NOT EXISTS sessions_song ON sessions(song_id);
CREATE TABLE IF NOT EXISTS events (
  id TEXT PRIMARY KEY,
  type TEXT NOT NULL,
  at INTEGER NOT NULL,
  song_id INTEGER,
  song TEXT,
  xp INTEGER NOT NULL DEFAULT 0,
  data TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS events_at ON events(at);
)sql";

// ADD COLUMN fails when the column exists, so this text may run only once per file. The version
// number is set inside the same transaction, so it can't disagree with the columns.
constexpr const char* kVersion2 = R"sql(
ALTER TABLE songs ADD COLUMN stage TEXT NOT NULL DEFAULT '';
ALTER TABLE songs ADD COLUMN stage_at INTEGER;
ALTER TABLE songs ADD COLUMN stage_max INTEGER NOT NULL DEFAULT -1;
ALTER TABLE songs ADD COLUMN snooze_until INTEGER;
CREATE TABLE IF NOT EXISTS stage_history (
  id INTEGER PRIMARY KEY,
  song_id INTEGER NOT NULL,
  from_stage TEXT NOT NULL,
  to_stage TEXT NOT NULL,
  at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS stage_history_song ON stage_history(song_id);
CREATE TABLE IF NOT EXISTS tasks (
  id INTEGER PRIMARY KEY,
  song_id INTEGER NOT NULL,
  stage TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL,
  done INTEGER NOT NULL DEFAULT 0,
  done_at INTEGER,
  pos INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS tasks_song ON tasks(song_id);
CREATE TABLE IF NOT EXISTS notes (
  id INTEGER PRIMARY KEY,
  song_id INTEGER NOT NULL,
  text TEXT NOT NULL,
  set_path TEXT,
  done INTEGER NOT NULL DEFAULT 0,
  done_at INTEGER,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS notes_song ON notes(song_id);
PRAGMA user_version = 2;
)sql";

constexpr const char* kVersion3 = R"sql(
ALTER TABLE songs ADD COLUMN soundcloud TEXT NOT NULL DEFAULT '';
ALTER TABLE songs ADD COLUMN sc_done TEXT;
PRAGMA user_version = 3;
)sql";

// A numbered upgrade runs whole or not at all, so a crash mid-step never leaves a file whose
// next open would add a column twice and fail for ever.
Status atomically(db::Connection& c, const char* sql) {
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail(tx.error());
  if (auto r = c.exec(sql); !r) return r;
  return tx->commit();
}

// For columns without a version number: the table itself tells whether the step was done, whatever
// user_version says.
Status add_column_if_missing(db::Connection& c, const char* column, const char* ddl) {
  auto has = c.has_column("songs", column);
  if (!has) return fail(has.error());
  if (*has) return {};
  return c.exec(ddl);
}

}  // namespace

namespace library {

Status migrate_base(db::Connection& c) {
  if (auto r = c.exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"); !r) return r;
  if (auto r = c.exec(kBase); !r) return r;
  auto v = c.query_int("PRAGMA user_version");
  if (!v) return fail(v.error());
  std::int64_t version = v->value_or(0);
  // A new file reads 0 and takes both upgrades, a file at 2 takes only the second, and a file at 3
  // takes neither. The variable isn't read again in between, which is why the second test also
  // covers the older versions.
  if (version < 2)
    if (auto r = atomically(c, kVersion2); !r) return r;
  if (version <= 2)
    if (auto r = atomically(c, kVersion3); !r) return r;
  // A snooze until the end of the year 9999 means "for ever": that song is archived.
  if (auto r = c.exec("UPDATE songs SET hidden=1, snooze_until=NULL WHERE snooze_until >= 253402300799000");
      !r)
    return r;
  // Keeps active the opposite of hidden. Where the two are equal, hidden wins: 0 and 0 become
  // active=1, 1 and 1 become active=0. It comes after the archiving above, which changes hidden
  // alone.
  return c.exec("UPDATE songs SET active = 1 - hidden WHERE active = hidden");
}

Status migrate_song_columns(db::Connection& c) {
  if (auto r = add_column_if_missing(c, "harvested",
                                     "ALTER TABLE songs ADD COLUMN harvested INTEGER NOT NULL DEFAULT 0");
      !r)
    return r;
  {
    // The fill reads harvested, so the step above has to come first. Songs with harvested=1 get
    // all four parts, the others keep the empty text.
    auto has = c.has_column("songs", "harvest_parts");
    if (!has) return fail(has.error());
    // Adding the column and filling it go together, or a crash between them would leave the
    // harvested songs unfilled for good.
    if (!*has)
      if (auto r = atomically(c,
                              "ALTER TABLE songs ADD COLUMN harvest_parts TEXT NOT NULL DEFAULT '';"
                              "UPDATE songs SET harvest_parts='Drums,Melodics,Bass,SFX' WHERE harvested=1;");
          !r)
        return r;
  }
  if (auto r = add_column_if_missing(c, "grp", "ALTER TABLE songs ADD COLUMN grp TEXT NOT NULL DEFAULT ''");
      !r)
    return r;
  // A song with a grp value may not stay hidden; active is set along with it, so the two columns
  // remain opposites.
  return c.exec("UPDATE songs SET hidden=0, active=1 WHERE grp<>'' AND hidden=1");
}

namespace {

Extensions& installed() {
  static Extensions e;
  return e;
}

}  // namespace

// Replaces the whole set handed in before; nothing is merged, and nothing here locks against a
// reader on another thread.
void extend(Extensions extensions) { installed() = std::move(extensions); }

const Extensions& extensions() { return installed(); }

Status migrate(db::Connection& c) {
  static const std::vector<SchemaStep> own = {{"library", &migrate_base}, {"song columns", &migrate_song_columns}};
  // A non-empty list takes the place of the library's own steps instead of adding to them, so it
  // has to bring the base tables itself.
  const auto& steps = extensions().schema.empty() ? own : extensions().schema;
  for (const auto& step : steps) {
    auto r = step.run(c);
    if (r) continue;
    // A failed step ends the migration unless it is marked repair; then the error is only logged
    // and the next step runs.
    if (!step.repair) return r;
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(step.name.size()), step.name.data(), r.error().c_str());
  }
  return {};
}

}  // namespace library

namespace {

void count_change(void* changes, int op, const char* db, const char* table, sqlite3_int64) {
  auto& c = *static_cast<RowChanges*>(changes);
  // Counted before any return, so that rows of other tables and attached databases are included:
  // unseen_changes subtracts this figure from SQLite's own total. Three new settings rows add 3
  // here and nothing to list.
  ++c.seen;
  if (std::strcmp(db, "main") != 0) return;
  if (std::strcmp(table, "events") == 0) {
    ++(op == SQLITE_INSERT ? c.events_added : c.events_changed);
    return;
  }
  for (const char* t : {"songs", "sets", "sessions", "tasks", "notes", "bounces"})
    if (std::strcmp(table, t) == 0) return void(++c.list);
}

}  // namespace

Library::Library(db::Connection c, std::filesystem::path events) : conn(std::move(c)), events_path(std::move(events)) {
  // SQLite keeps the address of changes, so a Library must stay where it was built. Rows changed
  // by the migration came before the hook: if there were 5, unseen_changes starts at 5 and stays
  // there while the hook sees each later change.
  sqlite3_update_hook(conn.lock()->raw(), count_change, &changes);
}

Result<std::shared_ptr<Library>> Library::open(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail(error_text(ec));
  // The library holds the user's notes and, in older installations, sign-in tokens: readable by the
  // user only. SQLite gives its side files the main file's permission bits; files from before are
  // brought to the same bits.
  fs::path file = data_dir / "library.db";
  // Creating the file before SQLite does gives it the narrow mode from the start; SQLite takes an
  // empty file as a new database. The mode passed here applies only to a new file, hence the
  // fchmod for one that exists. A failure is not reported here, and the connection is still tried
  // below.
  if (int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
    (void)::fchmod(fd, 0600);
    ::close(fd);
  }
  // A side file that doesn't exist makes chmod fail, which is normal, so the result is dropped.
  for (const char* side : {"-wal", "-shm", "-journal"}) (void)::chmod((file.string() + side).c_str(), 0600);
  auto conn = db::Connection::open(file);
  if (!conn) return fail(conn.error());
  if (auto r = library::migrate(*conn); !r) return fail(r.error());
  return std::make_shared<Library>(std::move(*conn), data_dir / "events.jsonl");
}

}  // namespace keldrin

/*
 * Keeps the tasks and notes of songs, and migrates their tables so that ids aren't reused. Both
 * lists share helpers steered by a Kind and differ mainly in the function that applies one patch
 * key. An update reads the row's song and text, feeds the patch to that function key by key, and
 * announces the song once the lock's scope has closed. Ticking a row also logs an activity event
 * whose id is built from the row id, which is why the migration consults the log before it sets
 * the id counters.
 */
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "activity/log.h"
#include "activity/points.h"
#include "core/clock.h"
#include "core/text.h"
#include "host/app.h"
#include "library/library.h"
#include "progress/progress.h"

namespace keldrin::progress {
namespace {


// A clock reading below zero is stored as 0.
std::int64_t now() { return std::max<std::int64_t>(now_ms(), 0); }

using text::trim;

// The two lists differ in their table, their event and a few texts; the rest is shared.
struct Kind {
  const char* table;       // spliced into statements: only these two literals ever are
  const char* noun;        // "task" / "note": the error text, the event id and the data key
  const char* event_type;  // the activity event of the first tick
};
// The noun reaches beyond messages: it picks the points value and begins the event ids, such as
// task:12, that the migration takes apart. Changing it would cut rows off from events already
// logged.
constexpr Kind kTask{"tasks", "task", "task_done"};
constexpr Kind kNote{"notes", "note", "note_cleared"};

struct RowHead {
  std::int64_t song_id = 0;
  std::string text;
};

Result<RowHead> read_head(db::Connection& conn, const Kind& kind, std::int64_t id) {
  auto st = conn.prepare(fmt::format("SELECT song_id, text FROM {} WHERE id=?1", kind.table));
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(id); !b) return fail(b.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  // A missing row is an error, so a patch to an unknown id fails before any key is applied.
  if (!*row) return fail(db::no_rows);
  return RowHead{st->int64(0), st->text(1)};
}

Status bad_field(const Kind& kind, std::string_view key) {
  return fail(fmt::format("bad {} field {}", kind.noun, key));
}

// Ticks or unticks a row; the first tick in the row's life logs its activity event.
Status apply_done(db::Connection& conn, const std::filesystem::path& events, const Kind& kind, std::int64_t id,
                  const RowHead& head, bool done) {
  const std::int64_t at = now();
  auto when = done ? std::optional<std::int64_t>(at) : std::nullopt;
  if (auto r = conn.execute(fmt::format("UPDATE {} SET done=?2, done_at=?3 WHERE id=?1", kind.table), id, done, when);
      !r)
    return r;
  // Unticking clears done_at and stops here; the event of an earlier tick stays in the log.
  if (!done) return {};
  const std::int64_t points = game::xp_values(conn).get(kind.noun);
  // The id is the same at each tick of a row, which is what marks a later tick as a repeat. The
  // text was read before the patch, so when done and text change together the event carries the
  // old wording.
  auto r = sessions::log_event(conn, events, fmt::format("{}:{}", kind.noun, id), kind.event_type, at, head.song_id,
                               points, Json{{kind.noun, head.text}});
  if (!r) return fail(r.error());
  return {};
}

Status apply_text(db::Connection& conn, const Kind& kind, std::int64_t id, std::string_view key, const Json& v) {
  if (!v.is_string()) return bad_field(kind, key);
  auto text = trim(v.get_ref<const std::string&>());
  if (text.empty()) return bad_field(kind, key);
  return conn.execute(fmt::format("UPDATE {} SET text=?2 WHERE id=?1", kind.table), id, text);
}

// A position that is not a whole number in the signed 64-bit range is stored as 0.
std::int64_t position(const Json& v) {
  // Must come before the signed branch, because is_number_integer is true for unsigned values too.
  // 7 stays 7, 2^63 becomes 0, and 2.5 falls through to the last line.
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(v.get<std::uint64_t>())
               : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return 0;
}

// Keys without a branch here are refused, which keeps id, song_id and created_at out of a patch's
// reach; done_at changes only through done.
Status apply_task_key(db::Connection& conn, const std::filesystem::path& events, std::int64_t id,
                      const RowHead& head, const std::string& key, const Json& v) {
  if (key == "done") {
    if (!v.is_boolean()) return bad_field(kTask, key);
    return apply_done(conn, events, kTask, id, head, v.get<bool>());
  }
  if (key == "pos") {
    if (!v.is_number()) return bad_field(kTask, key);
    return conn.execute("UPDATE tasks SET pos=?2 WHERE id=?1", id, position(v));
  }
  if (key == "stage") {
    if (!v.is_string()) return bad_field(kTask, key);
    return conn.execute("UPDATE tasks SET stage=?2 WHERE id=?1", id, v.get_ref<const std::string&>());
  }
  if (key == "text") return apply_text(conn, kTask, id, key, v);
  return bad_field(kTask, key);
}

Status apply_note_key(db::Connection& conn, const std::filesystem::path& events, std::int64_t id,
                      const RowHead& head, const std::string& key, const Json& v) {
  if (key == "done") {
    if (!v.is_boolean()) return bad_field(kNote, key);
    return apply_done(conn, events, kNote, id, head, v.get<bool>());
  }
  if (key == "set_path") {
    // Anything but a string, null included, clears the path; no value is refused here, unlike for
    // the other keys.
    auto path = v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
    return conn.execute("UPDATE notes SET set_path=?2 WHERE id=?1", id, path);
  }
  if (key == "text") return apply_text(conn, kNote, id, key, v);
  return bad_field(kNote, key);
}

template <class Apply>
Status update(host::App& app, Library& lib, const Kind& kind, std::int64_t id, const Json& patch, Apply apply) {
  std::int64_t song_id = 0;
  {
    auto conn = lib.conn.lock();
    auto head = read_head(*conn, kind, id);
    if (!head) return fail(head.error());
    song_id = head->song_id;
    // Keys come in ascending byte order; each is written at once and stays written when a later
    // key fails.
    for (const auto& [key, value] : patch.items())
      if (auto r = apply(*conn, lib.events_path, id, *head, key, value); !r) return r;
  }
  changed(app, song_id);
  return {};
}

Status remove(host::App& app, Library& lib, const Kind& kind, std::int64_t id) {
  std::optional<std::int64_t> song_id;
  {
    auto conn = lib.conn.lock();
    // Read first, since the row that holds the song id is about to go. Without one the delete
    // still runs but nothing is announced. The log isn't touched, so a ticked row's event remains
    // for the migration to count.
    auto found = conn->query_int(fmt::format("SELECT song_id FROM {} WHERE id=?1", kind.table), id);
    if (!found) return fail(found.error());
    song_id = *found;
    if (auto r = conn->execute(fmt::format("DELETE FROM {} WHERE id=?1", kind.table), id); !r) return r;
  }
  if (song_id) changed(app, *song_id);
  return {};
}

}  // namespace

Result<OJson> prog_tasks(Library& lib, std::int64_t song_id) {
  auto conn = lib.conn.lock();
  auto st = conn->prepare("SELECT id, song_id, stage, text, done, done_at, pos FROM tasks WHERE song_id=?1 "
                          "ORDER BY pos, id");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(song_id); !b) return fail(b.error());
  OJson out = OJson::array();
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;  // a failing step ends the list where it stands
    auto tid = st->strict_int64(0);
    auto sid = st->strict_int64(1);
    auto stage = st->strict_text(2);
    auto text = st->strict_text(3);
    auto done = st->strict_int64(4);
    auto done_at = st->strict_int64(5);
    auto pos = st->strict_int64(6);
    // An open task has a null done_at, for which the strict read gives no value either. The null
    // test tells it from a wrongly typed column, which drops the row.
    if (!tid || !sid || !stage || !text || !done || !pos || (!st->is_null(5) && !done_at)) continue;
    OJson t = OJson::object();
    t["id"] = *tid;
    t["song_id"] = *sid;
    t["stage"] = *stage;
    t["text"] = *text;
    t["done"] = *done != 0;
    t["done_at"] = done_at ? OJson(*done_at) : OJson(nullptr);
    t["pos"] = *pos;
    out.push_back(std::move(t));
  }
  return out;
}

Status prog_add_tasks(host::App& app, Library& lib, std::int64_t song_id, std::string stage,
                      std::vector<std::string> texts) {
  {
    auto conn = lib.conn.lock();
    // New tasks go after the song's existing ones, whatever their stage. With a top position of 7,
    // the texts "a", blank and "b" store a at 8 and b at 9; a song without tasks starts at 1.
    auto top = conn->query_int("SELECT COALESCE(MAX(pos), 0) FROM tasks WHERE song_id=?1", song_id);
    if (!top) return fail(top.error());
    std::int64_t pos = top->value_or(0);
    for (const auto& raw : texts) {
      auto text = trim(raw);
      if (text.empty()) continue;
      ++pos;
      if (auto r = conn->execute("INSERT INTO tasks(song_id, stage, text, pos, created_at) VALUES(?1,?2,?3,?4,?5)",
                                 song_id, stage, text, pos, now());
          !r)
        return r;
    }
  }
  changed(app, song_id);
  return {};
}

Status prog_update_task(host::App& app, Library& lib, std::int64_t id, JsonObject patch) {
  return update(app, lib, kTask, id, patch.value, apply_task_key);
}

Status prog_delete_task(host::App& app, Library& lib, std::int64_t id) { return remove(app, lib, kTask, id); }

Result<OJson> prog_notes(Library& lib, std::optional<std::int64_t> song_id, bool include_done) {
  auto conn = lib.conn.lock();
  // A null song_id switches the song filter off. The left join keeps notes whose song row is
  // missing, with an empty name.
  std::string sql =
      "SELECT n.id, n.song_id, COALESCE(s.name, ''), n.text, n.set_path, n.done, n.done_at, n.created_at "
      "FROM notes n LEFT JOIN songs s ON s.id = n.song_id WHERE (?1 IS NULL OR n.song_id = ?1)";
  if (!include_done) sql += " AND n.done = 0";
  // Hidden songs' notes are left out only of the list over all songs; asking for such a song by id
  // still shows them. Open notes come first, newest first within each group.
  sql += " AND (s.hidden IS NULL OR s.hidden = 0 OR ?1 IS NOT NULL) ORDER BY n.done, n.created_at DESC";
  auto st = conn->prepare(sql);
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(song_id); !b) return fail(b.error());
  OJson out = OJson::array();
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    auto nid = st->strict_int64(0);
    auto sid = st->strict_int64(1);
    auto song = st->strict_text(2);
    auto text = st->strict_text(3);
    auto path = st->strict_text(4);
    auto done = st->strict_int64(5);
    auto done_at = st->strict_int64(6);
    auto created = st->strict_int64(7);
    if (!nid || !sid || !song || !text || !done || !created || (!st->is_null(4) && !path) ||
        (!st->is_null(6) && !done_at))
      continue;
    OJson n = OJson::object();
    n["id"] = *nid;
    n["song_id"] = *sid;
    n["song"] = *song;
    n["text"] = *text;
    n["set_path"] = path ? OJson(*path) : OJson(nullptr);
    n["done"] = *done != 0;
    n["done_at"] = done_at ? OJson(*done_at) : OJson(nullptr);
    n["created_at"] = *created;
    out.push_back(std::move(n));
  }
  return out;
}

Result<std::int64_t> prog_add_note(host::App& app, Library& lib, std::int64_t song_id, std::string text,
                                   std::optional<std::string> set_path) {
  auto trimmed = trim(text);
  if (trimmed.empty()) return fail("Empty note");
  std::int64_t id = 0;
  {
    auto conn = lib.conn.lock();
    if (auto r = conn->execute("INSERT INTO notes(song_id, text, set_path, created_at) VALUES(?1,?2,?3,?4)", song_id,
                               trimmed, set_path, now());
        !r)
      return fail(r.error());
    // Read while the lock is held: another insert on this connection would replace the value.
    id = conn->last_insert_rowid();
  }
  changed(app, song_id);
  return id;
}

Status prog_update_note(host::App& app, Library& lib, std::int64_t id, JsonObject patch) {
  return update(app, lib, kNote, id, patch.value, apply_note_key);
}

Status prog_delete_note(host::App& app, Library& lib, std::int64_t id) { return remove(app, lib, kNote, id); }

namespace {

// The counter starts at the highest id the table has ever given out, as far as its rows and the
// log can tell: a ticked row that was deleted left its event behind.
constexpr const char* kRebuild = R"sql(
CREATE TABLE {0}_rebuilt ({1});
INSERT INTO {0}_rebuilt({2}) SELECT {2} FROM {0};
DROP TABLE {0};
ALTER TABLE {0}_rebuilt RENAME TO {0};
CREATE INDEX IF NOT EXISTS {0}_song ON {0}(song_id);
DELETE FROM sqlite_sequence WHERE name='{0}';
INSERT INTO sqlite_sequence(name, seq) SELECT '{0}', MAX(
  COALESCE((SELECT MAX(id) FROM {0}), 0),
  COALESCE((SELECT MAX(CAST(substr(id, {4}) AS INTEGER)) FROM events WHERE type='{3}' AND id LIKE '{5}:%'), 0));
)sql";

// Without AUTOINCREMENT, SQLite can give a deleted last row's id to the next row, whose event id
// would then match the old event. `columns` names both sides of the copy, so a column left out of
// it would lose its data.
Status rebuild(db::Connection& conn, const Kind& kind, const char* columns_ddl, const char* columns) {
  auto sql = conn.query_text("SELECT sql FROM sqlite_master WHERE type='table' AND name=?1", kind.table);
  if (!sql) return fail(sql.error());
  // An absent table needs no work, and a rebuilt one has AUTOINCREMENT in its stored SQL, so a
  // repeated run changes nothing.
  if (!*sql || (*sql)->find("AUTOINCREMENT") != std::string::npos) return {};
  // The script drops the old table midway, so its steps must take effect together or not at all.
  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  // SQL's substr counts from 1: "task:" has five characters, so the number in task:42 starts at 6.
  // With 40 as the highest stored id and task:42 in the log, the counter becomes 42 and the next
  // row gets 43.
  const std::string prefix = std::string(kind.noun) + ":";
  if (auto r = conn.exec(fmt::format(kRebuild, kind.table, columns_ddl, columns, kind.event_type,
                                     prefix.size() + 1, kind.noun));
      !r)
    return r;
  return tx->commit();
}

}  // namespace

// Each table has its own transaction: if notes fail, tasks stay converted and the next run passes
// over them.
Status migrate_row_ids(db::Connection& conn) {
  if (auto r = rebuild(conn, kTask,
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, song_id INTEGER NOT NULL, stage TEXT NOT NULL DEFAULT '', "
                       "text TEXT NOT NULL, done INTEGER NOT NULL DEFAULT 0, done_at INTEGER, "
                       "pos INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL",
                       "id, song_id, stage, text, done, done_at, pos, created_at");
      !r)
    return r;
  return rebuild(conn, kNote,
                 "id INTEGER PRIMARY KEY AUTOINCREMENT, song_id INTEGER NOT NULL, text TEXT NOT NULL, set_path TEXT, "
                 "done INTEGER NOT NULL DEFAULT 0, done_at INTEGER, created_at INTEGER NOT NULL",
                 "id, song_id, text, set_path, done, done_at, created_at");
}

}  // namespace keldrin::progress

/*
 * Changes songs and their set rows in the library database: it patches single columns of a song,
 * folds songs into another, and moves sets between songs. Patch values pass through a fixed column
 * table and a type check before they are bound to SQL. lib_update_song, lib_merge and move_sets
 * lock the connection themselves, while merge_songs works on a connection its caller has already
 * locked. Merging and moving run in a transaction and commit as the last step, so an error returns
 * before the commit. Within both, order matters: old links are read before they are overwritten,
 * and emptied or merged songs are deleted at the end.
 */
#include "library/edit.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <limits>
#include <set>
#include <string_view>
#include <variant>

#include "library/group.h"
#include "library/songs.h"

namespace keldrin::library {
namespace {


// How a patch value must look beyond the general conversion. Integer columns refuse text: SQLite
// would keep it as text, and a song whose flag is text no longer reads as a song.
enum class Kind { kText, kTags, kInteger };

struct Column {
  std::string_view key;
  const char* column;  // the only text ever spliced into the statement
  Kind kind;
};

// The whitelist of patchable columns. A key that is not listed here is refused, so a column such
// as created_at or folder cannot be changed through a patch.
constexpr Column kColumns[] = {
    {"active", "active", Kind::kInteger},
    {"current_set", "current_set", Kind::kText},
    {"favorite", "favorite", Kind::kInteger},
    {"genre", "genre", Kind::kText},
    {"grp", "grp", Kind::kText},
    {"harvest_parts", "harvest_parts", Kind::kText},
    {"harvested", "harvested", Kind::kInteger},
    {"hidden", "hidden", Kind::kInteger},
    {"key", "key", Kind::kText},
    {"name", "name", Kind::kText},
    {"notes", "notes", Kind::kText},
    {"pinned", "pinned", Kind::kInteger},
    {"snooze_until", "snooze_until", Kind::kInteger},
    {"soundcloud", "soundcloud", Kind::kText},
    {"status", "status", Kind::kText},
    {"tags", "tags", Kind::kTags},
    {"tier", "tier", Kind::kText},
};

// Matches the key exactly, case included. The pointer leads into the static table and stays valid;
// null means the key is unknown.
const Column* find_column(std::string_view key) {
  for (const Column& c : kColumns)
    if (c.key == key) return &c;
  return nullptr;
}

using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;

// Two kinds of nothing come out of here: an empty optional refuses the value, while a Value
// holding nullptr is accepted and writes SQL NULL.
std::optional<Value> convert(const Column& col, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return Value(nullptr);
    case Json::value_t::boolean:
      return Value(std::int64_t{v.get<bool>() ? 1 : 0});
    case Json::value_t::number_integer:
      return Value(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      // SQLite integers are signed 64-bit, so anything above 9223372036854775807 is refused
      // instead of wrapping to a negative number.
      if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
      return Value(static_cast<std::int64_t>(v.get<std::uint64_t>()));
    case Json::value_t::string:
      if (col.kind == Kind::kInteger) return std::nullopt;
      return Value(v.get<std::string>());
    case Json::value_t::array:
      if (col.kind != Kind::kTags) return std::nullopt;
      // Tags are stored as the array's JSON text, the form tag_union also writes.
      return Value(dump(v));
    // Floats and objects end here, so 1.5 is refused even for a text column.
    default:
      return std::nullopt;
  }
}

// True when the text holds no character but Unicode white space.
bool is_blank(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::int32_t i = 0, n = static_cast<std::int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT advances i and gives a negative c for ill-formed UTF-8, which counts as content. An
    // empty string never enters the loop and is blank.
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

// The visit picks the bind overload for the alternative the variant holds: null, integer or text.
Status bind_value(db::Statement& st, int i, const Value& v) {
  return std::visit([&](const auto& x) { return st.bind(i, x); }, v);
}

// Folds only A to Z, so other bytes must match exactly: "É" and "é" differ. Folding never changes
// the length, which lets the size test come first.
bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Keeps the target's tags in their order and spelling and appends those of the source that are
// new. ["Techno"] with ["techno", "Dark"] gives ["Techno", "Dark"]. Appended tags join the
// comparison, so a repeat within the source is dropped too.
std::string tag_union(const std::string& target, const std::string& source) {
  std::vector<std::string> tags = read_tags(target);
  for (std::string& t : read_tags(source)) {
    bool seen =
        std::any_of(tags.begin(), tags.end(), [&](const std::string& x) { return equal_ascii_nocase(x, t); });
    if (!seen) tags.push_back(std::move(t));
  }
  return dump(Json(tags));
}

// Tables whose rows follow a merged song; fixed names, never from input. A row left behind would
// name a song that no longer exists and drop out of every list.
constexpr const char* kFollowers[] = {"sets",    "sessions", "tasks",     "notes", "stage_history",
                                      "bounces", "events",   "live_time", "speedruns"};

// Tables where a song appears once per other key: where both songs have a row, the kept song's
// row stays and the merged song's one goes.
constexpr const char* kOncePerSong[] = {"campaign_songs", "cat_pitches"};

}  // namespace

Status lib_update_song(Library& lib, std::int64_t id, const Json& patch) {
  auto conn = lib.conn.lock();
  if (!patch.is_object()) return fail("invalid patch");
  auto grp = patch.find("grp");
  // A null or empty grp takes the song out of a group and so does not count as grouping it.
  bool to_group = grp != patch.end() && grp->is_string() && !grp->get_ref<const std::string&>().empty();
  auto hidden = patch.find("hidden");
  bool to_archive = hidden != patch.end() && hidden->is_boolean() && hidden->get<bool>();

  // Members of the sorted object come in byte order of their keys.
  for (const auto& [key, raw] : patch.items()) {
    const Column* col = find_column(key);
    if (!col) return fail(fmt::format("unknown field {}", key));
    auto value = convert(*col, raw);
    if (!value) return fail(fmt::format("bad value for {}", key));
    if (col->key == "name" && raw.is_string() && is_blank(raw.get_ref<const std::string&>()))
      return fail("name can't be empty");
    // SQL parameters cannot stand for column names, so the name comes from the table while value
    // and id are bound.
    auto st = conn->prepare(fmt::format("UPDATE songs SET {}=?1 WHERE id=?2", col->column));
    if (!st) return fail(st.error());
    if (auto b = bind_value(*st, 1, *value); !b) return b;
    if (auto b = st->bind(2, id); !b) return b;
    if (auto r = st->run(); !r) return r;
  }
  // Runs after the loop so that it overrides what the patch itself wrote. Grouping wins over
  // archiving: {"grp": "A", "hidden": true} ends with grp "A", hidden 0 and active 1.
  if (to_group) return conn->execute("UPDATE songs SET hidden=0, active=1 WHERE id=?1", id);
  if (to_archive) return conn->execute("UPDATE songs SET grp='' WHERE id=?1", id);
  return {};
}

// The ids must differ, since the last statement deletes the source. The source row has to survive
// until then, because the later updates read it through subselects.
Status merge_songs(db::Connection& c, std::int64_t target, std::int64_t source) {
  auto src = c.prepare(
      "SELECT genre, status, key, tier, tags, notes, favorite, pinned, created_at FROM songs WHERE id=?1");
  if (!src) return fail(src.error());
  if (auto b = src->bind(1, source); !b) return b;
  auto row = src->step();
  if (!row) return fail(row.error());
  // A source listed twice in one merge is already gone the second time and lands here.
  if (!*row) return {};
  std::string genre = src->text(0), status = src->text(1), key = src->text(2), tier = src->text(3),
              tags = src->text(4), notes = src->text(5);
  std::int64_t favorite = src->int64(6), pinned = src->int64(7), created_at = src->int64(8);

  // The row's values are copied out first, as they are gone after the reset. Resetting ends the
  // SELECT before songs is changed below.
  src->reset();

  auto tgt = c.prepare("SELECT tags FROM songs WHERE id=?1");
  if (!tgt) return fail(tgt.error());
  if (auto b = tgt->bind(1, target); !b) return b;
  auto trow = tgt->step();
  if (!trow) return fail(trow.error());
  // Unlike a missing source, a missing target is an error: there would be nothing to receive the
  // rows.
  if (!*trow) return fail(db::no_rows);
  std::string merged_tags = tag_union(tgt->text(0), tags);
  tgt->reset();

  // The kept song's text wins and the source only fills empty fields. Notes are joined instead:
  // "a" and "b" become two lines. A flag set on either song stays set, and the earlier creation
  // time is kept.
  auto up = c.execute(R"sql(
UPDATE songs SET
  genre = CASE WHEN genre = '' THEN ?2 ELSE genre END,
  status = CASE WHEN status = '' THEN ?3 ELSE status END,
  key = CASE WHEN key = '' THEN ?4 ELSE key END,
  tier = CASE WHEN tier = '' THEN ?5 ELSE tier END,
  notes = CASE WHEN ?6 = '' THEN notes WHEN notes = '' THEN ?6 ELSE notes || char(10) || ?6 END,
  favorite = MAX(favorite, ?7),
  pinned = MAX(pinned, ?8),
  created_at = MIN(created_at, ?9),
  tags = ?10
WHERE id = ?1)sql",
                      target, genre, status, key, tier, notes, favorite, pinned, created_at, merged_tags);
  if (!up) return up;

  for (const char* table : kFollowers) {
    if (auto r = c.execute(fmt::format("UPDATE {} SET song_id=?1 WHERE song_id=?2", table), target, source);
        !r)
      return r;
  }
  for (const char* table : kOncePerSong) {
    // OR IGNORE leaves a row with the source where moving it would break a uniqueness rule. The
    // DELETE then removes just those leftovers, so it must come second.
    if (auto r = c.execute(fmt::format("UPDATE OR IGNORE {} SET song_id=?1 WHERE song_id=?2", table), target,
                           source);
        !r)
      return r;
    if (auto r = c.execute(fmt::format("DELETE FROM {} WHERE song_id=?1", table), source); !r) return r;
  }
  if (auto r = c.execute("UPDATE c_songs SET library_song_id=?1 WHERE library_song_id=?2", target, source); !r)
    return r;
  // Quests keep the song id inside their JSON. json_extract raises an error on malformed text,
  // hence the json_valid test.
  if (auto r = c.execute("UPDATE quests SET data=json_set(data, '$.song_id', ?1) "
                         "WHERE json_valid(data) AND json_extract(data, '$.song_id')=?2",
                         target, source);
      !r)
    return r;
  // A link, a release date or a pitch link the kept song lacks comes from the merged one; the
  // SoundCloud columns travel together so a link never pairs with another song's track.
  auto links = c.execute(R"sql(
UPDATE songs SET
  sc_track = CASE WHEN soundcloud = '' THEN (SELECT sc_track FROM songs WHERE id = ?2) ELSE sc_track END,
  sc_playlist = CASE WHEN soundcloud = '' THEN (SELECT sc_playlist FROM songs WHERE id = ?2) ELSE sc_playlist END,
  sc_done = CASE WHEN soundcloud = '' THEN (SELECT sc_done FROM songs WHERE id = ?2) ELSE sc_done END,
  soundcloud = CASE WHEN soundcloud = '' THEN (SELECT soundcloud FROM songs WHERE id = ?2) ELSE soundcloud END,
  sc_auto = MAX(sc_auto, (SELECT sc_auto FROM songs WHERE id = ?2)),
  release_public = CASE WHEN release_date IS NULL THEN (SELECT release_public FROM songs WHERE id = ?2)
                        ELSE release_public END,
  release_date = COALESCE(release_date, (SELECT release_date FROM songs WHERE id = ?2)),
  pitch_link = CASE WHEN pitch_link = '' THEN (SELECT pitch_link FROM songs WHERE id = ?2) ELSE pitch_link END
WHERE id = ?1)sql",
                         target, source);
  // SQLite computes the right-hand sides from the row as it was before the update, so filling
  // soundcloud does not disturb the tests on it for the other columns.
  if (!links) return links;
  auto stage = c.execute(R"sql(
UPDATE songs SET
  stage_max = MAX(stage_max, (SELECT stage_max FROM songs WHERE id = ?2)),
  stage = CASE WHEN stage = '' THEN (SELECT stage FROM songs WHERE id = ?2) ELSE stage END,
  stage_at = COALESCE(stage_at, (SELECT stage_at FROM songs WHERE id = ?2))
WHERE id = ?1)sql",
                         target, source);
  if (!stage) return stage;
  return c.execute("DELETE FROM songs WHERE id=?1", source);
}

Status lib_merge(Library& lib, std::int64_t target, const std::vector<std::int64_t>& sources) {
  auto conn = lib.conn.lock();
  auto tx = db::Transaction::begin(*conn);
  if (!tx) return fail(tx.error());
  // Sources are merged in the given order, so the first one with a value fills a gap: an empty
  // genre with sources "House" and "Techno" becomes "House".
  for (std::int64_t source : sources) {
    // Merging a song into itself would end by deleting it.
    if (source == target) continue;
    if (auto r = merge_songs(*conn, target, source); !r) return r;
  }
  return tx->commit();
}

Result<std::int64_t> move_sets(Library& lib, const std::vector<std::string>& paths,
                               std::optional<std::int64_t> song_id, const std::optional<std::string>& name) {
  auto conn = lib.conn.lock();
  auto tx = db::Transaction::begin(*conn);
  if (!tx) return fail(tx.error());
  if (paths.empty()) return fail("no versions given");

  // The first path must name a known set even when a song is given; for a new song it also
  // supplies the folder, fallback name and times.
  auto first = conn->prepare("SELECT folder, file_name, ctime, mtime FROM sets WHERE path=?1");
  if (!first) return fail(first.error());
  if (auto b = first->bind(1, paths.front()); !b) return fail(b.error());
  auto row = first->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(db::no_rows);
  std::string folder = first->text(0), file_name = first->text(1);
  std::int64_t ctime = first->int64(2), mtime = first->int64(3);
  first->reset();

  std::int64_t receiver = 0;
  if (song_id) {
    receiver = *song_id;
  } else {
    // Repeated endings are removed as well: "Beat.als.als" becomes "Beat".
    std::string_view stem = file_name;
    while (stem.ends_with(".als")) stem.remove_suffix(4);
    auto [key, base] = group_key(stem);
    std::string song_name = name && !is_blank(*name) ? *name : base;
    // The suffix keeps the new song's key apart from the plain group key: "beat" at 1000 ms
    // becomes "beat#split1000".
    std::string split_key = fmt::format("{}#split{}", key, now_ms());
    // ctime counts only when it is positive and earlier than mtime: 300 and 500 give 300, but 0
    // and 500, or 900 and 500, give 500.
    std::int64_t created = ctime > 0 && ctime < mtime ? ctime : mtime;
    if (auto r = conn->execute("INSERT INTO songs(name, folder, group_key, created_at) VALUES(?1,?2,?3,?4)",
                               song_name, folder, split_key, created);
        !r)
      return fail(r.error());
    // Must be read before another insert on this connection replaces it.
    receiver = conn->last_insert_rowid();
  }

  std::set<std::int64_t> left;
  for (const std::string& path : paths) {
    // The old owner has to be read before the update below overwrites it.
    auto was = conn->query_int("SELECT song_id FROM sets WHERE path=?1", path);
    if (!was) return fail(was.error());
    if (was->has_value()) left.insert(**was);
    if (auto r = conn->execute("UPDATE sets SET song_id=?1 WHERE path=?2", receiver, path); !r)
      return fail(r.error());
    // Another song may still name this path as its current set, which would now point at a set it
    // no longer owns. The receiver's own choice is kept.
    if (auto r = conn->execute("UPDATE songs SET current_set=NULL WHERE current_set=?1 AND id<>?2", path,
                               receiver);
        !r)
      return fail(r.error());
  }
  for (std::int64_t id : left) {
    // The receiver is among the old owners when a listed set already belonged to it.
    if (id == receiver) continue;
    // Checked only after all the moves: a song with two sets survives losing one and is deleted
    // when both have left.
    if (auto r = conn->execute(
            "DELETE FROM songs WHERE id=?1 AND NOT EXISTS (SELECT 1 FROM sets WHERE song_id=?1)", id);
        !r)
      return fail(r.error());
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  return receiver;
}

}  // namespace keldrin::library

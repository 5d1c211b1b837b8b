/*
 * Stores the artist's habit days and stat snapshots as one JSON object per date. Changes follow a
 * read, modify, write path: the stored object is loaded, altered in memory and written back whole
 * through upsert, which also marks the row dirty and stamps the time. tick_habit and raise_reels
 * build on set_day_db, and ticking a release also touches the snapshots. The steps are separate
 * statements, so the caller's lock has to cover the whole call to keep another writer from
 * slipping in between.
 */
#include "artist/artist.h"

#include <fmt/format.h>

#include <limits>

#include "core/clock.h"
#include "core/error.h"
#include "core/local_time.h"

namespace keldrin::artist {
namespace {

constexpr const char* kArtist = R"sql(
CREATE TABLE IF NOT EXISTS artist_snapshots (
  date TEXT PRIMARY KEY,
  data TEXT NOT NULL DEFAULT '{}',
  local_updated_at INTEGER NOT NULL DEFAULT 0,
  remote_updated_at INTEGER,
  dirty INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS artist_days (
  date TEXT PRIMARY KEY,
  data TEXT NOT NULL DEFAULT '{}',
  local_updated_at INTEGER NOT NULL DEFAULT 0,
  remote_updated_at INTEGER,
  dirty INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS artist_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
)sql";

Json default_day() {
  return Json{{"reels", 0},        {"finishing", false}, {"comments", false},
              {"finished", false}, {"released", false},  {"youtube", false}};
}

// One statement for days and snapshots: the whole record replaces the stored one.
Status upsert(db::Connection& conn, std::string_view table, std::string_view date, Json record) {
  // The key is written into the record last, so a different "date" in the incoming data cannot
  // disagree with the row it is stored under.
  record["date"] = date;
  // A table name cannot be a bound parameter, so it is formatted into the text; the callers pass
  // fixed names. The update leaves remote_updated_at as it was.
  const std::string sql = fmt::format(
      "INSERT INTO {0}(date, data, local_updated_at, dirty) VALUES(?1,?2,?3,1)\n"
      "  ON CONFLICT(date) DO UPDATE SET data=excluded.data, local_updated_at=excluded.local_updated_at, "
      "dirty=1",
      table);
  return conn.execute(sql, date, dump(record), now_ms());
}

// A day as the habit operations see it: the stored object, or the default day without a row.
Result<Json> load_day(db::Connection& conn, std::string_view date) {
  auto stored = conn.query_text("SELECT data FROM artist_days WHERE date=?1", date);
  if (!stored) return fail(stored.error());
  // The default day stands in only for a missing row. A stored text that is not an object becomes
  // an empty one, without the default flags.
  return *stored ? obj(**stored) : default_day();
}

}  // namespace

std::string today() { return local::key(local::today()); }

std::optional<std::string> meta_get(db::Connection& conn, std::string_view key) {
  auto v = conn.query_text("SELECT value FROM artist_meta WHERE key=?1", key);
  if (!v) return std::nullopt;
  return *v;
}

std::string es(const std::error_code& ec) { return error_text(ec); }
std::string es(const std::exception& e) { return error_text(e); }

Json obj(std::string_view text) {
  auto j = parse_json(text);
  return j && j->is_object() ? std::move(*j) : Json::object();
}

Status set_day_db(db::Connection& conn, std::string_view date, const Json& day) {
  return upsert(conn, "artist_days", date, day);
}

Status set_snapshot_fields_db(db::Connection& conn, std::string_view date, const Json& fields) {
  auto stored = conn.query_text("SELECT data FROM artist_snapshots WHERE date=?1", date);
  if (!stored) return fail(stored.error());
  Json snap = *stored ? obj(**stored) : Json::object();
  // Fields that are not an object change no value, but the row is still written and marked dirty.
  if (fields.is_object())
    for (const auto& [k, v] : fields.items()) {
      if (v.is_null())
        snap.erase(k);
      else
        snap[k] = v;
    }
  return upsert(conn, "artist_snapshots", date, std::move(snap));
}

Result<bool> tick_habit(db::Connection& conn, std::string_view date, std::string_view habit) {
  auto loaded = load_day(conn, date);
  if (!loaded) return fail(loaded.error());
  Json day = std::move(*loaded);
  const std::string name(habit);
  // Returning early for a habit already true also keeps a repeated "released" tick from counting a
  // second release.
  if (auto it = day.find(name); it != day.end() && it->is_boolean() && it->get<bool>()) return false;
  day[name] = true;
  if (auto st = set_day_db(conn, date, day); !st) return fail(st.error());
  // The count continues from the latest dated snapshot that has one, which may be of another day:
  // if that says 12, the snapshot for `date` gets 13. Without any earlier count it starts at 1.
  if (habit == "released") {
    auto latest = conn.query_int(
        "SELECT CAST(json_extract(data,'$.releases') AS INTEGER) FROM artist_snapshots "
        "WHERE json_extract(data,'$.releases') IS NOT NULL ORDER BY date DESC LIMIT 1");
    if (!latest) return fail(latest.error());
    std::int64_t n = latest->value_or(0);
    // At the 64-bit maximum the count stays put, as adding one would overflow.
    const std::int64_t releases = n == std::numeric_limits<std::int64_t>::max() ? n : n + 1;
    if (auto st = set_snapshot_fields_db(conn, date, Json{{"releases", releases}}); !st)
      return fail(st.error());
  }
  return true;
}

Result<bool> raise_reels(db::Connection& conn, std::string_view date, std::int64_t count) {
  auto loaded = load_day(conn, date);
  if (!loaded) return fail(loaded.error());
  Json day = std::move(*loaded);
  std::int64_t current = 0;
  if (auto it = day.find("reels"); it != day.end()) {
    // Signed and unsigned values are read apart, so an unsigned one too large for 64 signed bits
    // leaves current at 0 instead of wrapping to a negative number.
    if (it->is_number_integer() && !it->is_number_unsigned())
      current = it->get<std::int64_t>();
    else if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
      current = static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  // An equal count also stops here, so repeating the same figure does not mark the day dirty
  // again. With 3 stored, a count of 3 or 2 writes nothing and 4 replaces it.
  if (current >= count) return false;
  day["reels"] = count;
  if (auto st = set_day_db(conn, date, day); !st) return fail(st.error());
  return true;
}

std::filesystem::path sync_dir(const std::filesystem::path& events_jsonl) {
  auto parent = events_jsonl.parent_path();
  return parent.empty() ? std::filesystem::path("sync") : parent / "sync";
}

// Each statement says IF NOT EXISTS, so running this on a database that already has the tables
// keeps their rows.
Status migrate(db::Connection& c) { return c.exec(kArtist); }
}  // namespace keldrin::artist

// The artist screen's commands: the whole state in one answer, and the three local writes, each
// followed by the push and "artist-changed".
#include "artist/artist.h"
#include "core/clock.h"
#include "core/text.h"
#include "host/app.h"
#include "library/library.h"
#include "library/settings.h"

namespace keldrin::artist {

Status meta_put(db::Connection& conn, std::string_view key, std::string_view value) {
  return conn.execute(
      "INSERT INTO artist_meta(key, value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value", key,
      value);
}

// Runs after the write it reports, so the push can pick up the new dirty row. The event goes out
// even when the push fails or no Library is registered.
void after_local_change(host::App& app, db::Connection& conn) {
  if (auto lib = app.state<Library>()) (void)write_push(conn, sync_dir(lib->events_path));
  app.emit("artist-changed", Json{{"local", true}});
}

Result<Json> artist_state(Library& lib, const std::function<void(db::Connection&)>& refresh) {
  auto conn = lib.conn.lock();
  // The refresh runs before any read, so what it changes already shows in this answer.
  if (refresh) refresh(*conn);
  const auto config = meta_get(*conn, "config");

  auto snaps = conn->prepare("SELECT data FROM artist_snapshots ORDER BY date DESC LIMIT 120");
  if (!snaps) return fail(snaps.error());
  Json snapshots = Json::array();
  // Stepping stops at the last row or at an error, and the rows read until then are kept. A row
  // whose text cannot be read is left out.
  for (auto row = snaps->step(); row && *row; row = snaps->step())
    if (auto data = snaps->strict_text(0)) snapshots.push_back(obj(*data));

  auto day_rows = conn->prepare("SELECT date, data FROM artist_days ORDER BY date DESC LIMIT 400");
  if (!day_rows) return fail(day_rows.error());
  Json days = Json::object();
  for (auto row = day_rows->step(); row && *row; row = day_rows->step()) {
    auto date = day_rows->strict_text(0);
    auto data = day_rows->strict_text(1);
    // Days are keyed by date, unlike the snapshots, which form an array with the newest first.
    if (date && data) days[*date] = obj(*data);
  }

  auto dirty = conn->query_int(
      "SELECT (SELECT COUNT(*) FROM artist_days WHERE dirty=1) + (SELECT COUNT(*) FROM artist_snapshots WHERE dirty=1)");
  // A failed count is taken as 0 so that the rest of the state still reaches the screen. Two dirty
  // days, one dirty snapshot and a changed configuration give 4.
  std::int64_t pending = dirty && *dirty ? **dirty : 0;
  if (meta_get(*conn, "config_dirty") == "1") ++pending;
  auto posts = conn->query_int("SELECT COUNT(*) FROM c_posts WHERE status='published'");
  const auto last_pull = meta_get(*conn, "last_pull_at");
  // A stored value that does not parse as an integer is reported as null, the same as no pull at
  // all.
  const auto last_pull_at = last_pull ? text::parse_i64(*last_pull) : std::nullopt;

  Json out = Json::object();
  // The default goals apply only when no configuration is stored; a stored text that is not an
  // object gives an empty one.
  out["config"] = obj(config ? *config : default_config);
  out["days"] = std::move(days);
  out["lastPullAt"] = last_pull_at ? Json(*last_pull_at) : Json(nullptr);
  out["pending"] = pending;
  out["posts"] = posts && *posts ? **posts : 0;
  out["snapshots"] = std::move(snapshots);
  out["studio"] = studio_summary(*conn);
  out["sync"] = setup::flag(*conn, "tavolin_sync");
  out["today"] = today();
  return out;
}

Status artist_set_config(host::App& app, Library& lib, const Json& config) {
  // The lock is held until the function returns, which after_local_change relies on, since it
  // takes none itself.
  auto conn = lib.conn.lock();
  // The writes go one by one without a transaction. The first failure returns at once, keeping the
  // earlier writes and skipping both push and event.
  if (auto st = meta_put(*conn, "config", dump(config)); !st) return st;
  if (auto st = meta_put(*conn, "config_dirty", "1"); !st) return st;
  if (auto st = meta_put(*conn, "config_local_at", std::to_string(now_ms())); !st) return st;
  after_local_change(app, *conn);
  return {};
}

Status artist_set_day(host::App& app, Library& lib, const std::string& date, const Json& data) {
  auto conn = lib.conn.lock();
  // The given record replaces the stored day entirely, so a habit left out of data is gone
  // afterwards.
  if (auto st = set_day_db(*conn, date, data); !st) return st;
  after_local_change(app, *conn);
  return {};
}

Status artist_set_snapshot(host::App& app, Library& lib, const std::string& date, const Json& fields) {
  auto conn = lib.conn.lock();
  // Here the fields are merged instead: those not mentioned keep their stored value, and null
  // removes one.
  if (auto st = set_snapshot_fields_db(*conn, date, fields); !st) return st;
  after_local_change(app, *conn);
  return {};
}

}  // namespace keldrin::artist

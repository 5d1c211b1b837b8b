/*
 * Filters submitted point overrides against the table, replaces the stored setting with what
 * passes, then rewrites the exchange file and notifies the pages.
 */
#include "game/xp.h"

#include "activity/points.h"
#include "artist/artist.h"
#include "host/app.h"
#include "library/library.h"

namespace keldrin::game {
namespace {

bool in_table(std::string_view key) {
  for (const auto& row : xp_table())
    if (row.key == key) return true;
  return false;
}

}  // namespace

Status game_set_xp(host::App& app, Library& lib, JsonObject values) {
  auto conn = lib.conn.lock();
  Json stored = Json::object();  // sorted keys: the ascending order the setting is kept in
  // Unusable entries are skipped without an error; the whole row is replaced, so a key left out
  // loses its earlier override.
  for (const auto& [k, v] : values.value.items())
    if (in_table(k))
      if (auto p = points_of(v)) stored[k] = *p;
  // A failed store returns before anything is announced.
  if (auto st = conn->execute("INSERT INTO settings(key, value) VALUES('xp', ?1) ON CONFLICT(key) DO UPDATE "
                              "SET value=excluded.value",
                              dump(stored));
      !st)
    return st;
  (void)artist::write_push(*conn, artist::sync_dir(lib.events_path));
  app.emit("game-changed", Json::object());
  return {};
}

}  // namespace keldrin::game

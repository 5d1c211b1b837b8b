#include <fmt/format.h>

#include "soundcloud/soundcloud.h"

namespace keldrin::soundcloud {

Status migrate(db::Connection& c) {
  static constexpr std::pair<const char*, const char*> columns[] = {
      {"sc_playlist", "TEXT"}, {"sc_track", "TEXT"}, {"sc_auto", "INTEGER NOT NULL DEFAULT 0"}};
  for (auto [name, type] : columns) {
    auto has = c.has_column("songs", name);
    if (has && *has) continue;
    if (auto r = c.exec(fmt::format("ALTER TABLE songs ADD COLUMN {} {}", name, type)); !r) return r;
  }
  // Only links on the service's own web host lose their query; sub-domains keep theirs.
  return c.exec(
      "UPDATE songs SET soundcloud = substr(soundcloud, 1, instr(soundcloud, '?') - 1) "
      "WHERE soundcloud LIKE 'https://soundcloud.com/%' AND instr(soundcloud, '?') > 0");
}

}  // namespace keldrin::soundcloud

#include "activity/log.h"

#include <cstdio>

#include "core/clock.h"

namespace keldrin::sessions {
namespace {

void append_line(const std::filesystem::path& path, const std::string& line) {
  // The file is a copy for outside readers; the row is what counts, so a failed write is dropped.
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) return;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

}  // namespace

Result<bool> log_event(db::Connection& conn, const std::filesystem::path& events_jsonl, std::string_view id,
                       std::string_view type, std::int64_t at, std::optional<std::int64_t> song_id,
                       std::int64_t xp, Json data) {
  std::optional<std::string> song;
  if (song_id) {
    auto name = conn.query_text("SELECT name FROM songs WHERE id=?1", *song_id);
    if (!name) return fail(name.error());
    song = std::move(*name);
  }
  const std::string text = dump(data);
  if (auto ins = conn.execute(
          "INSERT OR IGNORE INTO events(id, type, at, song_id, song, xp, data) VALUES(?1,?2,?3,?4,?5,?6,?7)",
          id, type, at, song_id, song, xp, text);
      !ins)
    return fail(ins.error());
  if (conn.changes() == 0) return false;

  // Sorted keys give the line its fixed order: app, at, data, id, song, song_id, type, v, xp.
  Json line = {{"app", "keldrin"},
               {"at", iso(at)},
               {"data", std::move(data)},
               {"id", id},
               {"song", song ? Json(*song) : Json(nullptr)},
               {"song_id", song_id ? Json(*song_id) : Json(nullptr)},
               {"type", type},
               {"v", 1},
               {"xp", xp}};
  append_line(events_jsonl, dump(line) + "\n");
  return true;
}

}  // namespace keldrin::sessions

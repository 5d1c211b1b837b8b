#include "sessions/save.h"

#include <fmt/format.h>

#include <algorithm>

#include "activity/log.h"
#include "activity/points.h"

namespace keldrin::sessions {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// The single value of a look-up of earlier activity; a failure is no value, never an error.
std::optional<std::int64_t> earlier(db::Connection& conn, std::string_view sql, const Save& save) {
  auto r = conn.query_int(sql, save.song_id, save.mtime, save.path);
  return r ? *r : std::nullopt;
}

}  // namespace

Result<bool> maybe_revive(db::Connection& conn, const std::filesystem::path& events_jsonl, const Save& save) {
  std::optional<std::int64_t> last =
      earlier(conn, "SELECT MAX(mtime) FROM sets WHERE song_id=?1 AND mtime<?2 AND path<>?3", save);
  auto ev = earlier(conn,
                    "SELECT MAX(at) FROM events WHERE song_id=?1 AND at<?2 AND type IN "
                    "('set_saved','session_ended') AND ?3=?3",
                    save);
  auto later = [&](std::optional<std::int64_t> v) {
    if (v && (!last || *v > *last)) last = v;
  };
  later(ev);
  if (save.prev_mtime && *save.prev_mtime < save.mtime) later(save.prev_mtime);
  if (!last) return false;
  // Both instants lie in the signed range and `last` is earlier, but their distance may not.
  std::int64_t idle = 0;
  if (__builtin_sub_overflow(save.mtime, *last, &idle)) idle = INT64_MAX;
  if (idle < kReviveAfterMs) return false;

  const std::int64_t points = game::xp_values(conn).get("revive");
  Json data = {{"days", idle / kDayMs}, {"file", save.file_name}};
  auto logged = log_event(conn, events_jsonl, fmt::format("revive:{}:{}", save.song_id, save.mtime),
                          "song_revived", save.mtime, save.song_id, points, std::move(data));
  if (!logged) return fail(logged.error());
  return *logged;
}

Result<bool> log_save(db::Connection& conn, const std::filesystem::path& events_jsonl, const Save& save) {
  Json data = {{"file", save.file_name}, {"new_version", save.new_version}};
  auto logged = log_event(conn, events_jsonl, fmt::format("save:{}:{}", save.path, save.mtime), "set_saved",
                          save.mtime, save.song_id, 0, std::move(data));
  if (!logged) return fail(logged.error());
  // A save seen before has had its chance to revive the song.
  if (!*logged) return false;
  if (auto r = maybe_revive(conn, events_jsonl, save); !r) return fail(r.error());
  return true;
}

Status log_saves(db::Connection& conn, const std::filesystem::path& events_jsonl, const std::vector<Save>& saves) {
  for (const auto& save : saves)
    if (auto r = log_save(conn, events_jsonl, save); !r) return fail(r.error());
  return {};
}

}  // namespace keldrin::sessions

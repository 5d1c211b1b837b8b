/*
 * Records an activity event as a database row and, when the row is new, as one JSON line in a file
 * for outside readers. `log_event` does both in that order and uses `iso` for the line's UTC time.
 * Database errors go back to the caller, while a failed file write does not.
 */
#include "sessions/activity.h"

#include <fmt/format.h>

#include <cstdio>

namespace keldrin::sessions {
namespace {

// Plain division rounds toward zero, which is wrong for times before 1970. For -1 ms, -1 / 1000
// gives 0 but this gives -1, and `floor_mod` gives 999, so the time reads 23:59:59.999 of the day
// before.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Expects a positive `b`; the result then lies in 0 to b - 1.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

void append_line(const std::filesystem::path& path, const std::string& line) {
  // The file is a copy for outside readers; the row is what counts, so a failed write is dropped.
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) return;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

}  // namespace

std::string iso(std::int64_t ms) {
  const std::int64_t milli = floor_mod(ms, 1000);
  const std::int64_t s = floor_div(ms, 1000);
  const std::int64_t sod = floor_mod(s, 86400);
  const std::int64_t days = floor_div(s, 86400);
  // Moves day 0 from 1970-01-01 to 0000-03-01. With years that begin in March, a leap day is the
  // last day of its year. For 2000-02-29, `days` is 11016, `z` 730484, `era` 4, `yoe` 399, `doy`
  // 365 and `mp` 11, which gives day 29 of month 2.
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February still belong to the March-based year before: 1999 becomes 2000 in the
  // example above.
  if (month <= 2) ++year;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day, sod / 3600,
                     sod % 3600 / 60, sod % 60, milli);
}

Result<bool> log_event(db::Connection& conn, const std::filesystem::path& events_jsonl, std::string_view id,
                       std::string_view type, std::int64_t at, std::optional<std::int64_t> song_id,
                       std::int64_t xp, Json data) {
  std::optional<std::string> song;
  if (song_id) {
    auto name = conn.query_text("SELECT name FROM songs WHERE id=?1", *song_id);
    if (!name) return fail(name.error());
    song = std::move(*name);
  }
  // Must be taken before `data` is moved into the line below.
  const std::string text = dump(data);
  if (auto ins = conn.execute(
          "INSERT OR IGNORE INTO events(id, type, at, song_id, song, xp, data) VALUES(?1,?2,?3,?4,?5,?6,?7)",
          id, type, at, song_id, song, xp, text);
      !ins)
    return fail(ins.error());
  // A row that was ignored, as for a repeated id, changes nothing. The answer is then false and no
  // line is appended, so logging an event again does not double it in the file.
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

/*
 * Stores timed runs and derives a category's records from them. speed_save asks pb for the
 * standing best, inserts the run, logs an activity event if that best was beaten, and announces
 * the save once the lock is released. No record is kept up to date in the table: pb works out the
 * best run, the counts and the fastest segments anew on each call. It takes a connection, not the
 * Library, so speed_save can call it under the lock it already holds.
 */
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "activity/log.h"
#include "core/json.h"
#include "host/app.h"
#include "library/library.h"
#include "progress/campaigns.h"

namespace keldrin::campaigns {
namespace {

// A split's `ms` counts only as a whole number that fits a signed 64-bit integer.
std::optional<std::int64_t> usable_ms(const Json& split) {
  if (!split.is_object()) return std::nullopt;
  auto it = split.find("ms");
  if (it == split.end()) return std::nullopt;
  if (it->is_number_integer()) {
    // An unsigned value also passes is_number_integer, so its size is checked before the signed
    // read, which would wrap a larger value to a negative time.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
      return std::nullopt;
    return it->get<std::int64_t>();
  }
  if (it->is_number_float()) {
    // 2^63 itself does not fit; every whole double below it does.
    const double v = it->get<double>();
    // 1500.0 is taken as 1500 and 1500.5 is refused. NaN fails the first test and infinities fail
    // the range, so the cast sees only values it can represent.
    if (v == std::trunc(v) && v >= -0x1p63 && v < 0x1p63) return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

// Text that doesn't parse to an array becomes an empty one, so a damaged splits column doesn't
// fail the whole answer.
Json splits_of(const std::string& text) {
  auto j = parse_json(text);
  return j && j->is_array() ? *j : Json::array();
}

}  // namespace

Result<Json> pb(db::Connection& conn, const std::string& category) {
  auto st = conn.prepare(
      "SELECT id, song_id, total_ms, completed, splits, started_at FROM speedruns WHERE category=?1 ORDER BY "
      "started_at");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(category); !b) return fail(b.error());
  std::int64_t attempts = 0, completed = 0;
  Json best = nullptr;
  std::optional<std::int64_t> best_ms;
  std::vector<std::optional<std::int64_t>> gold;
  while (true) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto id = st->strict_int64(0);
    auto done = st->strict_int64(3);
    auto splits = st->strict_text(4);
    auto started = st->strict_int64(5);
    const bool song_ok = st->is_null(1) || st->type(1) == SQLITE_INTEGER;
    const bool total_ok = st->is_null(2) || st->type(2) == SQLITE_INTEGER;
    // A row with a wrongly typed column is passed over before the counters, so it is in neither
    // total.
    if (!id || !done || !splits || !started || !song_ok || !total_ok) continue;
    ++attempts;
    if (*done) ++completed;
    const auto total = st->opt_int64(2);
    // Rows come oldest first and the comparison is strict, so of two equal times the earlier run
    // stays the best.
    if (*done && total && (!best_ms || *total < *best_ms)) {
      best_ms = total;
      best = Json{{"at", *started},
                  {"id", *id},
                  {"song_id", st->is_null(1) ? Json(nullptr) : Json(st->int64(1))},
                  {"splits", splits_of(*splits)},
                  {"total_ms", *total}};
    }
    auto arr = parse_json(*splits);
    if (!arr || !arr->is_array()) continue;
    // Splits hold the time since the run began, so a segment is the difference from the last
    // usable split: 1000, 2500, 3100 gives 1000, 1500, 600. Unfinished runs count here too.
    std::int64_t ref = 0;
    for (std::size_t i = 0; i < arr->size(); ++i) {
      auto ms = usable_ms((*arr)[i]);
      if (!ms) continue;
      const std::int64_t segment = *ms - ref;
      if (gold.size() <= i) gold.resize(i + 1);
      if (!gold[i] || *gold[i] > segment) gold[i] = segment;
      ref = *ms;
    }
  }
  Json g = Json::array();
  for (auto& v : gold) g.push_back(v ? Json(*v) : Json(nullptr));
  return Json{{"attempts", attempts}, {"best", std::move(best)}, {"completed", completed}, {"gold", std::move(g)}};
}

Result<Json> speed_save(host::App& app, Library& lib, std::optional<std::int64_t> song_id, std::string category,
                        std::int64_t started_at, std::int64_t ended_at, std::vector<Json> splits, bool completed) {
  bool is_pb = false;
  Json previous = nullptr;
  {
    auto conn = lib.conn.lock();
    // Must come before the insert: afterwards the new run would be compared with itself and could
    // never be faster than the best.
    auto before = pb(*conn, category);
    if (!before) return fail(before.error());
    std::optional<std::int64_t> best;
    if (const auto& b = (*before)["best"]; b.is_object() && b["total_ms"].is_number_integer()) {
      best = b["total_ms"].get<std::int64_t>();
      previous = *best;
    }
    std::optional<std::int64_t> total;
    // The last split is the run's total. An unfinished run, or one whose last split has no usable
    // time, is stored with a null total and can't become the best.
    if (completed && !splits.empty()) total = usable_ms(splits.back());
    // The stored text is compact with each object's keys in order, as the sorted JSON prints it.
    const std::string text = dump(Json(splits));
    if (auto r = conn->execute(
            "INSERT INTO speedruns(song_id, category, started_at, ended_at, total_ms, completed, splits) "
            "VALUES(?1,?2,?3,?4,?5,?6,?7)",
            song_id, category, started_at, ended_at, total, completed, text);
        !r)
      return fail(r.error());
    if (completed && total && (!best || *total < *best)) {
      const std::int64_t id = conn->last_insert_rowid();
      auto logged = sessions::log_event(*conn, lib.events_path, fmt::format("speedrun_pb:{}", id), "speedrun_pb",
                                        ended_at, song_id, 0, Json{{"category", category}, {"ms", *total}});
      if (!logged) return fail(logged.error());
      is_pb = true;
    }
  }
  app.emit("speedrun-saved", Json(nullptr));
  return Json{{"pb", is_pb}, {"previous", std::move(previous)}};
}

Result<Json> speed_pb(Library& lib, std::string category) {
  auto conn = lib.conn.lock();
  return pb(*conn, category);
}

Result<Json> speed_history(Library& lib, std::optional<std::int64_t> limit) {
  auto conn = lib.conn.lock();
  auto st = conn->prepare(
      "SELECT r.id, r.song_id, s.name, r.category, r.started_at, r.total_ms, r.completed, r.splits FROM speedruns r "
      "LEFT JOIN songs s ON s.id=r.song_id ORDER BY r.started_at DESC LIMIT ?1");
  if (!st) return fail(st.error());
  // The limit applies in SQL, before the type checks below, so skipped rows make the list shorter
  // than asked.
  if (auto b = st->bind_all(limit.value_or(20)); !b) return fail(b.error());
  Json out = Json::array();
  while (true) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto id = st->strict_int64(0);
    auto category = st->strict_text(3);
    auto started = st->strict_int64(4);
    auto done = st->strict_int64(6);
    auto splits = st->strict_text(7);
    if (!id || !category || !started || !done || !splits) continue;
    auto opt_int = [&](int c) { return st->type(c) == SQLITE_INTEGER ? Json(st->int64(c)) : Json(nullptr); };
    out.push_back(Json{{"category", *category},
                       {"completed", *done != 0},
                       {"id", *id},
                       {"song", st->type(2) == SQLITE_TEXT ? Json(st->text(2)) : Json(nullptr)},
                       {"song_id", opt_int(1)},
                       {"splits", splits_of(*splits)},
                       {"started_at", *started},
                       {"total_ms", opt_int(5)}});
  }
  return out;
}

}  // namespace keldrin::campaigns

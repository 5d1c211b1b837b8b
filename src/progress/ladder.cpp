/*
 * Moves songs along the stage ladder and records the moves. set_stage_db writes the song's row and
 * history line, then logs points for stages reached for the first time, measured against the
 * song's highest mark so far. It leaves the transaction to its caller: prog_set_stage commits
 * first and then runs the campaign check, which needs the connection free of a transaction.
 * prog_set_start_stage shares the row and history step but earns nothing, and prog_rename_stage
 * rewrites a name wherever songs, tasks and history hold it.
 */
#include <fmt/format.h>

#include <algorithm>

#include "activity/log.h"
#include "activity/points.h"
#include "activity/recent.h"
#include "activity/stages.h"
#include "artist/artist.h"
#include "core/clock.h"
#include "host/app.h"
#include "library/library.h"
#include "progress/campaigns.h"
#include "progress/progress.h"

namespace keldrin::progress {
namespace {

constexpr std::int64_t kRecentWorkMs = 1'209'600'000;  // 14 days

bool is_released(std::string_view name) {
  constexpr std::string_view want = "released";
  if (name.size() != want.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

// Compares exactly, so a name differing only in case counts as not on the ladder.
std::optional<std::int64_t> index_of(const std::vector<std::string>& ladder, std::string_view name) {
  for (std::size_t i = 0; i < ladder.size(); ++i)
    if (ladder[i] == name) return static_cast<std::int64_t>(i);
  return std::nullopt;
}

struct SongStage {
  std::string stage;
  // Highest ladder index the song has reached, -1 for none.
  std::int64_t max = -1;
};

Result<SongStage> read_stage(db::Connection& conn, std::int64_t song_id) {
  auto st = conn.prepare("SELECT stage, stage_max FROM songs WHERE id=?1");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(song_id); !b) return fail(b.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(db::no_rows);
  return SongStage{st->text(0), st->int64(1)};
}

// The song's new stage and its line in the history, both stamped `now`.
Status write_stage(db::Connection& conn, std::int64_t song_id, const SongStage& before, const std::string& stage,
                   std::int64_t now, std::int64_t new_max) {
  // Two writes that belong together: the caller must hold a transaction, or a failed insert would
  // leave a stage without its history line.
  if (auto r = conn.execute("UPDATE songs SET stage=?2, stage_at=?3, stage_max=?4 WHERE id=?1", song_id, stage, now,
                            new_max);
      !r)
    return r;
  return conn.execute("INSERT INTO stage_history(song_id, from_stage, to_stage, at) VALUES(?1,?2,?3,?4)", song_id,
                      before.stage, stage, now);
}

}  // namespace

void changed(host::App& app, std::optional<std::int64_t> song_id) {
  // A null song_id stands for a change that may touch many songs, as after a rename.
  app.emit("progress-changed", Json{{"song_id", song_id ? Json(*song_id) : Json(nullptr)}});
}

void check_campaigns(db::Connection& conn, const std::filesystem::path& events_jsonl) {
  campaigns::check_all(conn, events_jsonl);
}

Result<std::optional<std::int64_t>> set_stage_db(db::Connection& conn, const std::filesystem::path& events_jsonl,
                                                 std::int64_t song_id, const std::string& stage) {
  const auto ladder = stages(conn);
  const auto xp = game::xp_values(conn);
  auto before = read_stage(conn, song_id);
  if (!before) return fail(before.error());
  // No value means nothing was written, unlike a total of 0, which is a change that earned
  // nothing.
  if (before->stage == stage) return std::optional<std::int64_t>{};

  const std::int64_t now = std::max<std::int64_t>(now_ms(), 0);
  const auto index = index_of(ladder, stage);
  // The mark never goes down: moving back keeps it, and so does a stage that isn't on the ladder.
  // This is what stops a song from earning the same steps again by going back and forth.
  const std::int64_t new_max = index ? std::max(before->max, *index) : before->max;
  if (auto r = write_stage(conn, song_id, *before, stage, now, new_max); !r) return fail(r.error());

  std::int64_t total = 0;
  if (index && *index > before->max) {
    const auto marks = milestones(ladder);
    std::optional<bool> work;  // asked once, and only when a habit could be ticked
    auto has_work = [&] {
      // The first answer is kept, so a move that passes several habit stages asks the database
      // once.
      if (!work) work = game::song_has_work(conn, song_id, now);
      return *work;
    };
    auto tick = [&](std::string_view habit) -> Status {
      // A song without work ticks no habit, though its points are still logged.
      if (!has_work()) return {};
      auto r = artist::tick_habit(conn, artist::today(), habit);
      if (!r) return fail(r.error());
      return {};
    };
    // Walks each stage passed, not just the one chosen. From mark 1 to index 4 it logs 2, 3 and 4,
    // the first two as skipped ahead. Index 0 earns nothing: a song with mark -1 starts at 1 as
    // well, and moving it to the first stage runs the loop zero times.
    for (std::int64_t k = std::max<std::int64_t>(before->max, 0) + 1; k <= *index; ++k) {
      const auto& name = ladder[static_cast<std::size_t>(k)];
      const bool is_master = marks.master && static_cast<std::int64_t>(*marks.master) == k;
      const std::int64_t points = xp.get(is_master ? "master" : "stage");
      Json data = {{"from", ladder[static_cast<std::size_t>(k - 1)]}, {"to", name}, {"skipped_ahead", k != *index}};
      // A stage already logged for this song (the ladder was edited) still counts in the answer.
      if (auto r = sessions::log_event(conn, events_jsonl, fmt::format("stage:{}:{}", song_id, name),
                                       "stage_advanced", now, song_id, points, std::move(data));
          !r)
        return fail(r.error());
      total = sat_add(total, points);
      if (static_cast<std::int64_t>(marks.ready) == k) {
        // Finishing pays on top of the stage's own points. Its event id holds only the song, so
        // renaming the ready stage doesn't give it a new one.
        const std::int64_t bonus = xp.get("finished");
        if (auto r = sessions::log_event(conn, events_jsonl, fmt::format("finish:{}", song_id), "song_finished", now,
                                         song_id, bonus, Json{{"stage", name}});
            !r)
          return fail(r.error());
        total = sat_add(total, bonus);
        if (auto r = tick("finished"); !r) return fail(r.error());
      }
      if (is_released(name))
        if (auto r = tick("released"); !r) return fail(r.error());
    }
  } else {
    // Moves back, to a stage reached before or off the ladder, are logged with 0 points. The time
    // in the id keeps repeated moves apart.
    if (auto r = sessions::log_event(conn, events_jsonl, fmt::format("stagechg:{}:{}", song_id, now), "stage_changed",
                                     now, song_id, 0, Json{{"from", before->stage}, {"to", stage}});
        !r)
      return fail(r.error());
  }
  return std::optional<std::int64_t>(total);
}

Result<std::int64_t> prog_set_stage(host::App& app, Library& lib, std::int64_t song_id, std::string stage) {
  std::int64_t total = 0;
  {
    auto conn = lib.conn.lock();
    auto tx = db::Transaction::begin(*conn);
    if (!tx) return fail(tx.error());
    auto r = set_stage_db(*conn, lib.events_path, song_id, stage);
    if (!r) return fail(r.error());
    // An unchanged stage leaves the transaction to roll back, with nothing written.
    if (*r) {
      if (auto c = tx->commit(); !c) return fail(c.error());
      // Taken only after the commit, so a total is never reported for a move that wasn't stored.
      total = **r;
    }
  }
  {
    // The lock is taken anew once the transaction is over, because completing a campaign opens a
    // savepoint that is meant to commit by itself.
    auto conn = lib.conn.lock();
    check_campaigns(*conn, lib.events_path);
  }
  changed(app, song_id);
  app.emit("campaigns-changed", Json(nullptr));
  if (total > 0) {
    auto conn = lib.conn.lock();
    (void)artist::write_push(*conn, artist::sync_dir(lib.events_path));
    app.emit("artist-changed", Json{{"local", true}});
  }
  return total;
}

Result<std::int64_t> prog_set_start_stage(host::App& app, Library& lib, std::vector<std::int64_t> song_ids,
                                          std::string stage) {
  // Each song has its own lock and transaction: a failure stops the loop, but songs handled before
  // it keep their new stage.
  for (std::int64_t song_id : song_ids) {
    {
      auto conn = lib.conn.lock();
      const auto index = index_of(stages(*conn), stage);
      if (!index) return fail("Unknown stage");
      auto tx = db::Transaction::begin(*conn);
      if (!tx) return fail(tx.error());
      auto before = read_stage(*conn, song_id);
      if (!before) return fail(before.error());
      const std::int64_t now = std::max<std::int64_t>(now_ms(), 0);
      // Raising the mark without points means the stages below it won't pay later: a song started
      // at index 3 and then moved to 4 earns only for 4.
      if (auto r = write_stage(*conn, song_id, *before, stage, now, std::max(before->max, *index)); !r)
        return fail(r.error());
      if (auto r = sessions::log_event(*conn, lib.events_path, fmt::format("stagestart:{}:{}", song_id, now),
                                       "stage_set_initial", now, song_id, 0,
                                       Json{{"from", before->stage}, {"to", stage}});
          !r)
        return fail(r.error());
      if (auto r = tx->commit(); !r) return fail(r.error());
    }
    changed(app, song_id);
  }
  {
    // One check after the last song covers the whole batch.
    auto conn = lib.conn.lock();
    check_campaigns(*conn, lib.events_path);
  }
  app.emit("campaigns-changed", Json(nullptr));
  return static_cast<std::int64_t>(song_ids.size());
}

Status prog_rename_stage(host::App& app, Library& lib, std::string from, std::string to) {
  // A new name made only of blanks is ignored, but blanks around a real name are kept as given.
  if (from == to || to.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return {};
  {
    auto conn = lib.conn.lock();
    // Both ends of the history are renamed too, since campaigns find a song's done time by
    // matching those names against the ladder. The ladder itself isn't written here.
    for (const char* sql : {"UPDATE songs SET stage=?2 WHERE stage=?1", "UPDATE tasks SET stage=?2 WHERE stage=?1",
                            "UPDATE stage_history SET from_stage=?2 WHERE from_stage=?1",
                            "UPDATE stage_history SET to_stage=?2 WHERE to_stage=?1"})
      if (auto r = conn->execute(sql, from, to); !r) return r;
  }
  changed(app, std::nullopt);
  return {};
}

Result<OJson> prog_stage_history(Library& lib, std::int64_t song_id) {
  auto conn = lib.conn.lock();
  auto st = conn->prepare("SELECT from_stage, to_stage, at FROM stage_history WHERE song_id=?1 ORDER BY at");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(song_id); !b) return fail(b.error());
  // A song without history gives an empty array, not a failure.
  OJson out = OJson::array();
  while (true) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto from = st->strict_text(0);
    auto to = st->strict_text(1);
    auto at = st->strict_int64(2);
    // An incomplete line is left out, and the rest of the history is still returned.
    if (!from || !to || !at) continue;
    OJson step = OJson::object();
    step["from_stage"] = *from;
    step["to_stage"] = *to;
    step["at"] = *at;
    out.push_back(std::move(step));
  }
  return out;
}

}  // namespace keldrin::progress

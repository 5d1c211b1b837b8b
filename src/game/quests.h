#pragma once
// Daily and weekly quests: drawn once per period from a generator seeded by the period's key,
// stored in `quests`, their progress recounted from the log at every evaluation.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "activity/points.h"
#include "game/log.h"

namespace keldrin::game {

struct Period {
  std::string key;  // "d:YYYY-MM-DD" or "w:YYYY-MM-DD" (the week's Monday)
  std::int64_t start = 0;
  std::int64_t end = 0;  // exclusive
  bool week = false;
};
// The day period and the week period of a local date, in that order.
std::array<Period, 2> periods(local::Date d);

Json quest(std::string_view key, std::string_view kind, std::string title, std::string detail, std::int64_t goal,
           const SongLite* song);

// The period's quests in draw order; nothing is stored. The caller holds the Library lock.
Result<std::vector<Json>> generate(db::Connection& conn, const Period& period, std::int64_t now);

// The progress of one quest kind inside [start, end) over a list ordered by `at`.
std::int64_t progress_of(const std::vector<Ev>& events, std::int64_t start, std::int64_t end, std::string_view kind,
                         std::optional<std::int64_t> song_id);

// Open notes of visible songs; 0 when the count fails.
std::int64_t open_notes(db::Connection& conn);

// Draws the periods of `today` that have no quests yet, completes the quests whose progress
// reached their goal (logging each once, with its `newly` entry), and answers
// {"daily": [...], "weekly": [...]}. The caller holds the Library lock.
Result<Json> run_quests(db::Connection& conn, const std::filesystem::path& events_path,
                        const std::vector<Ev>& events, local::Date today, Json& newly);

// A period's stored quests, in draw order.
struct QuestRow {
  std::string key, data;
  bool done = false;
};
// By period as `periods` orders them; none for a period not drawn yet.
using QuestRows = std::array<std::optional<std::vector<QuestRow>>, 2>;

// Reads the quests of `today`'s periods, drawing those not drawn yet when `draw` is set (a write).
// The caller holds the Library lock.
Result<QuestRows> read_quests(db::Connection& conn, local::Date today, std::int64_t now, bool draw);

// The quests answer over rows read before, completing (with `conn`) what reached its goal. Without
// `conn` it touches no database: a period not drawn or a quest to complete sets `held_back` instead,
// and the answer is then worth nothing.
Result<Json> quest_answer(db::Connection* conn, const std::filesystem::path& events_path, const QuestRows& rows,
                          const std::vector<Ev>& events, local::Date today, std::int64_t now, const Xp& xp, Json& newly,
                          bool& held_back);

// The schema step of the quest table, run in the open sequence.
Status migrate(db::Connection& c);

}  // namespace keldrin::game

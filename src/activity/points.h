#pragma once
// The point table and the points of one activity event or one habit day. Points are never stored
// for scoring: every total is recomputed from the log with the current table, so a changed value
// re-scores all past work.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "core/saturate.h"

namespace keldrin::game {

struct XpRow {
  std::string_view key;
  std::int64_t points;  // the compiled-in default
  std::string_view label;
};
// The twelve rows in their fixed order: minute, save_pct, bounce, stage, master, finished, note,
// task, revive, daily_quest, weekly_quest, achievement. `save_pct` is a percentage of `minute`.
inline constexpr std::size_t kXpRows = 12;
const std::array<XpRow, kXpRows>& xp_table();

// The resolved table: always exactly the twelve keys. Built fresh by every `xp_values`.
class Xp {
 public:
  Xp();
  // 0 for a key outside the table.
  std::int64_t get(std::string_view key) const;
  // The value of row i of `xp_table()`.
  std::int64_t at(std::size_t i) const { return values_[i]; }
  void set(std::string_view key, std::int64_t points);

 private:
  std::array<std::int64_t, kXpRows> values_;
};

// The defaults overlaid by the well-formed entries of the `xp` setting; never fails. The caller
// holds the Library lock.
Xp xp_values(db::Connection& conn);

// A JSON number as points: integers kept (above the signed range: the largest), fractions rounded
// half away from zero with saturation, anything at or below 0 is 0. None for a value that is not
// a number.
std::optional<std::int64_t> points_of(const Json& v);

// The points of one activity event from its type and data, with `master_name` the ladder's master
// stage (`master_name` in activity/recent.h). Saturates instead of overflowing.
std::int64_t event_xp(const Xp& xp, std::string_view type, const Json& data, std::string_view master_name);
// What of an event's data its points depend on, for a caller that read it already.
struct XpData {
  bool catchup = false;          // "catchup" is true
  std::int64_t minutes = 0;      // "minutes" as an integer, else 0
  std::optional<std::string_view> to;  // "to" when it is a text
  bool history = false;          // "history" is true
  bool weekly = false;           // "period" is "week"
};
std::int64_t event_xp(const Xp& xp, std::string_view type, const XpData& data, std::string_view master_name);

// The habit points of one artist day record (anything but an object gives 0).
struct HabitPoints {
  std::string_view day_key;  // the key in the day record
  std::string_view name;     // the name the game state publishes
  std::int64_t points;       // per reel for "reels", else for a true flag
};
const std::array<HabitPoints, 6>& habit_table();
std::int64_t habit_xp(const Json& day);

}  // namespace keldrin::game

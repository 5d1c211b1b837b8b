/*
 * Scores activity events and habit days against tables of point values. xp_values starts from the
 * defaults in xp_table and overlays the stored setting, giving an Xp whose values share the
 * table's row order. The JSON form of event_xp reduces an event's data to an XpData and passes it
 * to the other overload, which holds the scoring rules. habit_xp works apart from this, with the
 * fixed values of habit_table. Malformed members count as zero, false or absent, and large results
 * are clamped, so one odd record cannot break a total.
 */
#include "activity/points.h"

#include <cmath>
#include <limits>

namespace keldrin::game {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::optional<std::size_t> row_of(std::string_view key) {
  const auto& t = xp_table();
  for (std::size_t i = 0; i < t.size(); ++i)
    if (t[i].key == key) return i;
  return std::nullopt;
}

std::int64_t saturate(__int128 v) {
  if (v > kMax) return kMax;
  if (v < kMin) return kMin;
  return static_cast<std::int64_t>(v);
}

// NaN has to be handled first: it fails both range comparisons and would reach the cast, where
// converting it to an integer is undefined.
std::int64_t saturate(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is the first double past the signed range; everything below -2^63 is clamped too.
  if (d >= 9223372036854775808.0) return kMax;
  if (d <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(d);
}

// The pointer refers into the caller's JSON and is valid only as long as that is. Null covers both
// a missing key and data that is not an object, so readers need a single check.
const Json* member(const Json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

bool is_true(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }

// A signed 64-bit integer member, 0 when missing, fractional, of another type or out of range.
std::int64_t int_member(const Json& data, const char* key) {
  const Json* v = member(data, key);
  if (!v) return 0;
  // An unsigned value also answers true to is_number_integer, so it is tested first; otherwise one
  // above the signed maximum would be converted without the range check.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? 0 : static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return 0;
}

bool same_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

const std::array<XpRow, kXpRows>& xp_table() {
  static constexpr std::array<XpRow, kXpRows> table = {{
      {"minute", 1, "Each focused session minute"},
      {"save_pct", 50,
       "Minutes worked without a timer (live Ableton time, or saves when Varnel was closed), as % of a timer "
       "minute"},
      {"bounce", 25, "Saving a new bounce"},
      {"stage", 50, "Advancing a stage"},
      {"master", 200, "Reaching Master"},
      {"finished", 500, "Finishing a song (boss defeated)"},
      {"note", 10, "Clearing a note"},
      {"task", 0, "Checking off a task"},
      {"revive", 75, "Reviving a song untouched 60+ days"},
      {"daily_quest", 50, "Completing a daily quest"},
      {"weekly_quest", 150, "Completing a weekly quest"},
      {"achievement", 100, "Unlocking an achievement"},
  }};
  return table;
}

Xp::Xp() {
  for (std::size_t i = 0; i < kXpRows; ++i) values_[i] = xp_table()[i].points;
}

std::int64_t Xp::get(std::string_view key) const {
  auto i = row_of(key);
  return i ? values_[*i] : 0;
}

// A key outside the table is ignored, so the set of rows never grows.
void Xp::set(std::string_view key, std::int64_t points) {
  if (auto i = row_of(key)) values_[*i] = points;
}

std::optional<std::int64_t> points_of(const Json& v) {
  std::int64_t p;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    p = u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    p = v.get<std::int64_t>();
  } else if (v.is_number_float()) {
    // Rounding comes before clamping: 12.5 becomes 13, and 1e30 becomes the largest 64-bit value.
    p = saturate(std::round(v.get<double>()));
  } else {
    return std::nullopt;
  }
  return p < 0 ? 0 : p;
}

Xp xp_values(db::Connection& conn) {
  Xp xp;
  auto text = conn.query_text("SELECT value FROM settings WHERE key='xp'");
  // A failed query and an absent setting both end here with the plain defaults.
  if (!text || !*text) return xp;
  auto j = parse_json(**text);
  if (!j || !j->is_object()) return xp;
  // Entries are taken one by one: an unknown key or a value that is not a number is skipped, and
  // that row keeps its default while the others still apply.
  for (const auto& [k, v] : j->items())
    if (row_of(k))
      if (auto p = points_of(v)) xp.set(k, *p);
  return xp;
}

std::int64_t event_xp(const Xp& xp, std::string_view type, const Json& data, std::string_view master_name) {
  XpData d;
  d.catchup = is_true(member(data, "catchup"));
  d.minutes = int_member(data, "minutes");
  // d.to is a view of the string inside data, not a copy. That is enough here because d is used up
  // before this call returns.
  if (const Json* to = member(data, "to"); to && to->is_string()) d.to = to->get_ref<const std::string&>();
  d.history = is_true(member(data, "history"));
  const Json* period = member(data, "period");
  d.weekly = period && period->is_string() && period->get_ref<const std::string&>() == "week";
  return event_xp(xp, type, d, master_name);
}

std::int64_t event_xp(const Xp& xp, std::string_view type, const XpData& data, std::string_view master_name) {
  // Catch-up events score nothing whatever their type, so this test precedes all the type rules.
  if (data.catchup) return 0;
  if (type == "session_ended") return sat_mul(data.minutes, xp.get("minute"));
  if (type == "save_time") {
    // minutes × minute fits 128 bits; only the further × save_pct can leave that range, and a
    // product that large is far past the signed 64-bit range even after the division.
    const __int128 p = static_cast<__int128>(data.minutes) * xp.get("minute");
    const std::int64_t pct = xp.get("save_pct");
    // A zero percentage must leave here, before it becomes the divisor below.
    if (pct == 0 || p == 0) return 0;
    // This is the largest magnitude p may have for p * pct to fit in 128 bits. pct is widened
    // before it is negated because the lowest 64-bit value has no positive counterpart in 64 bits.
    const __int128 limit =
        std::numeric_limits<__int128>::max() / (pct < 0 ? -static_cast<__int128>(pct) : pct);
    // Equal signs mean a positive product, so the result clamps to the top of the range, otherwise
    // to the bottom.
    if (p > limit || p < -limit) return (p > 0) == (pct > 0) ? kMax : kMin;
    // With minute at 1 and save_pct at 50, 30 minutes give 30 × 50 / 100 = 15. Dividing last keeps
    // the precision, and the remainder is dropped: 7 minutes give 3.
    return saturate(p * pct / 100);
  }
  if (type == "stage_advanced") {
    // The comparison ignores ASCII case, and an event without a text "to" scores as an ordinary
    // stage.
    const bool master = data.to && same_ascii(*data.to, master_name);
    return xp.get(master ? "master" : "stage");
  }
  if (type == "song_finished") return xp.get("finished");
  if (type == "task_done") return xp.get("task");
  if (type == "note_cleared") return xp.get("note");
  if (type == "song_revived") return xp.get("revive");
  if (type == "bounce_added") return data.history ? 0 : xp.get("bounce");
  if (type == "quest_completed") return xp.get(data.weekly ? "weekly_quest" : "daily_quest");
  if (type == "achievement_unlocked") return xp.get("achievement");
  return 0;
}

const std::array<HabitPoints, 6>& habit_table() {
  static constexpr std::array<HabitPoints, 6> table = {{
      {"reels", "reel", 10},
      {"finishing", "finishing", 25},
      {"comments", "comments", 10},
      {"finished", "finished", 60},
      {"released", "released", 100},
      {"youtube", "youtube", 75},
  }};
  return table;
}

std::int64_t habit_xp(const Json& day) {
  if (!day.is_object()) return 0;
  const auto& t = habit_table();
  // Row 0 must stay "reels", the one count in the table; the loop from row 1 treats the rest as
  // flags. Two reels with "finishing" true give 2 × 10 + 25 = 45.
  std::int64_t total = sat_mul(int_member(day, "reels"), t[0].points);
  for (std::size_t i = 1; i < t.size(); ++i)
    if (is_true(member(day, std::string(t[i].day_key).c_str()))) total = sat_add(total, t[i].points);
  return total;
}

}  // namespace keldrin::game

/*
 * Chooses posting times by trying the preferred times of day, day after day, until one is far
 * enough from the posts already known on the same networks. `plan_times` drives it: it reads zone,
 * slots and spacing from the settings, fills a `Busy` from the database and the remote list, then
 * calls `pick_slot` for each item. A chosen time goes back into that `Busy`, so later items also
 * keep their distance from earlier ones. Instants are UTC milliseconds throughout; only slots and
 * days are local.
 */
#include "content/planner.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "content/local_time.h"
#include "content/settings.h"
#include "core/text.h"
#include "library/library.h"

namespace keldrin::content {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Two hours in ms.
constexpr std::int64_t kFallbackSpacing = 7'200'000;
// 45 minutes in ms, the least time between now and a proposed post.
constexpr std::int64_t kLead = 2'700'000;
// How many days are tried for one item, its first day included.
constexpr int kDays = 60;

// "H:MM" or "HH:MM" (one or two digits each), hours 0 to 23.
std::optional<Slot> read_slot(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view d, int max) -> std::optional<int> {
    // One digit is enough on either side, so "18:5" is 18:05. "18:30:00" is refused, because the
    // part after the first colon is too long.
    if (d.empty() || d.size() > 2) return std::nullopt;
    int v = 0;
    for (char c : d) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v <= max ? std::optional(v) : std::nullopt;
  };
  auto h = num(s.substr(0, colon), 23), m = num(s.substr(colon + 1), 59);
  if (!h || !m) return std::nullopt;
  return Slot{*h, *m};
}

// The root locale keeps the result the same on every system: under Turkish rules the "I" of
// "TIKTOK" would become a dotless letter and the name would no longer match.
std::string lower(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace

// Works in two phases per network. Until the first clash test, times are appended and only the
// `sorted` flag is kept up; afterwards each one is inserted at its place, because `clashes`
// searches the list by halves. `network` is copied into the index first and moved into `pairs_`
// last, so that order must stay.
void Busy::add(std::int64_t at, std::string network) {
  auto it = by_network_.find(network);
  if (it == by_network_.end()) it = by_network_.emplace(network, Times{}).first;
  auto& t = it->second;
  if (t.asked) {
    t.at.insert(std::upper_bound(t.at.begin(), t.at.end(), at), at);
  } else {
    // Adding 5 and 9 keeps the flag; a 7 after them clears it, and it stays cleared until
    // `clashes` sorts the list.
    t.sorted = t.sorted && (t.at.empty() || t.at.back() <= at);
    t.at.push_back(at);
  }
  pairs_.emplace_back(at, std::move(network));
}

// Both edges are open: with a spacing of two hours, a post at 12:00 does not clash with 10:00, but
// one at 11:59 does. A spacing of 0 allows even the same instant.
bool Busy::clashes(std::int64_t at, const std::string& network, std::int64_t spacing) const {
  if (spacing <= 0) return false;
  auto it = by_network_.find(network);
  if (it == by_network_.end()) return false;
  // The window (at - spacing, at + spacing), widened in 128 bits: both ends may pass the 64-bit limits.
  const __int128 lo = static_cast<__int128>(at) - spacing, hi = static_cast<__int128>(at) + spacing;
  auto& t = it->second;
  // This changes the index inside a const method, so two threads may not ask the same object at
  // once without a lock.
  if (!t.sorted) {
    std::sort(t.at.begin(), t.at.end());
    t.sorted = true;
  }
  t.asked = true;
  const auto& times = t.at;
  // `upper_bound` skips times equal to `lo`, which keeps the lower edge open. When `lo` lies below
  // the 64-bit range, the cast would be wrong and every stored time is above it anyway. Only the
  // first time found needs the test against `hi`, since the later ones are no smaller.
  auto first = lo < std::numeric_limits<std::int64_t>::min() ? times.begin()
                                                             : std::upper_bound(times.begin(), times.end(), static_cast<std::int64_t>(lo));
  return first != times.end() && static_cast<__int128>(*first) < hi;
}

// Pieces that do not read are dropped: "18:00, x, 9:30" gives 18:00, then 9:30. The order is one
// of preference, so it must not be sorted by the clock.
std::vector<Slot> slots_of(const Json& settings) {
  std::vector<Slot> out;
  std::string text = s_str(settings, "post_slots");
  std::size_t from = 0;
  for (;;) {
    auto comma = text.find(',', from);
    std::string piece = text::trim(std::string_view(text).substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (auto s = read_slot(piece)) out.push_back(*s);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  if (out.empty()) out.push_back(Slot{18, 0});
  return out;
}

Result<Busy> busy_times(db::Connection& c, std::optional<std::int64_t> video_id) {
  Busy busy;
  // `IS NOT` also works with NULL: without a video id the test holds for any stored video id,
  // where `<>` would give NULL and lose all drafts.
  auto st = c.prepare(
      "SELECT DISTINCT p.scheduled_at_utc, p.platform FROM c_posts p JOIN c_variants x ON x.id=p.variant_id "
      "WHERE p.scheduled_at_utc IS NOT NULL AND (p.status='scheduled' OR (p.status IN ('draft','failed') "
      "AND x.video_id IS NOT ?1))");
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, video_id); !b) return fail(b.error());
  for (bool first = true;; first = false) {
    auto row = st->step();
    if (!row) {
      if (first) return fail(row.error());
      break;
    }
    if (!*row) break;
    auto at = st->strict_int64(0);
    auto net = st->strict_text(1);
    if (at && net) busy.add(*at, std::move(*net));
  }
  // A missing or oddly shaped setting adds nothing, and a malformed post inside it is skipped on
  // its own.
  auto remote = raw_setting(c, "content_remote");
  if (remote && remote->is_object()) {
    auto posts = remote->find("posts");
    if (posts != remote->end() && posts->is_array()) {
      for (const auto& p : *posts) {
        if (!p.is_object()) continue;
        auto at = p.find("at");
        if (at == p.end() || !(at->is_number_integer())) continue;
        // A larger value would turn negative in the signed conversion below.
        if (at->is_number_unsigned() && at->get<std::uint64_t>() > static_cast<std::uint64_t>(kMax)) continue;
        std::int64_t when = at->get<std::int64_t>();
        auto nets = p.find("networks");
        if (nets == p.end() || !nets->is_array()) continue;
        for (const auto& n : *nets) {
          std::string name;
          if (n.is_object())
            if (auto it = n.find("network"); it != n.end() && it->is_string()) name = lower(it->get<std::string>());
          busy.add(when, std::move(name));
        }
      }
    }
  }
  return busy;
}

// The slot must be free on all the item's networks at once, since they share one instant.
std::optional<std::int64_t> pick_slot(absl::CivilDay day, const std::vector<Slot>& slots, Busy& busy,
                                      const std::vector<std::string>& networks, std::int64_t spacing,
                                      const absl::TimeZone& zone, std::int64_t earliest) {
  for (const Slot& s : slots) {
    auto at = local_to_utc_ms(absl::CivilSecond(day.year(), day.month(), day.day(), s.hour, s.minute, 0), zone);
    if (!at || *at < earliest) continue;
    bool clash = false;
    for (const auto& n : networks) clash = clash || busy.clashes(*at, n, spacing);
    if (clash) continue;
    // Recorded only after every network passed; doing it inside the test loop would leave a
    // refused slot taken on some of them.
    for (const auto& n : networks) busy.add(*at, n);
    return at;
  }
  return std::nullopt;
}

// "90.7" gives 90 minutes, 5,400,000 ms; "-5" gives 0; "90 min" takes the fallback, because the
// whole text must be a number.
std::int64_t spacing_of(const Json& settings) {
  std::string text = s_str(settings, "min_gap_min");
  std::string_view s = text;
  // `from_chars` accepts no leading plus, so one is removed. "+-5" and "++5" keep theirs and fail
  // to read.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec == std::errc::invalid_argument || end != s.data() + s.size()) return kFallbackSpacing;
  // `from_chars` leaves `v` untouched here, so the value is set by hand: "1e999" becomes infinity
  // and saturates below.
  if (ec == std::errc::result_out_of_range) v = s[0] == '-' ? 0 : std::numeric_limits<double>::infinity();
  // The text "nan" does read as a number, and NaN passes no comparison, so it needs its own test
  // before the integer cast.
  if (std::isnan(v) || v < 0) v = 0;
  double minutes = std::trunc(v);
  // Minutes past the 64-bit range in ms saturate instead of overflowing.
  if (minutes >= static_cast<double>(kMax / 60'000)) return kMax;
  return static_cast<std::int64_t>(minutes) * 60'000;
}

Result<std::vector<std::int64_t>> plan_times(db::Connection& c, const Json& settings,
                                             const std::vector<std::vector<std::string>>& items,
                                             absl::CivilDay start, std::optional<std::int64_t> video_id,
                                             std::int64_t now) {
  absl::TimeZone zone = zone_named(tz_of(settings));
  auto slots = slots_of(settings);
  std::int64_t spacing = spacing_of(settings);
  auto busy = busy_times(c, video_id);
  if (!busy) return fail(busy.error());
  std::int64_t earliest = 0;
  // A clock before 1970 counts as 0, and a sum past the 64-bit range stops at the largest value.
  if (__builtin_add_overflow(now < 0 ? 0 : now, kLead, &earliest)) earliest = kMax;
  std::vector<std::int64_t> out;
  absl::CivilDay day = start;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // `day` carries over from the item before: if the first item finds Monday full and lands on
    // Tuesday, the second starts its search on Wednesday.
    if (i > 0) day += 1;
    std::optional<std::int64_t> at;
    for (int tried = 0; tried < kDays; ++tried) {
      if (tried > 0) day += 1;
      at = pick_slot(day, slots, *busy, items[i], spacing, zone, earliest);
      if (at) break;
    }
    // One item without a time fails the whole plan; no partial list is returned.
    if (!at) return fail("No free time in the next two months. Check Settings → Default plan.");
    out.push_back(*at);
  }
  return out;
}

// Reads the clock once for the whole plan; the overload above takes it as an argument, so its
// result can be repeated.
Result<std::vector<std::int64_t>> plan_times(db::Connection& c, const Json& settings,
                                             const std::vector<std::vector<std::string>>& items,
                                             absl::CivilDay start, std::optional<std::int64_t> video_id) {
  return plan_times(c, settings, items, start, video_id, library::now_ms());
}

}  // namespace keldrin::content

/*
 * Flags videos whose versions outdo the versions published shortly before them, and stores a flag
 * set by hand. The automatic run reads the thresholds from the settings and the totals of the
 * versions, sorts all possible peers once by first publication, then compares each settled version
 * with the median of its range in that list. Both paths write the same `winner` column, but only
 * the manual one can clear it.
 */
#include "content/winners.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "content/rows.h"
#include "content/settings.h"
#include "content/totals.h"
#include "core/saturate.h"

namespace keldrin::content {
namespace {

constexpr std::int64_t kSettled = 604'800'000;     // 7 days
constexpr std::int64_t kPeerSpan = 5'184'000'000;  // 60 days
constexpr std::size_t kMinPeers = 5;

// A setting's text as a decimal number, else `fallback`. Infinity and NaN fall back too: with
// either no version could ever win.
double decimal_or(std::string_view s, double fallback) {
  // `std::from_chars` accepts no leading plus, so "+1.5" is read as 1.5 here, while "+-2" keeps
  // its plus and falls back.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return fallback;
  return v;
}

}  // namespace

Result<std::int64_t> flag_winners(db::Connection& c, std::int64_t now) {
  const Json s = settings(c);
  const double mult = decimal_or(s_str(s, "winner_mult"), 1.5);
  const double rate = decimal_or(s_str(s, "winner_ss"), 0.012);
  auto totals = version_totals(c);
  if (!totals) return fail(totals.error());

  // Every possible peer once, by first publication: each candidate's peers are then one range.
  std::vector<std::pair<std::int64_t, double>> peers;
  for (const auto& t : *totals)
    if (t.first_pub_ms && t.views > 0) peers.emplace_back(*t.first_pub_ms, t.views);
  std::sort(peers.begin(), peers.end());
  const auto at = [](const std::pair<std::int64_t, double>& p, std::int64_t ms) { return p.first < ms; };
  const auto after = [](std::int64_t ms, const std::pair<std::int64_t, double>& p) { return ms < p.first; };

  std::int64_t flagged = 0;
  std::vector<double> window;
  for (const auto& t : *totals) {
    if (!t.first_pub_ms || t.views <= 0) continue;
    const std::int64_t first = *t.first_pub_ms;
    // The wider type keeps the difference from overflowing; a date ahead of `now` gives a negative
    // age and is skipped.
    if (static_cast<__int128>(now) - first < kSettled) continue;
    // Both ends count: a peer exactly 60 days older is in, and so is the version itself.
    auto lo = std::lower_bound(peers.begin(), peers.end(), sat_add(first, -kPeerSpan), at);
    auto hi = std::upper_bound(lo, peers.end(), first, after);
    const auto n = static_cast<std::size_t>(hi - lo);
    if (n < kMinPeers) continue;
    window.clear();
    for (auto p = lo; p != hi; ++p) window.push_back(p->second);
    // The upper middle for an even count, as the element at n / 2 of the sorted views.
    std::nth_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(n / 2), window.end());
    // Views of 100, 200, 300, 400 and 1000 give index 2, so 300; with a multiplier of 1.5 a
    // version needs 450.
    const double median = window[n / 2];
    if (t.views < median * mult || t.ss / t.views < rate) continue;
    if (auto st = c.execute("UPDATE c_videos SET winner=1 WHERE id=?1 AND winner=0", t.video_id); !st)
      return fail(st.error());
    // A second winning version of the same video changes no row, so each video counts once.
    flagged += c.changes();
  }
  return flagged;
}

Status content_set_winner(host::App& app, Library& lib, std::int64_t video_id, bool winner) {
  {
    auto c = lib.conn.lock();
    if (auto st =
            c->execute("UPDATE c_videos SET winner=?1 WHERE id=?2", std::int64_t{winner ? 1 : 0}, video_id);
        !st)
      return fail(es(st.error()));
  }
  app.emit("content-changed", nullptr);
  return {};
}

}  // namespace keldrin::content

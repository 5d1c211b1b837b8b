/*
 * Fetches YouTube video statistics from Metricool when it isn't known in advance which request
 * form the account answers. It probes four forms over one date range, picks the one with the most
 * dated items in that range, then reads the full period with it in chunks. The chunks are merged,
 * stripped of duplicates and sorted by time. Each probe and the choice are appended to the
 * caller's debug text, so that a run without a usable form can be examined.
 */
#include "content/youtube_stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "content/captions.h"
#include "content/local_time.h"
#include "content/settings.h"
#include "content/zones.h"

namespace keldrin::content {
namespace {

constexpr std::int64_t kChunkMs = std::int64_t{30} * 24 * 3600 * 1000;
constexpr std::size_t kProbeBodyChars = 1500;

// Items without a date never count, so a form that returns only undated items can't be chosen.
std::size_t in_range(const std::vector<Stat>& stats, std::int64_t start) {
  return static_cast<std::size_t>(
      std::ranges::count_if(stats, [&](const Stat& s) { return s.at && *s.at >= start; }));
}

}  // namespace

// The forms differ in path, date format and time zone. A local time starting with 2024-03-05 is
// sent whole in form 0, as 2024-03-05 in forms 1 and 3, and as 20240305 in form 2, which sends no
// zone.
std::string youtube_shape_path(int shape, std::int64_t from, std::int64_t to, std::string_view zone,
                               std::string_view zone_text) {
  const std::string a = utc_ms_to_local(from, zone), b = utc_ms_to_local(to, zone);
  auto day = [](const std::string& local) {
    return local.substr(0, std::min<std::size_t>(10, local.size()));
  };
  auto digits = [&](const std::string& local) {
    std::string d = day(local);
    std::erase(d, '-');
    return d;
  };
  switch (shape) {
    case 0:
      return fmt::format("/v2/analytics/posts/youtube?from={}&to={}&timezone={}", a, b, zone_text);
    case 1:
      return fmt::format("/v2/analytics/posts/youtube?from={}&to={}&timezone={}", day(a), day(b), zone_text);
    case 2:
      return fmt::format("/stats/youtube/videos?start={}&end={}", digits(a), digits(b));
    default:
      return fmt::format("/stats/youtube/videos?start={}&end={}&timezone={}", day(a), day(b), zone_text);
  }
}

Json answer_items(const Json& answer) {
  if (answer.is_array()) return answer;
  // Takes the first member that is an array, whatever its key; an object without one gives an
  // empty list.
  if (answer.is_object())
    for (const auto& [key, v] : answer.items())
      if (v.is_array()) return v;
  return Json::array();
}

Result<std::vector<Stat>> youtube_stats(const Mc& mc, const Json& settings, std::string_view zone,
                                        std::int64_t from, std::int64_t now, std::int64_t probe_start,
                                        std::int64_t end_cap, std::string& debug) {
  const std::string zone_text = zone_query(s_str(settings, "tz"));
  int chosen = -1;
  std::size_t best = 0;
  for (int shape = 0; shape < 4; ++shape) {
    const std::string path = youtube_shape_path(shape, probe_start, end_cap, zone, zone_text);
    // Stays 0 when the request itself fails, which keeps that form out of the choice below.
    long status = 0;
    std::string body;
    std::vector<Stat> stats;
    // No status check: a refused probe still shows what it answered.
    if (auto res = mc.client.send(mc.request("GET", path))) {
      status = res->status;
      body = std::move(res->body);
      if (auto doc = parse_json(body))
        stats = parse_stats(answer_items(unwrap_data(std::move(*doc))), "youtube", zone);
    } else {
      body = res.error();
    }
    const std::size_t hits = in_range(stats, probe_start);
    debug += fmt::format("\n[youtube {}] GET {}\nstatus {} \u00b7 {} items \u00b7 {} in range\n{}\n", shape,
                         path, status, stats.size(), hits, truncate_chars(body, kProbeBodyChars));
    // The strict comparison gives ties to the earlier form and rejects zero hits: counts of 0, 12,
    // 12 and 3 choose form 1.
    if (status >= 200 && status <= 299 && hits > best) {
      best = hits;
      chosen = shape;
    }
  }
  if (chosen < 0)
    return fail("Metricool returned no YouTube videos for these dates (details in content-debug.log)");
  debug += fmt::format("\nusing youtube shape {}\n", chosen);

  std::vector<Stat> all;
  // With `from` at day 0, `now` at day 70 and the cap at day 71, the requests cover days 0–30,
  // 30–60 and 60–71. `end_cap` may lie past `now`, and the loop then stops.
  for (std::int64_t start = from; start < now;) {
    const std::int64_t end = std::min(start + kChunkMs, end_cap);
    // An end cap at or before the chunk start would never move on.
    if (end <= start) break;
    auto answer = mc.send("GET", youtube_shape_path(chosen, start, end, zone, zone_text));
    // One failed chunk fails the whole call, so a caller never takes a partial period for a full
    // one.
    if (!answer) return fail(answer.error());
    auto stats = parse_stats(answer_items(*answer), "youtube", zone);
    std::ranges::move(stats, std::back_inserter(all));
    start = end;
  }

  // Neighbouring chunks share their border, so a video can arrive twice; the first copy of each id
  // and address pair stays.
  std::set<std::string> seen;
  std::vector<Stat> out;
  for (auto& s : all)
    if (seen.insert(fmt::format("{}|{}", s.id, s.url)).second) out.push_back(std::move(s));
  // Undated items sort as time 0, and equal times keep the order in which they were fetched.
  std::ranges::stable_sort(out, {}, [](const Stat& s) { return s.at.value_or(0); });
  return out;
}

}  // namespace keldrin::content

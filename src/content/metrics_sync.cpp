/*
 * Pulls post statistics network by network, applies them to the stored posts, then collects daily
 * account figures for the artist side. A run takes its client and settings first and works out one
 * time window for all networks. Each network is pulled and stored in turn, so one that fails to
 * answer costs only its own figures. Then the sync time is stamped, manual entries are merged and
 * winners flagged, and last come the timelines. The `Library` lock is taken in short stretches and
 * never held across a request, so callers must not hold it either.
 */
#include <fmt/format.h>

#include <absl/time/civil_time.h>

#include <algorithm>
#include <set>

#include "artist/artist.h"
#include "content/fold.h"
#include "content/local_time.h"
#include "content/metricool.h"
#include "content/pulls.h"
#include "content/settings.h"
#include "content/stats_apply.h"
#include "content/winners.h"
#include "content/youtube_stats.h"
#include "content/zones.h"
#include "core/clock.h"
#include "core/fileio.h"
#include "library/library.h"

namespace keldrin::content {

namespace {

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kBackfill = 90 * kDay;
constexpr std::int64_t kAtLeast = 45 * kDay;
constexpr std::int64_t kChunk = 30 * kDay;

struct Network {
  const char* name;
  const char* path;  // empty: the YouTube pull
  const char* metric;
};
// `metric` serves the follower timelines, which are asked for all four networks, YouTube included;
// `path` serves only the post pull.
constexpr Network kNetworks[] = {
    {"instagram", "/v2/analytics/reels/instagram", "followers"},
    {"facebook", "/v2/analytics/reels/facebook", "pageFollows"},
    {"tiktok", "/v2/analytics/posts/tiktok", "followers_count"},
    {"youtube", "", "totalSubscribers"},
};

// Nearest integer, a half away from zero, saturating; NaN 0.
std::int64_t whole(double v) { return read_count(Json(v)).value_or(0); }

std::string day_text(const absl::CivilDay& d) { return absl::FormatCivilTime(d); }

// The chunks of one network from `from` up to now + 1 day; the first failure drops them all.
Result<std::vector<Stat>> pull_chunks(const Mc& mc, const Network& n, const std::string& zone,
                                      const std::string& zone_text, std::int64_t from, std::int64_t now) {
  std::vector<Stat> out;
  // Chunks share their edges: from 46 days back, the first runs to 16 days back and the second
  // from there to tomorrow. A post on an edge may come twice, which `filter` evens out.
  for (std::int64_t start = from; start < now;) {
    const std::int64_t end = std::min(start + kChunk, now + kDay);
    auto answer = mc.send("GET", fmt::format("{}?from={}&to={}&timezone={}", n.path, utc_ms_to_local(start, zone),
                                             utc_ms_to_local(end, zone), zone_text));
    if (!answer) return fail(answer.error());
    // An answer that is not an array, null included, adds nothing and is no error.
    if (answer->is_array()) std::ranges::move(parse_stats(*answer, n.name, zone), std::back_inserter(out));
    start = end;
  }
  return out;
}

// First of each id and address, nothing dated before `from`, in order of publication.
void filter(std::vector<Stat>& stats, std::int64_t from) {
  std::set<std::string> keys;
  std::erase_if(stats, [&](const Stat& s) {
    // The key goes in before the date is looked at, so a post dropped as too old still claims its
    // key. Undated posts stay.
    return !keys.insert(fmt::format("{}|{}", s.id, s.url)).second || (s.at && *s.at < from);
  });
  // Undated posts count as 0 and come first; equal dates keep the order they were answered in.
  std::ranges::stable_sort(stats, {}, [](const Stat& s) { return s.at.value_or(0); });
}

}  // namespace

MetricsSeams default_metrics_seams() { return {.now = [] { return now_ms(); }, .youtube = youtube_stats}; }

std::map<std::string, double> timeline_by_day(const Json& answer) {
  std::map<std::string, double> out;
  if (!answer.is_array()) return out;
  for (const auto& item : answer) {
    if (!item.is_object()) continue;
    auto values = item.find("values");
    if (values == item.end() || !values->is_array()) continue;
    for (const auto& e : *values) {
      if (!e.is_object()) continue;
      auto when = e.find("dateTime");
      auto value = e.find("value");
      if (when == e.end() || !when->is_string() || value == e.end() || !value->is_number()) continue;
      const auto& text = when->get_ref<const std::string&>();
      if (text.size() < 10) continue;
      // "2024-05-01T23:00:00" is filed under "2024-05-01", the form `day_text` writes too. When a
      // day comes more than once, its last value stands.
      out[text.substr(0, 10)] = value->get<double>();
    }
  }
  return out;
}

Result<Json> sync_metrics(host::App& app, bool full) { return sync_metrics(app, full, default_metrics_seams()); }

Result<Json> sync_metrics(host::App& app, bool /*full: every run pulls the whole window*/, const MetricsSeams& seams) {
  auto client = mc(app);
  if (!client) return fail(client.error());
  auto lib = app.state<Library>();
  if (!lib) return fail("the library is not open");
  std::optional<std::int64_t> first;
  Json stored;
  {
    auto conn = lib->conn.lock();
    if (auto r = conn->query_int("SELECT MIN(published_at_utc) FROM c_posts"); r) first = *r;
    stored = settings(*conn);
  }
  const std::string zone = tz_of(stored);
  const std::string zone_text = zone_query(s_str(stored, "tz"));
  const std::int64_t now = seams.now();
  // With no earliest date known, this reaches 91 days back. An oldest post of 10 days gives 46
  // days, one of 200 days gives 201: never less than 45 days plus the one of margin.
  const std::int64_t from = std::min(first.value_or(now - kBackfill), now - kAtLeast) - kDay;

  Json errors = Json::array();
  Json networks = Json::object();
  std::string debug;
  for (const Network& n : kNetworks) {
    const bool youtube = *n.path == '\0';
    Result<std::vector<Stat>> pulled =
        youtube ? seams.youtube(*client, stored, zone, from, now, now - 30 * kDay, now + kDay, debug)
                : pull_chunks(*client, n, zone, zone_text, from, now);
    if (!pulled) {
      errors.push_back(fmt::format("{}: {}", n.name, pulled.error()));
      continue;
    }
    std::vector<Stat>& stats = *pulled;
    if (youtube) {
      // Undated entries are dropped here, while `filter` keeps them for the other networks.
      std::erase_if(stats, [&](const Stat& s) { return !s.at || *s.at < from; });
    } else {
      filter(stats, from);
    }
    auto conn = lib->conn.lock();
    auto counts = apply_stats(*conn, stats, now);
    // A failed pull is only noted in `errors`, but a failed write ends the run before the sync
    // time is stamped.
    if (!counts) return fail(counts.error());
    networks[n.name] = {{"added", counts->added},
                        {"matched", counts->matched},
                        {"removed", 0},
                        {"seen", stats.size()},
                        {"skipped", counts->skipped}};
  }

  std::uint64_t merged = 0;
  {
    auto conn = lib->conn.lock();
    // Read afresh, since the settings may have changed while the requests ran without the lock;
    // writing back `stored` would undo such a change.
    std::optional<Json> raw = raw_setting(*conn, "content");
    Json object = raw && raw->is_object() ? std::move(*raw) : Json::object();
    // One network that answered is enough: three errors still set the flag, four leave it as it
    // was. The sync time is stamped in both cases.
    if (errors.size() < std::size(kNetworks)) object["stats_backfilled"] = true;
    object["stats_synced_at"] = now;
    merged = merge_manual_meta(*conn).value_or(0);
    (void)flag_winners(*conn, now);
    if (auto w = put_setting(*conn, "content", object); !w) return fail(w.error());
  }
  // Best effort: the log only helps to see what the service answered.
  (void)write_file_atomic(app.data_dir() / "content-debug.log",
                          fmt::format("stats sync {}\n{}", utc_ms_to_local(now, zone), debug));
  // Sent before the timelines are asked for, so the new post figures need not wait for them.
  app.emit("content-changed", Json(nullptr));

  const absl::CivilDay today(zone_named(zone).At(absl::FromUnixMillis(seams.now())).cs);
  const std::string zone_name = zone_query(zone);
  std::map<std::string, Json> days;
  for (const Network& n : kNetworks) {
    auto answer = client->send(
        "GET", fmt::format("/v2/analytics/timelines?from={}T00:00:00&to={}T23:59:59&timezone={}&metric={}&network={}"
                           "&subject=account",
                           day_text(today - 14), day_text(today), zone_name, n.metric, n.name));
    // A timeline that fails is left out without an entry in `errors`.
    if (!answer) continue;
    for (const auto& [day, value] : timeline_by_day(*answer)) days[day][n.name] = whole(value);
  }
  if (auto views = client->send(
          "GET", fmt::format("/v2/analytics/timelines?from={}T00:00:00&to={}T23:59:59&timezone={}&metric=views"
                             "&network=youtube&subject=account",
                             day_text(today - 27), day_text(today), zone_name))) {
    auto by_day = timeline_by_day(*views);
    // No values at all leave the field out instead of storing a 0.
    if (!by_day.empty()) {
      double sum = 0;
      for (const auto& [day, value] : by_day) sum += value;
      // The 28 days up to today are summed first and rounded once, then join today's follower
      // counts in the same entry.
      days[day_text(today)]["youtubeViews28"] = whole(sum);
    }
  }

  std::uint64_t written = 0;
  {
    auto conn = lib->conn.lock();
    for (const auto& [day, fields] : days) {
      if (!artist::set_snapshot_fields_db(*conn, day, fields)) {
        written = 0;
        break;
      }
      // Counts fields, not days: two days with four networks each make 8.
      written += fields.size();
    }
    // Only a full run tells the artist side; a stopped one leaves written at 0.
    if (written > 0) app.emit("artist-changed", Json{{"local", true}});
  }
  return Json{{"errors", std::move(errors)},
              {"follower_days", written},
              {"merged", merged},
              {"networks", std::move(networks)}};
}

Result<Json> content_sync_stats(host::App& app, std::optional<bool> full) {
  return sync_metrics(app, full.value_or(false));
}

}  // namespace keldrin::content

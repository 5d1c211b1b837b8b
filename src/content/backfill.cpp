/*
 * Turns versions that are already out on some networks into JSON rows for the networks they still
 * miss. Both planners follow one path: read the settings and the start date, ask `live_on` which
 * networks to leave out, find one time per version, then call `plan_row` once per remaining
 * network with that time in local form. The single planner gets its time from `plan_times`. The
 * bulk planner walks the calendar itself with `pick_slot`, carrying a current day and a count from
 * one version to the next, so the order of the ids decides who gets the earlier days. The two
 * `content_` functions take the connection lock and pass the call on.
 */
#include "content/backfill.h"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>

#include "content/captions.h"
#include "content/local_time.h"
#include "content/plan.h"
#include "content/planner.h"
#include "content/rows.h"
#include "content/settings.h"
#include "library/library.h"

namespace keldrin::content {

namespace {

// In milliseconds, like `now`: 2,700,000 / 60,000 = 45 minutes between the current time and the
// earliest slot a bulk plan may use.
constexpr std::int64_t kLead = 2'700'000;
// How many days, counted from the current one, are tried for one version before the bulk plan
// gives up.
constexpr int kBulkDays = 400;

// The networks the version has a post on that is out or about to go out; names exactly as stored.
Result<std::unordered_set<std::string>> live_on(db::Statement& st, std::int64_t variant_id) {
  // The bulk planner runs the same statement for version after version, so the previous run has to
  // be cleared before binding.
  st.reset();
  if (auto b = st.bind_all(variant_id); !b) return fail(b.error());
  std::unordered_set<std::string> out;
  for (;;) {
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // A platform that doesn't read as text is skipped and does not fail the plan.
    if (auto name = st.strict_text(0)) out.insert(std::move(*name));
  }
  return out;
}

constexpr const char* kLiveSql =
    "SELECT platform FROM c_posts WHERE variant_id=?1 AND status IN ('published','scheduled')";

// The same network and type pairs as the candidates of `backfill_plan`, with any other name
// falling to "reel".
std::string bulk_post_type(const std::string& network) {
  if (network == "youtube") return "short";
  if (network == "tiktok") return "post";
  return "reel";
}

}  // namespace

Result<Json> backfill_plan(db::Connection& c, std::int64_t variant_id, std::string_view start_date,
                           const std::optional<std::vector<std::string>>& networks) {
  const Json s = settings(c);
  // `cta_of` falls back to a built-in pattern, so the pointer is never null when it is
  // dereferenced below.
  auto cta = cta_of(s);
  auto start = read_day(start_date);
  if (!start) return fail("bad start date");

  auto version = c.prepare("SELECT variant_no, caption FROM c_variants WHERE id=?1");
  if (!version) return fail(version.error());
  if (auto b = version->bind_all(variant_id); !b) return fail(b.error());
  auto found = version->step();
  if (!found) return fail(found.error());
  if (!*found) return fail(std::string(kNoRows));
  const std::int64_t variant_no = version->int64(0);
  // A missing caption is planned as an empty one.
  const std::string caption = version->opt_text(1).value_or("");

  auto live_st = c.prepare(kLiveSql);
  if (!live_st) return fail(live_st.error());
  auto live = live_on(*live_st, variant_id);
  if (!live) return fail(live.error());
  auto video = one_int(c, "SELECT video_id FROM c_variants WHERE id=?1", variant_id);
  if (!video) return fail(video.error());

  // Candidates in a fixed order; Instagram gets a plain reel whatever the version's number.
  static constexpr std::array<std::pair<const char*, const char*>, 4> kCandidates{
      {{"instagram", "reel"}, {"facebook", "reel"}, {"tiktok", "post"}, {"youtube", "short"}}};
  auto is_live = [&](const char* n) { return live->contains(n); };
  std::vector<std::pair<std::string, std::string>> chosen;
  if (networks) {
    // Walking the candidates, not the request, fixes the row order and drops names that aren't
    // among the four. The `meta_manual` and `fb_main` switches play no part when the caller names
    // networks.
    for (const auto& [name, type] : kCandidates)
      if (std::ranges::find(*networks, name) != networks->end() && !is_live(name)) chosen.emplace_back(name, type);
  } else {
    const bool meta_manual = s_on(s, "meta_manual"), fb_main = s_on(s, "fb_main");
    if (!meta_manual && !is_live("instagram")) chosen.emplace_back("instagram", "reel");
    // Facebook is proposed only along with Instagram: a version already live on Instagram gets no
    // Facebook row here, even if it misses Facebook. Such a row needs an explicit `networks` list.
    if (!meta_manual && fb_main && !is_live("instagram") && !is_live("facebook")) chosen.emplace_back("facebook", "reel");
    if (!is_live("tiktok")) chosen.emplace_back("tiktok", "post");
    if (!is_live("youtube")) chosen.emplace_back("youtube", "short");
  }
  // Nothing missing is an empty plan, not an error, and no time is looked for.
  if (chosen.empty()) return Json::array();

  std::vector<std::string> names;
  for (const auto& [name, type] : chosen) names.push_back(name);
  // The networks go in as one group and only the first time is read, so the rows share a single
  // time.
  auto times = plan_times(c, s, {names}, *start, *video);
  if (!times) return fail(times.error());
  const std::string local = utc_ms_to_local(times->front(), tz_of(s)).substr(0, 16);

  Json out = Json::array();
  for (const auto& [name, type] : chosen)
    out.push_back(plan_row(c, s, *cta, name, type, variant_id, variant_no, caption, local));
  return out;
}

Result<Json> content_backfill_plan(Library& lib, std::int64_t variant_id, const std::string& start_date,
                                   const std::optional<std::vector<std::string>>& networks) {
  auto conn = lib.conn.lock();
  return backfill_plan(*conn, variant_id, start_date, networks);
}

Result<Json> backfill_bulk_plan(db::Connection& c, const std::vector<std::int64_t>& variant_ids,
                                const std::vector<std::string>& networks, std::int64_t per_day,
                                std::string_view start_date, std::int64_t now) {
  const Json s = settings(c);
  const std::string zone_name = tz_of(s);
  const absl::TimeZone zone = zone_named(zone_name);
  auto cta = cta_of(s);
  const auto slots = slots_of(s);
  const std::int64_t spacing = spacing_of(s);
  auto start = read_day(start_date);
  if (!start) return fail("bad start date");

  // The planned videos' own drafts and failed posts will be replaced by the saved plan, so their
  // times are free. Their instants are read once; a query that fails frees nothing.
  std::unordered_set<std::int64_t> own;
  {
    // A set, so several versions of one video cause a single lookup of its unsent posts. The
    // lookup goes by video, so drafts of versions outside this plan count too.
    std::unordered_set<std::int64_t> videos;
    if (auto video_of = c.prepare("SELECT video_id FROM c_variants WHERE id=?1")) {
      for (std::int64_t id : variant_ids) {
        video_of->reset();
        if (!video_of->bind_all(id)) continue;
        auto row = video_of->step();
        if (row && *row)
          if (auto v = video_of->strict_int64(0)) videos.insert(*v);
      }
    }
    if (auto unsent = c.prepare(
            "SELECT p.scheduled_at_utc FROM c_posts p JOIN c_variants x ON x.id=p.variant_id "
            "WHERE x.video_id=?1 AND p.status IN ('draft','failed') AND p.scheduled_at_utc IS NOT NULL")) {
      for (std::int64_t v : videos) {
        unsent->reset();
        if (!unsent->bind_all(v)) continue;
        for (;;) {
          auto row = unsent->step();
          // An error while reading ends this video's list; the instants already collected stay
          // free.
          if (!row || !*row) break;
          if (auto at = unsent->strict_int64(0)) own.insert(*at);
        }
      }
    }
  }
  auto all = busy_times(c, std::nullopt);
  if (!all) return fail(all.error());
  Busy busy;
  for (const auto& [at, network] : all->pairs())
    if (!own.contains(at)) busy.add(at, network);

  std::int64_t earliest = 0;
  // A negative clock counts as 0, giving 2,700,000. A sum too large for 64 bits becomes the
  // largest value and doesn't wrap to a time in the past.
  if (__builtin_add_overflow(now < 0 ? 0 : now, kLead, &earliest)) earliest = std::numeric_limits<std::int64_t>::max();
  // Zero or a negative limit would move the day on before every version, so at least one a day is
  // allowed.
  const std::int64_t per = std::max<std::int64_t>(per_day, 1);
  // `day` and `placed` belong together: `placed` counts the versions put on `day`, so whatever
  // moves the day must also reset the count.
  absl::CivilDay day = *start;
  std::int64_t placed = 0;

  auto version = c.prepare("SELECT video_id, variant_no, caption FROM c_variants WHERE id=?1");
  if (!version) return fail(version.error());
  auto live_st = c.prepare(kLiveSql);
  if (!live_st) return fail(live_st.error());

  Json out = Json::array();
  for (std::int64_t id : variant_ids) {
    version->reset();
    if (auto b = version->bind_all(id); !b) return fail(b.error());
    auto found = version->step();
    if (!found) return fail(found.error());
    // One unknown id fails the whole plan, including rows already built for earlier versions.
    if (!*found) return fail(std::string(kNoRows));
    const std::int64_t video_id = version->int64(0), variant_no = version->int64(1);
    const std::string caption = version->opt_text(2).value_or("");

    auto live = live_on(*live_st, id);
    if (!live) return fail(live.error());
    std::vector<std::string> nets;
    // Keeps the caller's order and takes names as given, without the fixed candidate list of
    // `backfill_plan`.
    for (const auto& n : networks)
      if (!live->contains(n)) nets.push_back(n);
    // A version that misses nothing leaves before the day logic, so it uses up no place in the
    // daily limit.
    if (nets.empty()) continue;

    // With a limit of 2, the first two versions stay on the start day; the third finds `placed` at
    // 2 and moves to the next day with the count at 0.
    if (placed >= per) day += 1, placed = 0;
    std::optional<std::int64_t> at;
    for (int tried = 0; tried < kBulkDays && !at; ++tried) {
      at = pick_slot(day + tried, slots, busy, nets, spacing, zone, earliest);
      // A slot found on a later day makes that day the current one, so later versions start there
      // and not on the full days before it. `placed` becomes 1 just below.
      if (at && tried > 0) day += tried, placed = 0;
    }
    if (!at) return fail("Ran out of free times. Lower the spacing or add post times in Settings.");
    ++placed;

    const std::string local = utc_ms_to_local(*at, zone_name).substr(0, 16);
    for (const auto& n : nets) {
      Json row = plan_row(c, s, *cta, n, bulk_post_type(n), id, variant_no, caption, local);
      // The rows can span several videos, so each one carries its own video's id.
      row["video_id"] = video_id;
      out.push_back(std::move(row));
    }
  }
  return out;
}

Result<Json> content_backfill_bulk(Library& lib, const std::vector<std::int64_t>& variant_ids,
                                   const std::vector<std::string>& networks, std::int64_t per_day,
                                   const std::string& start_date) {
  auto conn = lib.conn.lock();
  // The clock is read after the lock is held, so time spent waiting for it doesn't eat into the
  // lead.
  return backfill_bulk_plan(*conn, variant_ids, networks, per_day, start_date, library::now_ms());
}

}  // namespace keldrin::content

/*
 * Builds the posting plan one video is offered, then stores the plan that comes back as draft
 * posts. The proposal reads the open versions, lists the networks of each, gets one instant per
 * version from `plan_times` and writes a row per version and network. Saving goes the other way:
 * rows are checked one at a time, local times become UTC again and captions pass through
 * `caption_for_variant` once more. The inner functions take an open connection and rely on the
 * caller's lock; the two commands at the ends take that lock themselves.
 */
#include "content/plan.h"

#include <optional>
#include <string>

#include <absl/time/civil_time.h>

#include "content/captions.h"
#include "content/local_time.h"
#include "content/planner.h"
#include "content/settings.h"
#include "core/text.h"

namespace keldrin::content {

namespace {

// A version open for planning: its row id, its number within the video and its stored caption.
struct Candidate {
  std::int64_t id = 0, no = 0;
  std::string caption;
};

// The networks of one version and its post type on each, in the order the rows come out.
std::vector<std::pair<std::string, std::string>> networks_of(std::int64_t variant_no, bool meta_manual,
                                                             bool fb_main, bool trial_to_tt_yt) {
  // Version 2 with only `fb_main` on gets an Instagram trial reel and a Facebook reel, nothing
  // else. With `meta_manual` on, any version gets exactly TikTok and YouTube.
  std::vector<std::pair<std::string, std::string>> out;
  const bool first = variant_no == 1;
  if (!meta_manual) out.emplace_back("instagram", first ? "reel" : "trial_reel");
  if (fb_main && !meta_manual) out.emplace_back("facebook", "reel");
  if (first || trial_to_tt_yt || meta_manual) {
    out.emplace_back("tiktok", "post");
    out.emplace_back("youtube", "short");
  }
  return out;
}

// Compared exactly, so "TikTok" with capitals is refused; stored names stay in the lower-case form
// the planner looks up.
bool is_network(const std::string& s) {
  return s == "tiktok" || s == "youtube" || s == "facebook" || s == "instagram";
}

}  // namespace

Result<Json> default_plan(db::Connection& c, std::int64_t video_id, std::string_view start_date) {
  const Json s = settings(c);
  const std::string zone = tz_of(s);
  auto start = read_day(start_date);
  if (!start) return fail("bad start date");
  auto cta = cta_of(s);

  // One scheduled or published post on any network takes the version out; posts in another state,
  // such as drafts, do not. The order by number also decides which version gets the earlier day.
  auto st = c.prepare(
      "SELECT id, variant_no, caption FROM c_variants x WHERE video_id=?1\n"
      "AND NOT EXISTS(SELECT 1 FROM c_posts p WHERE p.variant_id=x.id AND p.status IN ('scheduled','published')) "
      "ORDER BY variant_no");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(video_id); !b) return fail(b.error());
  std::vector<Candidate> versions;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // A row with a column that fails its strict read is left out, and the other versions are still
    // planned.
    auto id = st->strict_int64(0), no = st->strict_int64(1);
    auto caption = st->strict_text(2);
    if (!id || !no || !caption) continue;
    versions.push_back({*id, *no, std::move(*caption)});
  }

  const bool meta_manual = s_on(s, "meta_manual"), fb_main = s_on(s, "fb_main"), trial = s_on(s, "trial_to_tt_yt");
  // `lists`, `items` and later `times` run parallel to `versions`: index i means the same version
  // in all four. `items` repeats the network names without the post types because that is the
  // shape `plan_times` takes.
  std::vector<std::vector<std::pair<std::string, std::string>>> lists;
  std::vector<std::vector<std::string>> items;
  for (const auto& v : versions) {
    lists.push_back(networks_of(v.no, meta_manual, fb_main, trial));
    auto& names = items.emplace_back();
    for (const auto& [network, type] : lists.back()) names.push_back(network);
  }
  // Passing the video's id keeps its own drafts and failed posts from blocking times, as saving
  // the plan replaces them.
  auto times = plan_times(c, s, items, *start, video_id);
  if (!times) return fail(times.error());

  Json out = Json::array();
  for (std::size_t i = 0; i < versions.size(); ++i) {
    // The first 16 characters are "YYYY-MM-DDTHH:MM", without seconds. Every network of a version
    // shares this one time.
    const std::string local = utc_ms_to_local((*times)[i], zone).substr(0, 16);
    for (const auto& [network, type] : lists[i])
      out.push_back(plan_row(c, s, *cta, network, type, versions[i].id, versions[i].no, versions[i].caption, local));
  }
  return out;
}

Json plan_row(db::Connection& c, const Json& settings, const RE2& cta, const std::string& network,
              const std::string& post_type, std::int64_t variant_id, std::int64_t variant_no,
              std::string_view caption, const std::string& local) {
  std::string text = caption_for_variant(c, settings, network, variant_id, caption, cta);
  Json row = Json::object();
  // The title is taken from `text` before the next line moves it away; swapping the two would read
  // a moved-from string.
  row["yt_title"] = yt_title(text);
  row["caption"] = std::move(text);
  row["local"] = local;
  row["platform"] = network;
  row["post_type"] = post_type;
  row["variant_id"] = variant_id;
  row["variant_no"] = variant_no;
  return row;
}

Result<Json> content_default_plan(Library& lib, std::int64_t video_id, const std::string& start_date) {
  auto conn = lib.conn.lock();
  return default_plan(*conn, video_id, start_date);
}

Status save_plan(db::Connection& c, std::int64_t video_id, const std::vector<Json>& posts) {
  const Json s = settings(c);
  const absl::TimeZone zone = zone_named(tz_of(s));
  auto cta = cta_of(s);

  // One transaction: a refused row or a crash part-way leaves the plan the user had saved.
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail(tx.error());
  // Scheduled, published and removed posts stay, and the new drafts are added beside them. An
  // empty `posts` therefore just clears the old drafts.
  if (auto st = c.execute("DELETE FROM c_posts WHERE status IN ('draft','failed') AND variant_id IN "
                          "(SELECT id FROM c_variants WHERE video_id=?1)",
                          video_id);
      !st)
    return st;
  // Both statements are prepared once and reset before each row, since the loop binds new values
  // to them every time.
  auto belongs = c.prepare("SELECT EXISTS(SELECT 1 FROM c_variants WHERE id=?1 AND video_id=?2)");
  if (!belongs) return fail(belongs.error());
  auto insert = c.prepare(
      "INSERT INTO c_posts(variant_id, platform, post_type, caption, yt_title, scheduled_at_utc, status) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, 'draft')");
  if (!insert) return fail(insert.error());

  // A missing key and a value that is not a string both read as empty text, which the checks below
  // then treat as not given.
  auto text_of = [](const Json& row, const char* key) -> std::string {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const Json& row : posts) {
    if (!row.is_object()) return fail("variant missing");
    auto vid = row.find("variant_id");
    if (vid == row.end() || !(vid->is_number_integer())) return fail("variant missing");
    // An unsigned value above the 64-bit signed range is no version either.
    if (vid->is_number_unsigned() && vid->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return fail("variant missing");
    // The checks above make this conversion exact: the value is an integer and fits 64 signed
    // bits.
    const std::int64_t variant = vid->get<std::int64_t>();

    belongs->reset();
    if (auto b = belongs->bind_all(variant, video_id); !b) return b;
    auto found = belongs->step();
    if (!found) return fail(found.error());
    // Ties the row to this video. Without it a plan could add drafts to another video's version,
    // whose old drafts the delete above did not touch.
    if (!*found || belongs->int64(0) == 0) return fail("That variant isn't part of this video.");

    const std::string platform = text_of(row, "platform");
    if (!is_network(platform)) return fail("unknown platform " + platform);

    const std::string local = text_of(row, "local");
    std::optional<std::int64_t> at;
    // `at` stays empty when the text does not read as a time and also when it has no instant in
    // the zone; both end in the same refusal.
    if (auto wall = read_local_time(local)) at = local_to_utc_ms(*wall, zone);
    if (!at) return fail("Bad time \"" + local + "\"");

    // The emptiness test is on the caption this network finally gets, not on the text typed in the
    // row.
    std::string caption = caption_for_variant(c, s, platform, variant, text_of(row, "caption"), *cta);
    if (caption.empty()) return fail("Every post needs a caption (the first line is the TikTok title).");

    const std::string typed = text::trim(text_of(row, "yt_title"));
    // A title of blanks counts as none and is derived from the final caption; a typed one is kept
    // up to 100 characters.
    const std::string title = typed.empty() ? yt_title(caption) : truncate_chars(typed, 100);
    auto type = row.find("post_type");
    const std::string post_type = type != row.end() && type->is_string() ? type->get<std::string>() : "reel";

    insert->reset();
    if (auto b = insert->bind_all(variant, platform, post_type, caption, title, *at); !b) return b;
    if (auto r = insert->run(); !r) return r;
  }
  // Only an inbox video changes state; one with any other status keeps it, and that is no error.
  if (auto st = c.execute("UPDATE c_videos SET status='planned' WHERE id=?1 AND status='inbox'", video_id); !st)
    return st;
  return tx->commit();
}

Status content_save_plan(host::App& app, Library& lib, std::int64_t video_id, const std::vector<Json>& posts) {
  {
    // The inner block gives the lock back before the event goes out, so a listener that reads the
    // library does not find it held here.
    auto conn = lib.conn.lock();
    if (auto st = save_plan(*conn, video_id, posts); !st) return st;
  }
  app.emit("content-changed", nullptr);
  return {};
}

}  // namespace keldrin::content

/*
 * Stores a version's new caption, recomposes the caption of its open posts, and replaces those
 * already on the scheduling service by deleting them and scheduling them again. The local reads
 * and writes share one hold of the library lock. The remote half starts after that lock is
 * released, because `delete_remote_group` must be called without it and with the video's
 * `VideoGuard` held. The row ids each deletion answers are gathered and handed to `schedule_posts`
 * in a single call.
 */
#include "content/recaption.h"

#include <map>
#include <set>
#include <vector>

#include "content/captions.h"
#include "content/metricool.h"
#include "content/post_edit.h"
#include "content/rows.h"
#include "content/schedule.h"
#include "content/settings.h"
#include "library/library.h"

namespace keldrin::content {

Result<Json> content_update_description(host::App& app, std::int64_t variant_id, const std::string& caption,
                                        const std::optional<CtaChoice>& cta) {
  auto lib = app.state<Library>();
  if (!lib) return fail("the library is not open");
  std::int64_t video_id = 0;
  std::map<std::int64_t, std::int64_t> sent;  // remote id → the time of its rows
  {
    auto conn = lib->conn.lock();
    if (auto w = conn->execute("UPDATE c_variants SET caption=?1 WHERE id=?2", caption, variant_id); !w)
      return fail(es(w.error()));
    // An absent choice leaves the column as it is; a present one without text still overwrites it.
    if (cta)
      if (auto w = conn->execute("UPDATE c_variants SET cta=?1 WHERE id=?2", cta->text, variant_id); !w)
        return fail(es(w.error()));
    const Json config = settings(*conn);
    const auto pattern = cta_of(config);
    auto st = conn->prepare(
        "SELECT id, platform, status, metricool_post_id, scheduled_at_utc FROM c_posts "
        "WHERE variant_id=?1 AND status IN ('draft','failed','scheduled')");
    if (!st) return fail(es(st.error()));
    if (auto b = st->bind(1, variant_id); !b) return fail(es(b.error()));
    struct Open {
      std::int64_t id;
      std::string platform, status;
      std::optional<std::int64_t> remote;
      std::int64_t at;
    };
    // Gathered before the updates, so `c_posts` isn't changed while the SELECT is still stepping
    // through it.
    std::vector<Open> open;
    while (true) {
      auto more = st->step();
      if (!more) return fail(es(more.error()));
      if (!*more) break;
      auto id = st->strict_int64(0);
      auto platform = st->strict_text(1), status = st->strict_text(2);
      const bool remote_ok = st->is_null(3) || st->type(3) == SQLITE_INTEGER;
      // A row whose values don't have the expected types is passed over and keeps its old caption;
      // the others go on.
      if (!id || !platform || !status || !remote_ok) continue;
      open.push_back({*id, *platform, *status, st->opt_int64(3), st->opt_int64(4).value_or(0)});
    }
    for (const auto& p : open) {
      const std::string full = caption_for_variant(*conn, config, p.platform, variant_id, caption, *pattern);
      auto w = conn->execute(
          "UPDATE c_posts SET caption=?1, yt_title=CASE WHEN platform='youtube' THEN ?2 ELSE yt_title END "
          "WHERE id=?3",
          full, yt_title(full), p.id);
      if (!w) return fail(es(w.error()));
    }
    auto video = conn->query_int("SELECT video_id FROM c_variants WHERE id=?1", variant_id);
    if (!video) return fail(es(video.error()));
    // An UPDATE that matches no row still succeeds, so an unknown `variant_id` is first noticed
    // here.
    if (!*video) return fail(db::no_rows);
    video_id = **video;
    for (const auto& p : open)
      if (p.status == "scheduled" && p.remote) sent.emplace(*p.remote, p.at);
  }
  // With just drafts and failed posts the local update is enough, so no client is needed.
  if (sent.empty()) {
    app.emit("content-changed", Json(nullptr));
    return Json{{"updated", 0}};
  }

  VideoGuard guard(video_id);
  auto client = mc(app);
  if (!client) return fail(client.error());
  std::set<std::int64_t> again;
  for (const auto& [remote, at] : sent) {
    // The empty reset carries no new time: this replaces the post and doesn't move it.
    auto ids = delete_remote_group(app, *client, video_id, remote, at, {});
    if (!ids) return fail(ids.error());
    again.insert(ids->begin(), ids->end());
  }
  auto result = schedule_posts(app, video_id, again);
  if (!result) return fail(result.error());
  app.emit("content-changed", Json(nullptr));
  // Counts local rows, not remote posts: one remote post carried by three rows gives 3.
  return Json{{"result", std::move(*result)}, {"updated", static_cast<std::int64_t>(again.size())}};
}

}  // namespace keldrin::content

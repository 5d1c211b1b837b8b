/*
 * Hands the upcoming posts of one version to another version of the same video, first in the
 * database and then on the service. replace_video reads the target and the posts, refuses what
 * can't be swapped, uploads the target's media if needed, and only then moves the rows. The remote
 * posts are deleted and scheduled again last, using the ids those deletions return. The connection
 * lock is held in short blocks and released for network work, while the video's guard spans every
 * step after the first look-up.
 */
#include "content/swap.h"

#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "content/ffmpeg.h"
#include "content/metricool.h"
#include "content/post_edit.h"
#include "content/rows.h"
#include "content/schedule.h"
#include "content/upload.h"
#include "library/library.h"

namespace keldrin::content {

namespace {

struct Upcoming {
  std::int64_t id = 0;
  std::string status;
  std::optional<std::int64_t> remote;
  // Stays 0 for a post without a readable time; if that post is on the service, the five-minute
  // check then counts it as too late.
  std::int64_t at = 0;
};

struct Target {
  std::int64_t video_id = 0, number = 0;
  std::optional<std::string> render_path, public_url;
};

// A failed query and a missing row both give none, so the caller reports either as a version that
// is gone.
std::optional<std::int64_t> video_of_version(db::Connection& c, std::int64_t id) {
  auto v = c.query_int("SELECT video_id FROM c_variants WHERE id = ?1", id);
  return v ? *v : std::nullopt;
}

}  // namespace

std::optional<std::string> upload_message(std::int64_t number, std::size_t done, std::size_t total) {
  // This also keeps a total of 0 out of the division. The percentage is rounded down: 1 of 3 parts
  // shows 33%.
  if (total <= 1) return std::nullopt;
  return fmt::format("Uploading V{}… {}%", number, done * 100 / total);
}

Result<Json> replace_video(host::App& app, std::int64_t from, std::int64_t to) {
  auto lib = app.state<Library>();
  if (!lib) return fail("the library is not open");
  std::optional<std::int64_t> video;
  {
    auto conn = lib->conn.lock();
    video = video_of_version(*conn, from);
  }
  if (!video) return fail("That version is gone.");
  // Held throughout, so a schedule, move or cancel of the video never sends between the reads
  // and the resets.
  VideoGuard guard(*video);

  Target target;
  std::vector<Upcoming> upcoming;
  {
    auto conn = lib->conn.lock();
    // Read again, because the version may have been deleted between the first look-up and taking
    // the guard.
    auto from_video = video_of_version(*conn, from);
    if (!from_video) return fail("That version is gone.");
    auto st = conn->prepare("SELECT video_id, variant_no, render_path, public_url FROM c_variants WHERE id = ?1");
    if (!st || !st->bind(1, to) || !st->step().value_or(false)) return fail("That version is gone.");
    target = {st->int64(0), st->int64(1), st->opt_text(2), st->opt_text(3)};
    if (target.video_id != *from_video || from == to) return fail("Pick another version of the same video.");
    auto posts = conn->prepare(
        "SELECT id, status, metricool_post_id, scheduled_at_utc FROM c_posts "
        "WHERE variant_id = ?1 AND status IN ('draft', 'failed', 'scheduled')");
    if (!posts) return fail(es(posts.error()));
    if (auto b = posts->bind(1, from); !b) return fail(es(b.error()));
    while (true) {
      auto more = posts->step();
      if (!more) return fail(es(more.error()));
      if (!*more) break;
      auto id = posts->strict_int64(0);
      if (!id) continue;
      upcoming.push_back({*id, posts->text(1), posts->opt_int64(2), posts->opt_int64(3).value_or(0)});
    }
  }
  if (upcoming.empty()) return fail("This version has no upcoming posts to replace.");

  // One entry per remote post, with the time of its rows for the journal.
  std::map<std::int64_t, std::int64_t> sent;
  // Several rows can share one remote post; emplace keeps the first row's time, so each remote
  // post is deleted once below.
  for (const auto& p : upcoming)
    if (p.status == "scheduled" && p.remote) sent.emplace(*p.remote, p.at);
  const std::int64_t limit = std::max<std::int64_t>(library::now_ms(), 0) + 300'000;
  // Checks the rows rather than `sent`, which holds one time per remote post. A post 299,999 ms
  // away refuses the whole swap, one exactly 300,000 ms away passes. No row has been changed yet.
  for (const auto& p : upcoming)
    if (p.status == "scheduled" && p.remote && p.at < limit)
      return fail("One of these posts goes out within 5 minutes; too late to swap it.");

  // Drafts and failed posts move without media on the service, so an upload is needed only when
  // something must be sent again and the target has no URL yet.
  if (!sent.empty() && (!target.public_url || target.public_url->empty())) {
    if (!target.render_path) return fail(fmt::format("V{} has no file", target.number));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*target.render_path, ec))
      return fail(fmt::format("V{}'s file is missing: {}", target.number, *target.render_path));
    auto client = mc(app);
    if (!client) return fail(client.error());
    progress(app, *video, fmt::format("Uploading V{}…", target.number));
    auto url = upload(*client, *target.render_path, [&](std::size_t done, std::size_t total) {
      if (auto msg = upload_message(target.number, done, total)) progress(app, *video, *msg);
    });
    if (!url) return fail(url.error());
    // The lock is taken only after the upload has ended. With the URL stored, a later swap to this
    // version skips the upload.
    auto conn = lib->conn.lock();
    if (auto w = conn->execute("UPDATE c_variants SET public_url = ?1 WHERE id = ?2", *url, to); !w)
      return fail(es(w.error()));
  }

  {
    auto conn = lib->conn.lock();
    // Counted before the move, since afterwards the moved posts would count too. A target without
    // posts takes over the caption and cta; one with posts keeps its own.
    auto has_posts = conn->query_int("SELECT count(*) FROM c_posts WHERE variant_id = ?1", to);
    if (!has_posts) return fail(es(has_posts.error()));
    if (has_posts->value_or(0) == 0) {
      auto w = conn->execute(
          "UPDATE c_variants SET caption = (SELECT caption FROM c_variants WHERE id = ?1), "
          "cta = (SELECT cta FROM c_variants WHERE id = ?1) WHERE id = ?2",
          from, to);
      if (!w) return fail(es(w.error()));
    }
    for (const auto& p : upcoming)
      if (auto w = conn->execute("UPDATE c_posts SET variant_id = ?1 WHERE id = ?2", to, p.id); !w)
        return fail(es(w.error()));
    if (auto w = conn->execute("UPDATE c_variants SET replaced_by = ?1 WHERE id = ?2", to, from); !w)
      return fail(es(w.error()));
    // Clearing the target's own mark keeps two versions from pointing at each other: after A to B
    // and then B to A, only B is marked as replaced.
    if (auto w = conn->execute("UPDATE c_variants SET replaced_by = NULL WHERE id = ?1", to); !w)
      return fail(es(w.error()));
  }
  // Sent before the service is touched, so listeners learn of the moved rows even if a remote step
  // fails.
  app.emit("content-changed", Json(nullptr));
  const auto replaced = static_cast<std::int64_t>(upcoming.size());
  if (sent.empty()) return Json{{"replaced", replaced}, {"rescheduled", 0}};

  auto client = mc(app);
  if (!client) return fail(client.error());
  std::set<std::int64_t> collected;
  for (const auto& [remote, at] : sent) {
    progress(app, *video, "Swapping on Metricool…");
    auto ids = delete_remote_group(app, *client, *video, remote, at, {});
    if (!ids) return fail(ids.error());
    collected.insert(ids->begin(), ids->end());
  }
  // Runs once, after every old remote post is deleted, on the merged ids of all groups.
  auto result = schedule_posts(app, *video, collected);
  if (!result) return fail(result.error());
  app.emit("content-changed", Json(nullptr));
  return Json{{"replaced", replaced},
              {"rescheduled", static_cast<std::int64_t>(collected.size())},
              {"result", std::move(*result)}};
}

Result<Json> content_replace_video(host::App& app, std::int64_t from, std::int64_t to) {
  return replace_video(app, from, to);
}

}  // namespace keldrin::content

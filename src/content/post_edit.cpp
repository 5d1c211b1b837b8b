/*
 * Changes posts that are already stored: moves them, takes them off the schedule, and marks them
 * posted or deleted. A post held by the scheduling service is deleted there first; the local rows
 * sharing its remote id then go back to draft, and a move sends them out again through
 * `schedule_posts`. The `Library` lock is taken in short blocks and is not held during the delete
 * request, while a `VideoGuard` spans the blocks of a move or an unschedule. Successful changes
 * end with "content-changed", sent after those blocks.
 */
#include "content/post_edit.h"

#include <set>

#include "content/ffmpeg.h"
#include "content/local_time.h"
#include "content/rows.h"
#include "content/schedule.h"
#include "content/settings.h"
#include "library/library.h"

namespace keldrin::content {

namespace {

// Five minutes in ms, used both for the new time and for the time a scheduled post is already due.
constexpr std::int64_t kMoveLead = 300'000;

std::int64_t now_or_zero() { return std::max<std::int64_t>(library::now_ms(), 0); }

// One remote post can stand for several rows here, so a remote id names a group and not a single
// post.
Result<std::vector<std::int64_t>> ids_carrying(db::Connection& c, std::int64_t remote_id) {
  auto st = c.prepare("SELECT id FROM c_posts WHERE metricool_post_id = ?1 ORDER BY id");
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, remote_id); !b) return fail(b.error());
  std::vector<std::int64_t> ids;
  while (true) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    if (auto id = st->strict_int64(0)) ids.push_back(*id);
  }
  return ids;
}

// A failed query, a missing post and a post without a version all give none.
std::optional<std::int64_t> video_of_post(db::Connection& c, std::int64_t post_id) {
  auto v = c.query_int(
      "SELECT v.video_id FROM c_posts p JOIN c_variants v ON v.id = p.variant_id WHERE p.id = ?1", post_id);
  return v ? *v : std::nullopt;
}

}  // namespace

// Works on plain values, with the clock passed in. With `now` at 1,000,000 the limit is 1,300,000:
// a new time of exactly that is accepted, 1,299,999 is not. The old due time counts only for a
// scheduled post, as a draft or failed one is not about to go out. A scheduled row without a time
// arrives here with `due` 0 and is refused as too late.
std::optional<std::string> move_refusal(std::string_view status, std::int64_t due, std::int64_t at,
                                        std::int64_t now) {
  if (status != "scheduled" && status != "failed" && status != "draft") return "This post is already out.";
  const std::int64_t limit = now + kMoveLead;
  if (at < limit) return "Pick a time at least 5 minutes from now.";
  if (status == "scheduled" && due < limit) return "This post goes out within 5 minutes; too late to move it.";
  return std::nullopt;
}

// One statement resets the whole group. It also clears the remote id, so afterwards the group can
// no longer be found by `ids_carrying`; callers need the ids beforehand. Without a new time the
// rows keep theirs, and without `clear_error` they keep their error text.
Status apply_group_reset(db::Connection& c, std::int64_t remote_id, const GroupReset& reset) {
  return c.execute(
      "UPDATE c_posts SET status = 'draft', metricool_post_id = NULL, "
      "scheduled_at_utc = CASE WHEN ?2 IS NULL THEN scheduled_at_utc ELSE ?2 END, "
      "error = CASE WHEN ?3 THEN NULL ELSE error END WHERE metricool_post_id = ?1",
      remote_id, reset.new_at, reset.clear_error ? 1 : 0);
}

// Writes a journal row, sends the delete, then resets the local rows and removes the journal row.
// If the program stops in between, the journal still tells which posts were affected, their old
// time and the intended new one. Returns the ids of the rows that were reset.
Result<std::vector<std::int64_t>> delete_remote_group(host::App& app, const Mc& mc, std::int64_t video_id,
                                                      std::int64_t remote_id, std::int64_t old_at,
                                                      const GroupReset& reset) {
  auto lib = app.state<Library>();
  if (!lib) return fail("the library is not open");
  std::int64_t journal = 0;
  {
    auto conn = lib->conn.lock();
    auto before = ids_carrying(*conn, remote_id);
    if (!before) return fail(es(before.error()));
    auto w = conn->execute(
        "INSERT INTO c_remote_ops(kind, video_id, post_ids, remote_id, at_utc, new_at_utc, text) "
        "VALUES('delete', ?1, ?2, ?3, ?4, ?5, ?6)",
        video_id, dump(Json(*before)), remote_id, old_at, reset.new_at, reset.clear_error ? "cancel" : "");
    if (!w) return fail(es(w.error()));
    // Read under the same lock as the insert; after a release, another insert on this connection
    // could have changed it.
    journal = conn->last_insert_rowid();
  }
  auto gone = mc.send("DELETE", fmt::format("/v2/scheduler/posts/{}", remote_id));
  auto conn = lib->conn.lock();
  if (!gone) {
    // Refused: nothing happened there. Unanswered: it may have, and the next listing tells.
    if (!gone.error().starts_with("Metricool: "))
      (void)conn->execute("DELETE FROM c_remote_ops WHERE id = ?1", journal);
    return fail(gone.error());
  }
  // Read again, because the lock was free during the request and the group may differ from
  // `before`. It must come ahead of the reset, which clears the id it searches by.
  auto ids = ids_carrying(*conn, remote_id);
  if (!ids) return fail(es(ids.error()));
  // A failure here keeps the journal row: the remote post is gone while the local rows still point
  // to it.
  if (auto w = apply_group_reset(*conn, remote_id, reset); !w) return fail(es(w.error()));
  (void)conn->execute("DELETE FROM c_remote_ops WHERE id = ?1", journal);
  return *ids;
}

// A post that is not out on the service only gets a new time in its row. One that is scheduled
// there is deleted and scheduled anew, together with all rows of its remote post.
Result<Json> reschedule(host::App& app, std::int64_t post_id, const std::string& local) {
  auto lib = app.state<Library>();
  if (!lib) return fail("the library is not open");
  std::int64_t at = 0;
  std::optional<std::int64_t> video;
  {
    auto conn = lib->conn.lock();
    const auto when = local_to_utc_ms(local, tz_of(settings(*conn)));
    if (!when) return fail(fmt::format("Bad time \"{}\"", local));
    at = *when;
    // The video has to be known before the guard can be taken, so the post is looked up twice:
    // here for its video, and under the guard for its state.
    video = video_of_post(*conn, post_id);
  }
  if (!video) return fail("That post is gone.");
  // Held from the checks on, so a schedule of the video cannot send the row under them.
  VideoGuard guard(*video);
  std::optional<std::int64_t> remote;
  std::int64_t old_at = 0;
  std::string status;
  {
    auto conn = lib->conn.lock();
    auto st = conn->prepare("SELECT status, metricool_post_id, scheduled_at_utc FROM c_posts WHERE id = ?1");
    // A failed query and a missing row get the same answer. The state is read and judged in one
    // block, so the refusal rests on current values.
    if (!st || !st->bind(1, post_id) || !st->step().value_or(false)) return fail("That post is gone.");
    status = st->text(0);
    remote = st->opt_int64(1);
    old_at = st->opt_int64(2).value_or(0);
    if (auto refused = move_refusal(status, old_at, at, now_or_zero())) return fail(*refused);
  }

  // Covers drafts and failed posts, and a scheduled row without a remote id: there is no remote
  // schedule to move, so no request is sent.
  if (status != "scheduled" || !remote) {
    {
      auto conn = lib->conn.lock();
      if (auto w = conn->execute("UPDATE c_posts SET scheduled_at_utc = ?1 WHERE id = ?2", at, post_id); !w)
        return fail(es(w.error()));
    }
    app.emit("content-changed", Json(nullptr));
    return Json{{"moved", 1}, {"rescheduled", 0}};
  }

  auto client = mc(app);
  if (!client) return fail(client.error());
  progress(app, *video, "Moving on Metricool…");
  // The new time is written to the whole group in the same step that makes it draft, so the rows
  // already carry it when `schedule_posts` is called with their ids.
  auto ids = delete_remote_group(app, *client, *video, *remote, old_at, {.new_at = at});
  if (!ids) return fail(ids.error());
  auto result = schedule_posts(app, *video, std::set<std::int64_t>(ids->begin(), ids->end()));
  if (!result) return fail(result.error());
  app.emit("content-changed", Json(nullptr));
  // Counts rows, not remote posts: moving one post of a group of three gives 3 for both numbers.
  const auto n = static_cast<std::int64_t>(ids->size());
  return Json{{"moved", n}, {"rescheduled", n}, {"result", std::move(*result)}};
}

Result<Json> content_reschedule(host::App& app, std::int64_t post_id, const std::string& local) {
  return reschedule(app, post_id, local);
}

// With a remote id, the remote post is deleted and its rows stay as drafts at their old times,
// with errors cleared. Without one, the row itself is deleted.
Result<Json> content_unschedule(host::App& app, std::int64_t post_id) {
  auto lib = app.state<Library>();
  if (!lib) return fail("the library is not open");
  std::optional<std::int64_t> video;
  {
    auto conn = lib->conn.lock();
    video = video_of_post(*conn, post_id);
  }
  // A post without a version reads as missing below, and no guard is needed for it.
  std::optional<VideoGuard> guard;
  if (video) guard.emplace(*video);
  std::optional<std::int64_t> remote;
  std::int64_t old_at = 0;
  {
    auto conn = lib->conn.lock();
    auto st = conn->prepare("SELECT metricool_post_id, scheduled_at_utc FROM c_posts WHERE id = ?1");
    if (!st) return fail(es(st.error()));
    if (auto b = st->bind(1, post_id); !b) return fail(es(b.error()));
    auto row = st->step();
    if (!row) return fail(es(row.error()));
    if (!*row) return fail(db::no_rows);
    remote = st->opt_int64(0);
    old_at = st->opt_int64(1).value_or(0);
  }
  if (remote) {
    auto client = mc(app);
    if (!client) return fail(client.error());
    // 0 stands for a post without a video in the journal row.
    auto ids = delete_remote_group(app, *client, video.value_or(0), *remote, old_at,
                                   {.new_at = {}, .clear_error = true});
    if (!ids) return fail(ids.error());
  } else {
    auto conn = lib->conn.lock();
    // The status test protects the record of posts that went out: a published or removed row is
    // left in place.
    if (auto w = conn->execute("DELETE FROM c_posts WHERE id = ?1 AND status IN ('draft', 'failed')", post_id);
        !w)
      return fail(es(w.error()));
  }
  app.emit("content-changed", Json(nullptr));
  return Json(nullptr);
}

// The allowed states are part of the update itself, so test and change cannot come apart. Taking
// the mark back works only for a row without a remote id; one that has such an id keeps its
// published state.
Status content_mark_posted(host::App& app, Library& lib, std::int64_t post_id, bool posted) {
  {
    auto conn = lib.conn.lock();
    auto w = posted ? conn->execute(
                          "UPDATE c_posts SET status='published', published_at_utc=?2, error=NULL "
                          "WHERE id=?1 AND status IN ('draft','failed')",
                          post_id, now_or_zero())
                    : conn->execute(
                          "UPDATE c_posts SET status='draft', published_at_utc=NULL "
                          "WHERE id=?1 AND status='published' AND metricool_post_id IS NULL",
                          post_id);
    if (!w) return fail(es(w.error()));
    // No changed row means the post is missing or in a state this change does not allow.
    if (conn->changes() == 0) return fail("Couldn't change that post.");
  }
  app.emit("content-changed", Json(nullptr));
  return {};
}

// Switches between "published" and "removed" only, and the third value is the state the row must
// be in now. Marking a post deleted twice is refused the second time, because it is no longer
// "published".
Status content_set_post_removed(host::App& app, Library& lib, std::int64_t post_id, bool removed) {
  {
    auto conn = lib.conn.lock();
    auto w = conn->execute("UPDATE c_posts SET status=?1 WHERE id=?2 AND status=?3",
                           removed ? "removed" : "published", post_id, removed ? "published" : "removed");
    if (!w) return fail(es(w.error()));
    if (conn->changes() == 0)
      return fail(removed ? "Only a published post can be marked deleted." : "That post isn't marked deleted.");
  }
  app.emit("content-changed", Json(nullptr));
  return {};
}

}  // namespace keldrin::content

/*
 * Turns a video's draft and failed post rows into grouped requests to the scheduling service and
 * reconciles requests whose outcome was not recorded. `schedule_posts` settles old journal
 * entries, reads the plan, uploads versions without a public address, groups the rows, journals
 * the groups and sends them one by one, writing each outcome to the rows. The recovery functions
 * compare `c_remote_ops` with a remote listing through the shared `settle`. `VideoGuard` keeps two
 * owners off one video with a process-wide set of ids; it comes before the library lock, which is
 * released around network calls.
 */
#include "content/schedule.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "content/captions.h"
#include "content/ffmpeg.h"
#include "content/local_time.h"
#include "content/metricool.h"
#include "content/post_edit.h"
#include "content/settings.h"
#include "content/upload.h"
#include "core/json_member.h"
#include "library/library.h"
#include "library/settings.h"

namespace keldrin::content {

namespace {

// Protects `guarded`, the ids of the videos that some live `VideoGuard` owns; `guard_cv` signals
// that an id has left the set.
std::mutex guard_mu;
std::condition_variable guard_cv;
std::set<std::int64_t> guarded;

// An empty value counts as unset and gives the fallback.
std::string text_or(const Json& settings, std::string_view key, std::string_view fallback) {
  std::string v = s_str(settings, key);
  return v.empty() ? std::string(fallback) : v;
}

// The network's own options, sent beside the common fields. A network without any gives null,
// which `build_payload` takes as a sign to add no member.
Json network_data(const std::string& network, const std::string& post_type, const Group& g,
                  const Json& settings) {
  if (network == "facebook") return {{"type", "REEL"}};
  if (network == "instagram") {
    if (post_type == "trial_reel") {
      // Only a stored JSON true turns sharing on: a missing key, a number or the string "true"
      // gives false. `find` runs only on an object, since settings of another JSON type have no
      // keys to search.
      auto share = settings.is_object() ? settings.find("ig_trial_share_auto") : settings.end();
      return {{"shareTrialAutomatically",
               settings.is_object() && share != settings.end() && share->is_boolean() && share->get<bool>()},
              {"type", text_or(settings, "ig_trial_type", "TRIAL_REEL")}};
    }
    return {{"showReelOnFeed", true}, {"type", "REEL"}};
  }
  if (network == "tiktok")
    return {{"disableComment", false},
            {"disableDuet", false},
            {"disableStitch", false},
            {"privacyOption", "PUBLIC_TO_EVERYONE"},
            {"title", truncate_chars(first_line(g.text), 2200)}};
  if (network == "youtube") {
    Json tags = Json::array();
    for (auto& tag : hashtags(g.text)) {
      // The leading '#' signs go: "#newmusic" becomes "newmusic". A tag made of nothing else
      // becomes an empty string, because `substr` with npos would throw.
      auto cut = tag.find_first_not_of('#');
      tags.push_back(cut == std::string::npos ? std::string() : tag.substr(cut));
    }
    return {{"category", text_or(settings, "yt_category", "MUSIC")},
            {"madeForKids", false},
            {"privacy", "public"},
            {"tags", std::move(tags)},
            {"title", g.yt_title.empty() ? yt_title(g.text) : g.yt_title},
            {"type", "short"}};
  }
  return nullptr;
}

}  // namespace

std::vector<Group> group_posts(const std::vector<PostRow>& rows,
                               const std::map<std::int64_t, std::string>& addresses,
                               const std::string& zone) {
  std::vector<Group> groups;
  // Runs parallel to `groups`, so both must grow together; the raw instant is compared here
  // because a group itself holds only the local time text.
  std::vector<std::pair<std::int64_t, std::int64_t>> keys;  // (version, instant) of each group
  for (const auto& r : rows) {
    Group* into = nullptr;
    for (std::size_t i = 0; i < groups.size() && !into; ++i) {
      auto& g = groups[i];
      if (keys[i] != std::pair{r.variant_id, r.scheduled_at_utc} || g.text != r.caption) continue;
      // One network may appear once per group, since the payload keeps its options under a single
      // "<network>Data" key and a second row would overwrite the first. With equal version,
      // instant and caption, the rows tiktok, instagram, instagram give one group of the first two
      // and another of the third.
      if (std::ranges::any_of(g.providers, [&](auto& p) { return p.first == r.platform; })) continue;
      into = &g;
    }
    if (!into) {
      // A version missing from `addresses` still gets its group, with an empty media address.
      auto url = addresses.find(r.variant_id);
      groups.push_back({.post_ids = {},
                        .providers = {},
                        .text = r.caption,
                        .yt_title = {},
                        .local_time = utc_ms_to_local(r.scheduled_at_utc, zone),
                        .media_url = url == addresses.end() ? std::string() : url->second});
      keys.emplace_back(r.variant_id, r.scheduled_at_utc);
      // Taken after the push, which may move the groups in memory; the pointer is not kept past
      // this row.
      into = &groups.back();
    }
    into->post_ids.push_back(r.id);
    into->providers.emplace_back(r.platform, r.post_type);
    // Only the YouTube row's title counts, and a group holds at most one such row. Left empty, the
    // title is derived from the caption in `network_data`.
    if (r.platform == "youtube") into->yt_title = r.yt_title;
  }
  return groups;
}

Json build_payload(const Group& g, const Json& settings) {
  Json providers = Json::array();
  Json body = {{"autoPublish", true},
               {"draft", false},
               {"media", Json::array({g.media_url})},
               {"publicationDate", {{"dateTime", g.local_time}, {"timezone", s_str(settings, "tz")}}},
               {"saveExternalMediaFiles", true},
               {"text", g.text}};
  for (const auto& [network, post_type] : g.providers) {
    providers.push_back({{"network", network}});
    // The post type matters only to the options: a trial reel and a plain reel name the same
    // network in `providers` and differ in "instagramData".
    Json data = network_data(network, post_type, g, settings);
    if (!data.is_null()) body[network + "Data"] = std::move(data);
  }
  body["providers"] = std::move(providers);
  return body;
}

namespace {

struct Version {
  std::int64_t id = 0;
  std::int64_t number = 0;
  std::optional<std::string> render_path, public_url;
};

struct Plan {
  Json settings;
  std::vector<PostRow> rows;
  std::vector<Version> versions;
};

// Reads all that the scheduling needs in one go, so that the caller can release the library lock
// before it uploads. Rows already scheduled are left out by their status, which is what keeps a
// repeated call from sending them again.
Result<Plan> read_plan(db::Connection& c, std::int64_t video_id,
                       const std::optional<std::set<std::int64_t>>& only) {
  Plan plan{content::settings(c), {}, {}};
  auto st = c.prepare(
      "SELECT p.id, p.variant_id, p.platform, p.post_type, p.caption, p.yt_title, p.scheduled_at_utc "
      "FROM c_posts p JOIN c_variants v ON v.id = p.variant_id "
      "WHERE v.video_id = ?1 AND p.status IN ('draft', 'failed') ORDER BY coalesce(p.scheduled_at_utc, 0), "
      "p.id");
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, video_id); !b) return fail(b.error());
  while (true) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    PostRow r{st->int64(0), st->int64(1), st->text(2), st->text(3), st->text(4), st->text(5), st->int64(6)};
    // No `only` means every row read; an empty set means none, which the caller then reports as
    // nothing to schedule.
    if (!only || only->contains(r.id)) plan.rows.push_back(std::move(r));
  }
  // Takes in every version of the video, even those without a row to send; the caller picks out
  // the ones it needs.
  auto vs = c.prepare("SELECT id, variant_no, render_path, public_url FROM c_variants WHERE video_id = ?1");
  if (!vs) return fail(vs.error());
  if (auto b = vs->bind(1, video_id); !b) return fail(b.error());
  while (true) {
    auto more = vs->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    Version v{vs->int64(0), vs->int64(1), {}, {}};
    // Null stays apart from an empty string here, though `schedule_posts` treats both as absent.
    if (vs->type(2) != SQLITE_NULL) v.render_path = vs->text(2);
    if (vs->type(3) != SQLITE_NULL) v.public_url = vs->text(3);
    plan.versions.push_back(std::move(v));
  }
  return plan;
}

// A journal entry as read back. A "post" entry is matched by media, instant, text and networks; a
// "delete" entry by `remote_id`, with `new_at` and the text "cancel" steering the local reset.
struct Journaled {
  std::int64_t id = 0;
  std::vector<std::int64_t> post_ids;
  std::string media_url, text;
  std::int64_t at_utc = 0;
  std::string kind;  // "post" or "delete"
  std::optional<std::int64_t> remote_id, new_at;
  std::int64_t video_id = 0;
};

// The entries of one video, or (`video_id` none) of every video within [lo, hi].
Result<std::vector<Journaled>> read_journal(db::Connection& c, std::optional<std::int64_t> video_id,
                                            std::int64_t lo = 0, std::int64_t hi = 0) {
  // A null ?1 switches the query from one video to the span. An entry without an instant never
  // satisfies BETWEEN, so the span leaves it out, while a query by video returns it with instant
  // 0.
  auto st = c.prepare(
      "SELECT id, post_ids, coalesce(media_url, ''), coalesce(at_utc, 0), coalesce(text, ''), kind, remote_id, "
      "new_at_utc, video_id FROM c_remote_ops WHERE kind IN ('post', 'delete') AND "
      "(video_id = ?1 OR (?1 IS NULL AND at_utc BETWEEN ?2 AND ?3)) ORDER BY id");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(video_id, lo, hi); !b) return fail(b.error());
  std::vector<Journaled> out;
  while (true) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    Journaled j{st->int64(0), {}, st->text(2), st->text(4), st->int64(3), st->text(5), st->opt_int64(6),
                st->opt_int64(7), st->int64(8)};
    // Post ids are stored as a JSON array. Text that does not parse, or is no array, gives an
    // entry without posts, and elements that are not integers are skipped.
    if (auto ids = parse_json(st->text(1)); ids && ids->is_array())
      for (auto& id : *ids)
        if (id.is_number_integer()) j.post_ids.push_back(id.get<std::int64_t>());
    out.push_back(std::move(j));
  }
  return out;
}

// The networks of the given posts as a set, so order and repeats do not matter in the comparison.
// A post that no longer exists or cannot be read adds nothing.
std::set<std::string> platforms_of(db::Connection& c, const std::vector<std::int64_t>& ids) {
  std::set<std::string> out;
  for (auto id : ids) {
    auto st = c.prepare("SELECT platform FROM c_posts WHERE id = ?1");
    if (st && st->bind(1, id) && st->step().value_or(false)) out.insert(st->text(0));
  }
  return out;
}

// Each entry either gives its post's id to its rows or goes: the listing covers its instant.
void settle(db::Connection& c, const std::vector<Journaled>& journal, const Json& remote, std::string_view zone) {
  for (const auto& j : journal) {
    if (j.kind == "delete") {
      // Still listed: the DELETE never took effect and the rows are right as they are.
      const bool listed = j.remote_id && std::ranges::any_of(remote, [&](const Json& p) {
                            return int64_member(p, "id") == j.remote_id;
                          });
      // The reset runs only when the remote post is gone from the listing. An entry without a
      // remote id cannot be looked up and is dropped without a reset.
      if (j.remote_id && !listed)
        (void)apply_group_reset(c, *j.remote_id, {.new_at = j.new_at, .clear_error = j.text == "cancel"});
      (void)c.execute("DELETE FROM c_remote_ops WHERE id = ?1", j.id);
      continue;
    }
    const std::set<std::string> networks = platforms_of(c, j.post_ids);
    for (const auto& p : remote) {
      auto id = int64_member(p, "id");
      if (!id) continue;
      // A remote post that some local row already carries is taken. This also keeps two alike
      // entries apart: once the first has given the id to its rows, the count is 1 and the second
      // must find another post. A failed count skips the candidate as well.
      auto carried = c.query_int("SELECT count(*) FROM c_posts WHERE metricool_post_id = ?1", *id);
      if (!carried || carried->value_or(0) > 0) continue;
      auto media = p.find("media");
      if (media == p.end() || !media->is_array() || media->empty() || (*media)[0] != j.media_url) continue;
      auto at = parse_when(
          p.contains("publicationDate") ? std::optional<Json>(p["publicationDate"]) : std::nullopt, zone);
      // Instants are compared by whole minute: 120,000 and 179,999 ms both divide to 2 and match,
      // while 180,000 gives 3. A time that cannot be parsed rules the candidate out.
      if (!at || *at / 60'000 != j.at_utc / 60'000) continue;
      auto text = p.find("text");
      // Only the first lines are compared, so a difference further down in the caption does not
      // prevent a match. A missing or non-string text counts as empty.
      if (first_line(text != p.end() && text->is_string() ? text->get<std::string>() : "") !=
          first_line(j.text))
        continue;
      std::set<std::string> theirs;
      if (auto pr = p.find("providers"); pr != p.end() && pr->is_array())
        for (auto& n : *pr)
          if (n.is_object() && n.contains("network") && n["network"].is_string())
            theirs.insert(n["network"].get<std::string>());
      // The sets must be equal: a remote post for tiktok alone does not match an entry for tiktok
      // and instagram.
      if (theirs != networks) continue;
      for (auto post : j.post_ids)
        (void)c.execute(
            "UPDATE c_posts SET status = 'scheduled', metricool_post_id = ?1, error = NULL WHERE id = ?2",
            *id, post);
      // One remote post answers for one entry, so the search ends at the first match.
      break;
    }
    (void)c.execute("DELETE FROM c_remote_ops WHERE id = ?1", j.id);
  }
}

// The outcome of a request need not reach the disk before the next request goes out: its
// journal entry is there already, so a power loss that takes an outcome back leaves the entry for
// the next call's listing to settle. A killed process loses nothing written either way.
class LazySync {
 public:
  // Lowers the connection's sync level for the object's lifetime. Create it after taking the
  // library lock, so that it is destroyed first and the level is back before another thread gets
  // the connection, and outside a transaction, where SQLite does not let the level change.
  explicit LazySync(db::Connection& c) : c_(c) {
    // A failed query and a missing row both end as an empty `was_`; the level is then neither
    // lowered nor restored.
    was_ = c_.query_int("PRAGMA synchronous").value_or(std::nullopt);
    if (was_) (void)c_.exec("PRAGMA synchronous = NORMAL");
  }
  ~LazySync() {
    if (was_) (void)c_.exec(fmt::format("PRAGMA synchronous = {}", *was_));
  }
  LazySync(const LazySync&) = delete;
  LazySync& operator=(const LazySync&) = delete;

 private:
  db::Connection& c_;
  std::optional<std::int64_t> was_;
};

// One journal entry per group, in group order, written in one transaction: all or none.
Result<std::vector<std::int64_t>> note_posts(db::Connection& c, std::int64_t video_id,
                                             const std::vector<Group>& groups, const std::vector<PostRow>& rows) {
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail(tx.error());
  auto st = c.prepare(
      "INSERT INTO c_remote_ops(kind, video_id, post_ids, media_url, at_utc, text) "
      "VALUES('post', ?1, ?2, ?3, ?4, ?5)");
  if (!st) return fail(st.error());
  std::vector<std::int64_t> ids;
  for (const auto& g : groups) {
    // The search cannot miss, because groups are built from these same rows and hold at least one
    // id each. The first row's instant stands for the group, whose rows all share it.
    const PostRow& first = *std::ranges::find(rows, g.post_ids.front(), &PostRow::id);
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    st->reset();
    auto w = st->bind_all(video_id, dump(Json(g.post_ids)), g.media_url, first.scheduled_at_utc, g.text);
    if (w) w = st->run();
    if (!w) return fail(w.error());
    ids.push_back(c.last_insert_rowid());
  }
  if (auto done = tx->commit(); !done) return fail(done.error());
  return ids;
}

}  // namespace

Status recover_remote_ops(host::App& app, const Mc& mc, std::int64_t video_id) {
  auto lib = app.state<Library>();
  if (!lib) return fail("the library is not open");
  // A placeholder failure, replaced under the lock below; it lets the result outlive the block
  // that holds the connection.
  Result<std::vector<Journaled>> journal = fail("");
  std::string zone;
  {
    auto conn = lib->conn.lock();
    journal = read_journal(*conn, video_id);
    zone = tz_of(settings(*conn));
  }
  if (!journal) return fail(journal.error());
  if (journal->empty()) return {};
  std::int64_t lo = journal->front().at_utc, hi = lo;
  // The request spans the earliest to the latest entry, with a minute added at each end: entries
  // at 600,000 and 900,000 ms ask for 540,000 to 960,000.
  for (auto& j : *journal) lo = std::min(lo, j.at_utc), hi = std::max(hi, j.at_utc);
  auto listed = mc.send(
      "GET", fmt::format("/v2/scheduler/posts?start={}&end={}&timezone={}",
                         http::url_encode(utc_ms_to_local(lo - 60'000, zone)),
                         http::url_encode(utc_ms_to_local(hi + 60'000, zone)), http::url_encode(zone)));
  // Without a listing nothing is settled: the entries stay, and `schedule_posts` stops before
  // sending anything.
  if (!listed) return fail(listed.error());
  const Json remote = listed->is_array() ? *listed : Json::array();

  auto conn = lib->conn.lock();
  settle(*conn, *journal, remote, zone);
  return {};
}

// The ids are collected first and the library lock released, because each `VideoGuard` below may
// wait and must not do so while the lock is held.
Status recover_all_remote_ops(host::App& app, const Mc& mc) {
  auto lib = app.state<Library>();
  if (!lib) return fail("the library is not open");
  std::vector<std::int64_t> videos;
  {
    auto conn = lib->conn.lock();
    auto st = conn->prepare("SELECT DISTINCT video_id FROM c_remote_ops ORDER BY video_id");
    if (!st) return fail(st.error());
    while (st->step().value_or(false)) videos.push_back(st->int64(0));
  }
  for (auto video : videos) {
    // Lives for one turn of the loop, so only the video being settled is blocked.
    // `recover_remote_ops` takes the library lock itself, after the guard.
    VideoGuard guard(video);
    if (auto r = recover_remote_ops(app, mc, video); !r) return r;
  }
  return {};
}

void settle_listed(db::Connection& c, const Json& remote, std::string_view zone, std::int64_t lo,
                   std::int64_t hi) {
  auto journal = read_journal(c, std::nullopt, lo, hi);
  if (!journal) return;
  std::map<std::int64_t, std::vector<Journaled>> by_video;
  // Sorted by video so that one guard covers all of a video's entries; within a video they keep
  // their id order.
  for (auto& j : *journal) by_video[j.video_id].push_back(std::move(j));
  for (const auto& [video, entries] : by_video) {
    // A held guard means the entry's request may still be in flight.
    VideoGuard guard(video, std::try_to_lock);
    if (guard.owns()) settle(c, entries, remote.is_array() ? remote : Json::array(), zone);
  }
}

Result<Json> schedule_posts(host::App& app, std::int64_t video_id,
                            const std::optional<std::set<std::int64_t>>& only) {
  auto client = mc(app);
  if (!client) return fail(client.error());
  auto lib = app.state<Library>();
  if (!lib) return fail("the library is not open");
  // Must come before `read_plan`: a post found remotely turns its failed rows to scheduled, and
  // the plan then leaves them out instead of sending them twice.
  if (auto settled = recover_remote_ops(app, *client, video_id); !settled) return fail(settled.error());
  Result<Plan> read = fail("");
  {
    auto conn = lib->conn.lock();
    read = read_plan(*conn, video_id, only);
  }
  if (!read) return fail(read.error());
  Plan& plan = *read;
  if (plan.rows.empty()) return fail("Nothing to schedule: plan the posts first.");
  const std::int64_t now = library::now_ms();
  // One row that is too early refuses the whole call, before anything is uploaded or sent. At now
  // = 1,000,000 an instant of 1,119,999 is refused and 1,120,000 passes. A row without an instant
  // reads as 0 and is refused too.
  for (const auto& r : plan.rows)
    if (r.scheduled_at_utc < now + 120'000)
      return fail(
          fmt::format("A {} post is set in the past or within 2 minutes. Move it later first.", r.platform));

  const std::string zone = tz_of(plan.settings);
  std::set<std::int64_t> wanted;
  for (const auto& r : plan.rows) wanted.insert(r.variant_id);
  std::map<std::int64_t, std::string> addresses;
  std::map<std::int64_t, std::int64_t> numbers;
  for (const auto& v : plan.versions) {
    numbers[v.id] = v.number;
    if (!wanted.contains(v.id)) continue;
    // A version uploaded before keeps its address, so its file is neither needed nor checked
    // again.
    if (v.public_url && !v.public_url->empty()) {
      addresses[v.id] = *v.public_url;
      continue;
    }
    if (!v.render_path || v.render_path->empty()) return fail(fmt::format("V{} has no file", v.number));
    // With an error code the status call reports a bad path here instead of throwing.
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(*v.render_path, ec)))
      return fail(fmt::format("V{}'s file is missing: {}", v.number, *v.render_path));
    progress(app, video_id, fmt::format("Uploading V{}…", v.number));
    auto url = upload(*client, *v.render_path, [&](std::size_t done, std::size_t total) {
      // The division rounds down: 3 of 8 parts shows 37%. An upload in a single part keeps the
      // plain message above.
      if (total > 1) progress(app, video_id, fmt::format("Uploading V{}… {}%", v.number, done * 100 / total));
    });
    if (!url) return fail(url.error());
    {
      auto conn = lib->conn.lock();
      // Saved straight after each upload, so if a later version fails, the next call finds this
      // address and does not upload the file again.
      if (auto w = conn->execute("UPDATE c_variants SET public_url = ?1 WHERE id = ?2", *url, v.id); !w)
        return fail(w.error());
    }
    addresses[v.id] = *url;
  }

  auto groups = group_posts(plan.rows, addresses, zone);
  // Every group's journal entry reaches the disk before the first request, all in one write:
  // without it a lost answer could not be told from no post. An entry whose request never went
  // out is settled as unsent by the next call's listing.
  std::vector<std::int64_t> journal;
  // Non-empty when the journal could not be written. The loop below then marks each group's rows
  // failed with this text and sends no request.
  std::string unnoted;
  {
    auto conn = lib->conn.lock();
    auto noted = note_posts(*conn, video_id, groups, plan.rows);
    if (noted)
      journal = std::move(*noted);
    else
      unnoted = fmt::format("Couldn't note the post before sending it: {}", noted.error());
  }
  // The tallies count rows while `errors` holds one text per group: a failed group of three rows
  // adds 3 to `failed` and one entry here.
  Json errors = Json::array();
  std::int64_t scheduled = 0, failed = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const Group& g = groups[i];
    progress(app, video_id, fmt::format("Scheduling {}/{}…", i + 1, groups.size()));
    const PostRow& first = *std::ranges::find(plan.rows, g.post_ids.front(), &PostRow::id);
    const std::int64_t version_no = numbers[first.variant_id];
    const std::int64_t count = static_cast<std::int64_t>(g.post_ids.size());

    if (!unnoted.empty()) {
      auto conn = lib->conn.lock();
      // Declared after `conn` so that the sync level is restored while the lock is still held.
      LazySync lazy(*conn);
      for (auto id : g.post_ids)
        (void)conn->execute("UPDATE c_posts SET status = 'failed', error = ?1 WHERE id = ?2", unnoted, id);
      failed += count;
      errors.push_back(unnoted);
      continue;
    }

    // Runs without the library lock, which is taken only once the answer is in, so a slow request
    // does not hold up other users of the database.
    auto sent = client->send("POST", "/v2/scheduler/posts", build_payload(g, plan.settings));
    auto conn = lib->conn.lock();
    LazySync lazy(*conn);
    if (!sent) {
      // The error's prefix alone decides whether the journal entry stays, so this text has to
      // agree with the client's wording for a request without an answer.
      const bool unanswered = sent.error().starts_with("Metricool: ");
      for (auto id : g.post_ids)
        (void)conn->execute("UPDATE c_posts SET status = 'failed', error = ?1 WHERE id = ?2", sent.error(),
                            id);
      // A request that got no answer may have been stored: the entry stays for the next call.
      if (!unanswered) (void)conn->execute("DELETE FROM c_remote_ops WHERE id = ?1", journal[i]);
      failed += count;
      errors.push_back(sent.error());
      continue;
    }
    // An answer without an integer id still counts as sent; the rows then become scheduled with no
    // remote id to match them by.
    const std::optional<std::int64_t> remote = int64_member(*sent, "id");
    // The group's rows and the end of its journal entry go to disk in one write, all or none.
    bool written = false;
    if (auto tx = db::Transaction::begin(*conn)) {
      written = true;
      // After the first failed write the rest are skipped and `commit` is not reached, so the rows
      // and the journal entry keep their former state.
      for (auto id : g.post_ids)
        written = written && conn->execute(
                                 "UPDATE c_posts SET status = 'scheduled', metricool_post_id = ?1, "
                                 "error = NULL WHERE id = ?2",
                                 remote, id);
      written = written && conn->execute("DELETE FROM c_remote_ops WHERE id = ?1", journal[i]) && tx->commit();
    }
    if (written) {
      scheduled += count;
    } else {
      (void)conn->execute("UPDATE c_remote_ops SET remote_id = ?1 WHERE id = ?2", remote, journal[i]);
      failed += count;
      errors.push_back(fmt::format("V{} was posted (Metricool post {}) but its rows could not be saved",
                                   version_no, remote ? std::to_string(*remote) : std::string("without id")));
    }
  }
  {
    // Back at full durability, this write also brings the call's earlier ones to disk.
    auto conn = lib->conn.lock();
    // One scheduled row is enough to move the video on, even when other groups failed.
    if (scheduled > 0)
      (void)conn->execute("UPDATE c_videos SET status = 'scheduled' WHERE id = ?1", video_id);
  }
  progress(app, video_id, "");
  app.emit("content-changed", Json(nullptr));
  return Json{{"errors", std::move(errors)}, {"failed", failed}, {"scheduled", scheduled}};
}

// The guard is taken here because `schedule_posts` expects its caller to hold it; a second call
// for the same video waits until this one returns.
Result<Json> content_schedule(host::App& app, std::int64_t video_id) {
  VideoGuard guard(video_id);
  return schedule_posts(app, video_id, std::nullopt);
}

VideoGuard::VideoGuard(std::int64_t video_id) : video_id_(video_id) {
  // A `unique_lock`, since the wait has to release the mutex for the owner's destructor to get in.
  // The guard is not recursive: a thread that already owns the video and constructs another this
  // way waits forever.
  std::unique_lock l(guard_mu);
  guard_cv.wait(l, [&] { return !guarded.contains(video_id_); });
  guarded.insert(video_id_);
}

VideoGuard::VideoGuard(std::int64_t video_id, std::try_to_lock_t) : video_id_(video_id) {
  std::lock_guard l(guard_mu);
  // `insert` reports false when the id is already there, so the test and the claim are one step
  // under the mutex.
  owns_ = guarded.insert(video_id_).second;
}

VideoGuard::~VideoGuard() {
  // A guard that failed its try must leave the id alone, as it belongs to another owner.
  if (!owns_) return;
  {
    std::lock_guard l(guard_mu);
    guarded.erase(video_id_);
  }
  // Waiters for all videos share one condition variable, so waking just one might pick a thread
  // waiting for a different video and leave the right one asleep.
  guard_cv.notify_all();
}

}  // namespace keldrin::content

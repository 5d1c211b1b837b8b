#include <fmt/format.h>

#include <unordered_set>

#include "artist/artist.h"
#include "content/captions.h"
#include "content/local_time.h"
#include "content/metricool.h"
#include "content/pulls.h"
#include "content/schedule.h"
#include "content/settings.h"
#include "content/shorts.h"
#include "content/zones.h"
#include "core/clock.h"
#include "core/json_member.h"
#include "library/library.h"

namespace keldrin::content {

namespace {

constexpr std::int64_t kBack = 1'209'600'000;   // 14 days
constexpr std::int64_t kAhead = 3'888'000'000;  // 45 days
// Journal entries this close to the window's ends may lie just outside what the listing covers.
constexpr std::int64_t kEdge = 60'000;

Json member_or_null(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

std::optional<std::string> text_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// "dateTime" read as a local time of its own zone, or of the content zone when it names none.
std::optional<std::int64_t> publication_time(const Json& post, const std::string& zone) {
  const Json date = member_or_null(post, "publicationDate");
  auto when = text_member(date, "dateTime");
  if (!when) return std::nullopt;
  auto own = text_member(date, "timezone");
  return local_to_utc_ms(*when, own && is_zone_name(*own) ? *own : zone);
}

struct Local {
  std::string status;
  std::optional<std::string> error;
};

Local local_status(const Json& provider) {
  auto status = text_member(provider, "status");
  if (status == "PUBLISHED") return {"published", std::nullopt};
  if (status == "DRAFT") return {"draft", std::nullopt};
  if (status == "ERROR")
    return {"failed", text_member(provider, "detailedStatus").value_or("Metricool reported an error")};
  return {"scheduled", std::nullopt};
}

// One prepared statement run again and again; a statement that cannot be prepared or run is
// skipped, as the sync skips every failed write but two.
struct Reused {
  std::optional<db::Statement> st;
  Reused(db::Connection& c, std::string_view sql) {
    if (auto p = c.prepare(sql)) st.emplace(std::move(*p));
  }
  template <class... A>
  bool run(const A&... args) {
    if (!st) return false;
    st->reset();
    return st->bind_all(args...) && st->run();
  }
  template <class... A>
  std::optional<std::int64_t> first_int(const A&... args) {
    if (!st) return std::nullopt;
    st->reset();
    if (!st->bind_all(args...)) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->int64(0);
  }
};

}  // namespace

Result<Json> sync_status(host::App& app) { return sync_status(app, now_ms()); }

Result<Json> sync_status(host::App& app, std::int64_t now) {
  auto client = mc(app);
  if (!client) return fail(client.error());
  auto lib = app.state<Library>();
  if (!lib) return fail("the library is not open");
  Json stored;
  {
    auto conn = lib->conn.lock();
    stored = settings(*conn);
  }
  const std::string zone = tz_of(stored);
  const std::int64_t lo = now - kBack, hi = now + kAhead;
  auto listed = client->send("GET", fmt::format("/v2/scheduler/posts?start={}&end={}&timezone={}",
                                                utc_ms_to_local(lo, zone), utc_ms_to_local(hi, zone),
                                                zone_query(s_str(stored, "tz"))));
  if (!listed) return fail(listed.error());
  const Json remote = listed->is_array() ? std::move(*listed) : Json::array();

  std::int64_t updated = 0;
  {
    auto conn = lib->conn.lock();
    db::Connection& c = *conn;
    // The answer's writes go to disk in one commit rather than one per statement: a sync is
    // bound by disk flushes otherwise. A statement that fails inside is still skipped alone, and
    // without the transaction the writes run one by one.
    auto tx = db::Transaction::begin_immediate(c);
    // The writes made before a failure that ends the sync stay.
    auto stop = [&](const std::string& why) -> Result<Json> {
      if (tx) (void)tx->commit();
      return fail(why);
    };
    std::unordered_set<std::int64_t> ids;
    for (const auto& p : remote)
      if (auto id = int64_member(p, "id")) ids.insert(*id);
    // Lost answers of earlier sends are settled first, so their rows link by id below.
    settle_listed(c, remote, zone, lo + kEdge, hi - kEdge);

    Reused linked_q(c, "SELECT EXISTS(SELECT 1 FROM c_posts WHERE metricool_post_id = ?1)");
    // One statement for all rows of a replaced post: once one row carries the new id the post
    // counts as linked, so rows left behind by a crash would never be re-linked.
    Reused relink(c, "UPDATE c_posts SET metricool_post_id = ?1 WHERE id IN (SELECT value FROM json_each(?2))");
    Reused timed(c, "UPDATE c_posts SET scheduled_at_utc = ?1 WHERE metricool_post_id = ?2 AND status = 'scheduled'");
    Reused state(c,
                 "UPDATE c_posts SET status = ?1, error = ?2, platform_media_id = coalesce(?3, platform_media_id), "
                 "permalink = coalesce(?4, permalink), published_at_utc = CASE WHEN ?1 = 'published' AND "
                 "published_at_utc IS NULL THEN ?5 ELSE published_at_utc END "
                 "WHERE metricool_post_id = ?6 AND platform = ?7");
    Json unlinked = Json::array();
    for (const auto& p : remote) {
      auto id = int64_member(p, "id");
      if (!id) continue;
      const std::optional<std::int64_t> at = publication_time(p, zone);
      const Json providers = p.is_object() && p.contains("providers") && p["providers"].is_array()
                                 ? p["providers"]
                                 : Json::array();
      std::vector<std::string> networks;
      for (const auto& pr : providers) networks.push_back(text_member(pr, "network").value_or(""));

      bool linked = linked_q.first_int(*id).value_or(0) != 0;
      const Json media = member_or_null(p, "media");
      if (!linked && media.is_array() && !media.empty() && media[0].is_string() &&
          !media[0].get_ref<const std::string&>().empty()) {
        auto st = c.prepare(
            "SELECT p.id, p.platform, p.metricool_post_id FROM c_posts p JOIN c_variants v ON v.id = p.variant_id "
            "WHERE v.public_url = ?1 AND p.status = 'scheduled' AND p.metricool_post_id IS NOT NULL");
        if (!st) return stop(st.error());
        if (auto b = st->bind(1, media[0].get_ref<const std::string&>()); !b) return stop(b.error());
        std::vector<std::int64_t> rows;
        for (;;) {
          auto more = st->step();
          if (!more) return stop(more.error());
          if (!*more) break;
          auto row = st->strict_int64(0), old = st->strict_int64(2);
          auto platform = st->strict_text(1);
          if (!row || !old || !platform) continue;
          if (!ids.contains(*old) && std::ranges::find(networks, *platform) != networks.end()) rows.push_back(*row);
        }
        linked = !rows.empty();
        if (linked) (void)relink.run(*id, dump(Json(rows)));
      }
      if (linked && at) (void)timed.run(*at, *id);
      for (std::size_t i = 0; i < providers.size(); ++i) {
        const Json& pr = providers[i];
        const Local l = local_status(pr);
        if (state.run(l.status, l.error, text_member(pr, "id"), text_member(pr, "publicUrl"), at, *id, networks[i]))
          updated += c.changes();
      }
      if (!linked) {
        Json nets = Json::array();
        for (const auto& pr : providers)
          nets.push_back({{"network", member_or_null(pr, "network")},
                          {"status", member_or_null(pr, "status")},
                          {"url", member_or_null(pr, "publicUrl")}});
        auto text = text_member(p, "text");
        unlinked.push_back({{"at", at ? Json(*at) : Json(nullptr)},
                            {"id", *id},
                            {"networks", std::move(nets)},
                            {"text", first_line(text.value_or(""))}});
      }
    }
    (void)c.execute(
        "UPDATE c_videos SET status = 'posted' WHERE status = 'scheduled' AND NOT EXISTS (SELECT 1 FROM c_posts p "
        "JOIN c_variants v ON v.id = p.variant_id WHERE v.video_id = c_videos.id AND p.status IS NOT 'published')");
    if (auto w = put_setting(c, "content_remote", Json{{"at", now}, {"posts", std::move(unlinked)}}); !w)
      return stop(w.error());
    // Nothing of this sync reached the disk, its remote list included.
    if (tx)
      if (auto done = tx->commit(); !done) return fail(done.error());
    if (auto raised = count_shorts(c, now); raised && *raised) artist::after_local_change(app, c);
  }
  app.emit("content-changed", Json(nullptr));
  return Json{{"seen", remote.size()}, {"updated", updated}};
}

Result<Json> content_sync(host::App& app) { return sync_status(app); }

}  // namespace keldrin::content

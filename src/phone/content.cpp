// The content section of the phone snapshot: versions still missing their Instagram or Facebook
// post, the queue of scheduled posts, and how the versions of the last 60 days did.
#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "content/captions.h"
#include "content/text_keys.h"
#include "phone/phone.h"

namespace keldrin::phone {
namespace {

constexpr std::int64_t kLookBack = 345'600'000;        // 4 days
constexpr std::int64_t kLookAhead = 1'209'600'000;     // 14 days
constexpr std::int64_t kRecentWindow = 5'184'000'000;  // 60 days
constexpr std::int64_t kQueueGrace = 7'200'000;        // 2 hours
constexpr std::size_t kQueueLimit = 60;
constexpr std::size_t kRecentLimit = 120;

// Indexes into a Metrics record, as recent_item uses them; reordering them would read one figure
// as another.
enum Metric { kViews, kWatch, kLikes, kComments, kShares, kSaves };

// A scheduled post counts as much as a published one, so a version stops needing a network as soon
// as its post there is planned.
bool live(const Post& p) { return p.status == "published" || p.status == "scheduled"; }
bool video_post(const Post& p) { return live(p) && (p.platform == "tiktok" || p.platform == "youtube"); }

// JSON has no NaN or infinity, so such a value is written as null, the same as a missing one.
Json real(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json real(const std::optional<double>& v) { return v ? real(*v) : Json(nullptr); }

// The earliest time among the posts that pass `keep` and have one.
template <class F>
std::optional<std::int64_t> earliest(const std::vector<Post>& posts, F keep) {
  std::optional<std::int64_t> out;
  for (const auto& p : posts)
    if (p.at && keep(p) && (!out || *p.at < *out)) out = p.at;
  return out;
}

// The time is kept beside the JSON so that sorting, merging and the window checks need not read it
// back out of the value.
struct Item {
  std::int64_t at;
  Json value;
};

// Describes a version that still lacks an Instagram or Facebook post. `at` is the time the caller
// picked from its TikTok and YouTube posts, and "ttyt" lists those posts, including one without a
// time.
Json to_post_item(const Ver& v, std::int64_t at, const Json& settings, const RE2& pattern,
                  db::Connection& conn) {
  auto has_live = [&](std::string_view net) {
    return std::ranges::any_of(v.posts, [&](const Post& p) { return live(p) && p.platform == net; });
  };
  Json need = Json::array();
  for (const char* net : {"instagram", "facebook"})
    if (!has_live(net)) need.push_back(net);
  Json ttyt = Json::array();
  for (const auto& p : v.posts)
    if (video_post(p))
      ttyt.push_back({{"at", p.at ? Json(*p.at) : Json(nullptr)}, {"n", p.platform}, {"s", p.status}});
  return {{"at", at},
          {"fb", content::caption_for_variant(conn, settings, "facebook", v.id, v.caption, pattern)},
          {"hook", v.hook},
          {"id", v.id},
          {"ig", content::caption_for_variant(conn, settings, "instagram", v.id, v.caption, pattern)},
          {"length", real(v.length)},
          {"need", std::move(need)},
          {"no", v.no},
          {"nvers", v.nvers},
          {"song", v.song},
          {"trial", v.no >= 2},
          {"ttyt", std::move(ttyt)},
          {"video", v.url ? Json(*v.url) : Json(nullptr)}};
}

// Adds one entry per distinct scheduled time of this version, gathering the networks that share
// it. Instagram and Facebook at 1000 and TikTok at 2000 give two entries, the first with two nets.
void add_queue_items(const Ver& v, std::vector<Item>& queue) {
  // The search starts at this version's own entries; without it, another version scheduled for the
  // same moment would absorb these posts.
  const std::size_t first = queue.size();
  std::string riff;
  for (const auto& p : v.posts) {
    if (p.status != "scheduled" || !p.at) continue;
    auto same = std::find_if(queue.begin() + static_cast<std::ptrdiff_t>(first), queue.end(),
                             [&](const Item& i) { return i.at == *p.at; });
    if (same != queue.end()) {
      same->value["nets"].push_back(p.platform);
      continue;
    }
    if (riff.empty()) riff = content::riff_line(v.caption);
    queue.push_back({*p.at,
                     {{"at", *p.at},
                      {"hook", v.hook},
                      {"nets", Json::array({p.platform})},
                      {"no", v.no},
                      {"nvers", v.nvers},
                      {"riff", riff},
                      {"song", v.song}}});
  }
}

// Sums the published posts of a version. A figure that was not measured adds 0 to the totals but
// shows as null under its network, which keeps unknown apart from zero.
Json recent_item(const Ver& v, std::int64_t at, const MetricsMap& metrics) {
  static const Metrics none{};
  double views = 0.0, likes = 0.0, ss = 0.0, weighted = 0.0, weight = 0.0;
  Json nets = Json::object();
  for (const auto& p : v.posts) {
    if (p.status != "published") continue;
    auto found = metrics.find(p.id);
    const Metrics& m = found == metrics.end() ? none : found->second;
    const double views0 = m[kViews].value_or(0.0);
    // Watch is averaged by views: 100 views at 10 and 300 views at 6 give 2800 / 400 = 7. Posts
    // without a watch figure stay out of both sums, and with no weight at all the result is null
    // rather than a division by zero.
    if (m[kWatch]) {
      weighted += views0 * *m[kWatch];
      weight += views0;
    }
    nets[p.platform] = {{"c", real(m[kComments])},
                        {"l", real(m[kLikes])},
                        {"t", p.post_type == "trial_reel"},
                        {"v", real(m[kViews])},
                        {"w", real(m[kWatch])}};
    views += views0;
    likes += m[kLikes].value_or(0.0);
    ss += m[kShares].value_or(0.0) + m[kSaves].value_or(0.0);
  }
  return {{"at", at},
          {"hook", v.hook},
          {"likes", real(likes)},
          {"nets", std::move(nets)},
          {"no", v.no},
          {"nvers", v.nvers},
          {"riff", content::riff_line(v.caption)},
          {"song", v.song},
          {"ss", real(ss)},
          {"views", real(views)},
          {"watch", weight > 0 ? real(weighted / weight) : Json(nullptr)},
          {"winner", v.winner}};
}

// Moves the values out, so the items must not be read afterwards. The limit keeps the front of the
// list, which is why the callers sort first.
Json values_of(std::vector<Item>& items, std::size_t limit) {
  Json out = Json::array();
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) out.push_back(std::move(items[i].value));
  return out;
}

}  // namespace

Json content_section(const std::vector<Ver>& vers, const MetricsMap& metrics, std::int64_t now,
                     const Json& settings, const RE2& pattern, db::Connection& conn) {
  std::vector<Item> to_post, queue, recent;
  for (const auto& v : vers) {
    const auto first_live = earliest(v.posts, live);
    // The earliest video post decides, and both ends of the window count. With one 5 days ago and
    // another tomorrow, the version is not listed, as the first lies before the 4 days looked
    // back.
    if (const auto at = earliest(v.posts, video_post);
        at && *at >= now - kLookBack && *at <= now + kLookAhead) {
      const bool ig =
          std::ranges::any_of(v.posts, [](const Post& p) { return live(p) && p.platform == "instagram"; });
      const bool fb =
          std::ranges::any_of(v.posts, [](const Post& p) { return live(p) && p.platform == "facebook"; });
      if (!(ig && fb)) to_post.push_back({*at, to_post_item(v, *at, settings, pattern, conn)});
    }
    add_queue_items(v, queue);
    const bool published =
        std::ranges::any_of(v.posts, [](const Post& p) { return p.status == "published"; });
    // The first live post may be a scheduled one whose time has passed, so a published post is
    // asked for separately. Archived versions are left out of this list alone.
    if (first_live && *first_live >= now - kRecentWindow && *first_live <= now && published && !v.archived)
      recent.push_back({*first_live, recent_item(v, *first_live, metrics)});
  }
  std::ranges::stable_sort(to_post, {}, &Item::at);
  // Overdue entries stay for the grace time: one from an hour ago is kept, one from three hours
  // ago goes. This must come before the limit, or old entries would take places from coming ones.
  std::erase_if(queue, [&](const Item& i) { return i.at < now - kQueueGrace; });
  std::ranges::stable_sort(queue, {}, &Item::at);
  // Newest first, unlike the other two lists, so the limit drops the oldest versions while the
  // queue's limit drops the posts furthest ahead. The stable sorts keep versions with equal times
  // in their incoming order.
  std::ranges::stable_sort(recent, std::greater<>{}, &Item::at);
  return {{"queue", values_of(queue, kQueueLimit)},
          {"recent", values_of(recent, kRecentLimit)},
          {"to_post", values_of(to_post, to_post.size())}};
}

}  // namespace keldrin::phone

#include "content/schedule.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "content/captions.h"
#include "content/local_time.h"
#include "content/settings.h"

namespace keldrin::content {

namespace {

std::mutex guard_mu;
std::condition_variable guard_cv;
std::set<std::int64_t> guarded;

std::string text_or(const Json& settings, std::string_view key, std::string_view fallback) {
  std::string v = s_str(settings, key);
  return v.empty() ? std::string(fallback) : v;
}

Json network_data(const std::string& network, const std::string& post_type, const Group& g, const Json& settings) {
  if (network == "facebook") return {{"type", "REEL"}};
  if (network == "instagram") {
    if (post_type == "trial_reel") {
      auto share = settings.is_object() ? settings.find("ig_trial_share_auto") : settings.end();
      return {{"shareTrialAutomatically", settings.is_object() && share != settings.end() && share->is_boolean() &&
                                              share->get<bool>()},
              {"type", text_or(settings, "ig_trial_type", "TRIAL_REEL")}};
    }
    return {{"showReelOnFeed", true}, {"type", "REEL"}};
  }
  if (network == "tiktok")
    return {{"disableComment", false},     {"disableDuet", false},
            {"disableStitch", false},      {"privacyOption", "PUBLIC_TO_EVERYONE"},
            {"title", truncate_chars(first_line(g.text), 2200)}};
  if (network == "youtube") {
    Json tags = Json::array();
    for (auto& tag : hashtags(g.text)) {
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

std::vector<Group> group_posts(const std::vector<PostRow>& rows, const std::map<std::int64_t, std::string>& addresses,
                               const std::string& zone) {
  std::vector<Group> groups;
  std::vector<std::pair<std::int64_t, std::int64_t>> keys;  // (version, instant) of each group
  for (const auto& r : rows) {
    Group* into = nullptr;
    for (std::size_t i = 0; i < groups.size() && !into; ++i) {
      auto& g = groups[i];
      if (keys[i] != std::pair{r.variant_id, r.scheduled_at_utc} || g.text != r.caption) continue;
      if (std::ranges::any_of(g.providers, [&](auto& p) { return p.first == r.platform; })) continue;
      into = &g;
    }
    if (!into) {
      auto url = addresses.find(r.variant_id);
      groups.push_back({.post_ids = {},
                        .providers = {},
                        .text = r.caption,
                        .yt_title = {},
                        .local_time = utc_ms_to_local(r.scheduled_at_utc, zone),
                        .media_url = url == addresses.end() ? std::string() : url->second});
      keys.emplace_back(r.variant_id, r.scheduled_at_utc);
      into = &groups.back();
    }
    into->post_ids.push_back(r.id);
    into->providers.emplace_back(r.platform, r.post_type);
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
    Json data = network_data(network, post_type, g, settings);
    if (!data.is_null()) body[network + "Data"] = std::move(data);
  }
  body["providers"] = std::move(providers);
  return body;
}

VideoGuard::VideoGuard(std::int64_t video_id) : video_id_(video_id) {
  std::unique_lock l(guard_mu);
  guard_cv.wait(l, [&] { return !guarded.contains(video_id_); });
  guarded.insert(video_id_);
}

VideoGuard::~VideoGuard() {
  {
    std::lock_guard l(guard_mu);
    guarded.erase(video_id_);
  }
  guard_cv.notify_all();
}

}  // namespace keldrin::content

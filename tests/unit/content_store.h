#pragma once
// Content stores for the content tests and benchmarks: a small one whose every row is a case worth
// seeing in the answer, and a large one the size of years of daily posting. Both write into an
// open library connection (its schema already made) and put their files under `files`.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/db.h"

namespace keldrin::content_store {

struct Sizes {
  int songs = 300;
  int hooks = 2000;
  int videos = 10000;
  int versions_per_video = 3;
  int posts_per_version = 3;
  int metrics_per_post = 5;
  // One video in this many, and one version in this many, has its file on disk.
  int video_file_every = 100;
  int version_file_every = 50;
};

// The base instant of both stores: 2026-01-01T00:00:00Z.
inline constexpr std::int64_t kBase = 1'767'225'600'000;

inline void touch_file(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

namespace detail {
// A fixed sequence, so that every run builds the same store.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[static_cast<std::size_t>(below(static_cast<int>(v.size())))];
  }
};

inline bool ok(const Status& s) { return static_cast<bool>(s); }
}  // namespace detail

// The large store. Returns false on the first database failure.
inline bool fill_large(db::Connection& c, const std::filesystem::path& files, Sizes z = {}, std::uint64_t seed = 56) {
  using detail::ok;
  detail::Rng rng{seed};
  const std::vector<std::string> words = {"Midnight", "Drive", "Neon", "Echo", "Velvet", "Rain", "Sunset", "Static",
                                          "Glass", "Ocean", "Fever", "Dream", "Orbit", "Hollow", "Gold", "Ember"};
  const std::vector<std::string> hook_starts = {"POV: you finally", "nobody talks about how", "this drop hits when",
                                                "when the bass", "me at 3am making", "tell me this isn't",
                                                "wait for the", "the part where"};
  const std::vector<std::string> hook_ends = {"finish the track", "the synth comes in", "you skip it", "it loops",
                                              "the kick lands", "your headphones die", "the chorus flips"};
  const std::vector<std::string> tags = {"#techno", "#producer", "#newmusic", "#synth", "#housemusic", "#ableton",
                                         "#flstudio", "#beatmaker", "#électro", "#音楽"};
  const std::vector<std::string> sounds = {"original", "trending", "remix", ""};
  const std::vector<std::string> formats = {"vertical", "square", "landscape"};
  const std::vector<std::string> places = {"studio", "car", "outdoor", "bedroom", ""};
  const std::vector<std::string> statuses = {"inbox", "ready", "posted", "done"};
  const std::vector<std::string> platforms = {"tiktok", "instagram", "youtube", "facebook"};
  const std::vector<std::string> post_states = {"draft", "scheduled", "published", "published", "published", "failed"};

  if (!ok(c.exec("BEGIN"))) return false;

  auto lib_song = c.prepare("INSERT INTO songs(name, folder, group_key, created_at, active, hidden) VALUES(?1, ?2, ?1, ?3, ?4, ?5)");
  auto song = c.prepare(
      "INSERT INTO c_songs(id, title, library_song_id, created_at, dm_keyword, cta_line) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  if (!lib_song || !song) return false;
  for (int i = 1; i <= z.songs; ++i) {
    std::string title = rng.pick(words) + " " + rng.pick(words) + " " + std::to_string(i);
    std::optional<std::int64_t> link;
    if (i % 3 == 0) {
      if (!ok(lib_song->bind_all(title, "/music/" + title, kBase + i, std::int64_t{i % 2}, std::int64_t{i % 15 == 0})) ||
          !ok(lib_song->run()))
        return false;
      lib_song->reset();
      link = c.last_insert_rowid();
    }
    std::optional<std::string> keyword, cta;
    if (i % 2 == 0) keyword = "drop" + std::to_string(i);
    if (i % 4 == 0) cta = "DM me \"{keyword}\" for the download";
    if (!ok(song->bind_all(std::int64_t{i}, title, link, kBase + i, keyword, cta)) || !ok(song->run())) return false;
    song->reset();
  }

  auto hook = c.prepare("INSERT INTO c_hooks(id, text, created_at, archived, tags) VALUES(?1, ?2, ?3, ?4, '[\"pov\"]')");
  if (!hook) return false;
  for (int i = 1; i <= z.hooks; ++i) {
    std::string text = rng.pick(hook_starts) + " " + rng.pick(hook_ends) + " #" + std::to_string(i);
    if (!ok(hook->bind_all(std::int64_t{i}, text, kBase + i, std::int64_t{i % 10 == 0})) || !ok(hook->run())) return false;
    hook->reset();
  }

  auto video = c.prepare(
      "INSERT INTO c_videos(id, source_path, song_id, sound, format, environment, length_sec, status, winner, imported, "
      "created_at, original_path, lib_archived) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  auto version = c.prepare(
      "INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption, render_path, public_url, rendered_at, "
      "replaced_by, cta) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  auto post = c.prepare(
      "INSERT INTO c_posts(id, variant_id, platform, post_type, caption, yt_title, scheduled_at_utc, metricool_post_id, "
      "status, platform_media_id, permalink, published_at_utc, error) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  auto metric = c.prepare(
      "INSERT INTO c_metrics(post_id, captured_at_utc, views, avg_watch_sec, watch_pct, likes, comments, shares, saves, "
      "skip_rate) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!video || !version || !post || !metric) return false;

  std::int64_t version_id = 0, post_id = 0;
  for (int v = 1; v <= z.videos; ++v) {
    const std::string name = "clip_" + std::to_string(v) + ".mp4";
    std::string path = (files / "inbox" / name).string();
    if (v % z.video_file_every == 0)
      touch_file(path);
    else
      path = "/nonexistent/inbox/" + name;
    std::optional<std::int64_t> song_id;
    if (v % 10 != 0) song_id = 1 + rng.below(z.songs);
    std::optional<double> length;
    if (v % 9 != 0) length = 7.5 + rng.below(5000) / 100.0;
    std::optional<std::string> original;
    if (v % 7 == 0) original = (files / "originals" / name).string();
    if (original && v % 21 == 0) touch_file(*original);
    // Some videos share their creation time, as an import of a folder gives.
    const std::int64_t created = kBase + std::int64_t{v / 2} * 3'600'000;
    if (!ok(video->bind_all(std::int64_t{v}, path, song_id, rng.pick(sounds), rng.pick(formats), rng.pick(places),
                            length, rng.pick(statuses), std::int64_t{v % 50 == 0}, std::int64_t{v % 20 == 0}, created,
                            original, std::int64_t{v % 30 == 0})) ||
        !ok(video->run()))
      return false;
    video->reset();

    for (int n = 1; n <= z.versions_per_video; ++n) {
      ++version_id;
      std::string caption = rng.pick(hook_starts) + " " + rng.pick(hook_ends) + " 🎧\n\nDM me \"drop\" for the link\n" +
                            rng.pick(tags) + " " + rng.pick(tags) + " " + rng.pick(tags);
      std::optional<std::int64_t> hook_id;
      if (rng.below(4) != 0) hook_id = 1 + rng.below(z.hooks);
      std::optional<std::string> render;
      if (rng.below(3) != 0) {
        render = (files / "renders" / ("v" + std::to_string(version_id) + ".mp4")).string();
        if (version_id % z.version_file_every == 0) touch_file(*render);
      }
      std::optional<std::string> url, cta;
      if (version_id % 5 == 0) url = "https://cdn.example.test/v/" + std::to_string(version_id) + ".mp4";
      if (version_id % 11 == 0) cta = "Link in bio";
      std::optional<std::int64_t> replaced;
      if (version_id % 97 == 0) replaced = version_id + 1;
      if (!ok(version->bind_all(version_id, std::int64_t{v}, hook_id, std::int64_t{n}, caption, render, url,
                                created + n * 60'000, replaced, cta)) ||
          !ok(version->run()))
        return false;
      version->reset();

      for (int p = 0; p < z.posts_per_version; ++p) {
        ++post_id;
        const std::string& platform = platforms[static_cast<std::size_t>(p + rng.below(2)) % platforms.size()];
        const std::string& state = rng.pick(post_states);
        std::optional<std::int64_t> at, published, mc_id;
        std::optional<std::string> media, link, error;
        if (state != "draft") at = created + 86'400'000 + rng.below(30) * 3'600'000;
        if (state == "published") {
          published = at;
          mc_id = 900'000'000 + post_id;
          media = platform + "_" + std::to_string(post_id);
          link = "https://" + platform + ".example.test/p/" + std::to_string(post_id);
        }
        if (state == "failed") error = "The network refused the upload: video too long";
        if (!ok(post->bind_all(post_id, version_id, platform, platform == "instagram" ? "reel" : "post", caption,
                               platform == "youtube" ? rng.pick(hook_starts) + " #shorts" : std::string(), at, mc_id,
                               state, media, link, published, error)) ||
            !ok(post->run()))
          return false;
        post->reset();

        std::int64_t views = rng.below(200);
        for (int m = 0; m < z.metrics_per_post; ++m) {
          views += rng.below(5000);
          std::optional<double> skip;
          if (platform == "tiktok") skip = rng.below(1000) / 1000.0;
          std::optional<std::int64_t> saves;
          if (m % 3 != 2) saves = rng.below(50);
          if (!ok(metric->bind_all(post_id, kBase + post_id * 1000 + m * 86'400'000, views, rng.below(3000) / 100.0,
                                   rng.below(10000) / 100.0, std::int64_t{rng.below(900)}, std::int64_t{rng.below(80)},
                                   std::int64_t{rng.below(40)}, saves, skip)) ||
              !ok(metric->run()))
            return false;
          metric->reset();
        }
      }
    }
  }
  if (!ok(c.exec("COMMIT"))) return false;
  return ok(c.exec("ANALYZE"));
}

// The small store: one row for each case the answer must get right. Paths lie under `files`.
//   library songs: "alpha" (active), "Beta" (inactive), "Gamma" (hidden)
//   songs: 1 "Night Drive" (linked to "alpha", keyword, CTA line), 2 "empty song" (no videos)
//   hooks: 1 "live hook", 2 "archived hook" (archived)
//   video 1: on disk, original on disk, versions 1 (no file), 2 (file deleted), 3 (file, archived hook)
//   video 2: imported, its path on disk; video 3: no versions, no song, its path missing
//   posts on version 3: 1 (two snapshots at the latest time), 2 (none), 3 (an older and a newer one)
//   post 4 on version 1, scheduled earlier than the rest
inline bool fill_small(db::Connection& c, const std::filesystem::path& files) {
  auto f = [&](const char* name) { return (files / name).string(); };
  touch_file(f("clip1.mp4"));
  touch_file(f("orig1.mov"));
  touch_file(f("clip2.mp4"));
  touch_file(f("v3.mp4"));
  auto st = c.exec(
      "INSERT INTO songs(id, name, folder, group_key, created_at, active, hidden) VALUES"
      " (1, 'alpha', '/m/a', 'alpha', 1, 1, 0), (2, 'Beta', '/m/b', 'beta', 2, 0, 0), (3, 'Gamma', '/m/g', 'gamma', 3, 1, 1);"
      "INSERT INTO c_songs(id, title, library_song_id, created_at, dm_keyword, cta_line) VALUES"
      " (1, 'Night Drive', 1, 10, 'drive', 'DM me {keyword}'), (2, 'empty song', NULL, 11, NULL, NULL);"
      "INSERT INTO c_hooks(id, text, created_at, archived) VALUES (1, 'live hook', 1, 0), (2, 'archived hook', 2, 1);");
  if (!st) return false;
  auto video = c.prepare(
      "INSERT INTO c_videos(id, source_path, song_id, sound, format, environment, length_sec, status, winner, imported, "
      "created_at, original_path, lib_archived) VALUES(?1, ?2, ?3, 'original', 'vertical', 'studio', ?4, ?5, ?6, ?7, ?8, "
      "?9, ?10)");
  if (!video) return false;
  auto add_video = [&](std::int64_t id, const std::string& path, std::optional<std::int64_t> song,
                       std::optional<double> length, const char* status, bool winner, bool imported, std::int64_t created,
                       std::optional<std::string> original, bool archived) {
    bool r = video->bind_all(id, path, song, length, status, winner, imported, created, original, archived) &&
             video->run();
    video->reset();
    return r;
  };
  if (!add_video(1, f("clip1.mp4"), 1, 12.5, "posted", true, false, 3000, f("orig1.mov"), false) ||
      !add_video(2, f("clip2.mp4"), 1, 30.0, "inbox", false, true, 2000, std::nullopt, false) ||
      !add_video(3, f("missing.mp4"), std::nullopt, std::nullopt, "inbox", false, false, 1000, f("gone.mov"), true))
    return false;
  touch_file(f("v2.mp4"));
  std::filesystem::remove(f("v2.mp4"));
  auto version = c.prepare(
      "INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption, render_path, public_url, replaced_by, cta) "
      "VALUES(?1, 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!version) return false;
  auto add_version = [&](std::int64_t id, std::optional<std::int64_t> hook, std::int64_t no, const char* caption,
                         std::optional<std::string> path, std::optional<std::string> url,
                         std::optional<std::int64_t> replaced, std::optional<std::string> cta) {
    bool r = version->bind_all(id, hook, no, caption, path, url, replaced, cta) && version->run();
    version->reset();
    return r;
  };
  // Inserted out of number order: the answer lists them by number.
  if (!add_version(3, 2, 3, "third", f("v3.mp4"), "https://cdn.test/3.mp4", std::nullopt, "") ||
      !add_version(1, 1, 1, "first\nline", std::nullopt, std::nullopt, 2, std::nullopt) ||
      !add_version(2, std::nullopt, 2, "second", f("v2.mp4"), std::nullopt, std::nullopt, "Link in bio"))
    return false;
  return static_cast<bool>(c.exec(
      "INSERT INTO c_posts(id, variant_id, platform, post_type, caption, yt_title, scheduled_at_utc, metricool_post_id, "
      "status, platform_media_id, permalink, published_at_utc, error) VALUES"
      " (1, 3, 'tiktok', 'post', 'third', '', 5000, 77, 'published', 'tt1', 'https://t.test/1', 5000, NULL),"
      " (2, 3, 'youtube', 'post', 'third', 'Third #shorts', 6000, NULL, 'failed', NULL, NULL, NULL, 'Upload refused'),"
      " (3, 3, 'instagram', 'reel', 'third', '', NULL, NULL, 'published', NULL, NULL, 4000, NULL),"
      " (4, 1, 'tiktok', 'post', 'first', '', 100, NULL, 'scheduled', NULL, NULL, NULL, NULL);"
      "INSERT INTO c_metrics(id, post_id, captured_at_utc, views, avg_watch_sec, watch_pct, likes, comments, shares, "
      "saves, skip_rate) VALUES"
      " (1, 1, 7000, 10, 3.5, 40.0, 1, 0, 0, 0, 0.5),"
      " (2, 1, 9000, 100, 4.25, 41.5, 5, 1, 2, NULL, 0.25),"
      " (3, 1, 9000, 150, 4.5, 42, 6, 2, 3, 4, NULL),"
      " (4, 3, 8000, 20, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
      " (5, 3, 8500, 30, 2.0, 50.0, 3, NULL, NULL, NULL, NULL);"));
}

}  // namespace keldrin::content_store

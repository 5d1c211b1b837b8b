/*
 * Builds random versions, posts and metrics from a generator the caller owns, and turns them into
 * JSON that another program can read. random_fixture draws each choice in sequence from that
 * generator, so adding, removing or reordering a draw changes everything generated after it for
 * the same seed. Metrics are tied to posts only by post id, and to_json keeps that link and the
 * order of versions and posts. NaN and missing values stay distinct all the way through.
 */
#pragma once
// Random inputs of the phone snapshot's content section, and their JSON form for the separate
// Python reading (tests/unit/phone_content_reference.py), for the tests and the benchmark.
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "phone/phone.h"

namespace keldrin::phone_fixture {

inline constexpr std::int64_t kDay = 86'400'000;
// 2026-06-01T00:00:00Z.
inline constexpr std::int64_t kNow = 1'780'272'000'000;

// One complete input: the moment to judge from, the versions with their posts, and metrics keyed
// by post id. A post without an entry in `metrics` has no numbers at all.
struct Fixture {
  std::int64_t now = kNow;
  std::vector<phone::Ver> vers;
  phone::MetricsMap metrics;
};

// `versions` versions with about `posts_per_version` posts each on the four networks and five
// statuses, times within 90 days of now (window edges on purpose), metrics with nulls and NaN.
// Version and post ids start at `first_id`.
inline Fixture random_fixture(std::mt19937_64& rng, int versions, int posts_per_version,
                              std::int64_t first_id = 1) {
  // The draws below use fixed table sizes (4, 5, 11 and 9), so a new entry in a table needs its
  // draw raised too or it never comes up.
  static const char* nets[] = {"tiktok", "youtube", "instagram", "facebook"};
  static const char* states[] = {"draft", "failed", "scheduled", "published", "removed"};
  static const char* words[] = {"neon",  "#drop", "late", "night", "#techno", "é",
                                "synth", "\t",    "\n",   "  ",    "\r\n"};
  // Window bounds with, for most, the value one millisecond past them, where a wrong < or <=
  // shows. Purely random times would almost never hit these.
  static const std::int64_t edges[] = {-4 * kDay,      14 * kDay,          14 * kDay + 1,
                                       -4 * kDay - 1,  -60 * kDay,         -60 * kDay - 1,
                                       -2 * 3'600'000, -2 * 3'600'000 - 1, 0};
  // Gives 0 to n - 1. `n` must be above zero, as the remainder by zero is undefined.
  auto below = [&](std::int64_t n) {
    return static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(n));
  };
  // Half the words get no space after them, so words and hashtags also run together, as in
  // "neon#drop". Zero words give an empty text.
  auto text = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string(words[below(11)]) + (below(2) ? " " : "");
    return s;
  };
  Fixture fx;
  std::int64_t post_id = first_id;
  for (int i = 0; i < versions; ++i) {
    phone::Ver v;
    v.id = first_id + i;
    v.nvers = 1 + below(5);
    // Drawn after nvers, so that the number lies between 1 and the version count.
    v.no = 1 + below(v.nvers);
    v.caption = text(static_cast<int>(below(8)));
    v.hook = below(4) ? text(2) : "";
    v.song = below(3) ? "Song " + std::to_string(below(20)) : "";
    if (below(3)) v.length = static_cast<double>(below(600)) / 10.0;
    if (below(2)) v.url = "https://cdn.example/" + std::to_string(v.id) + ".mp4";
    v.winner = below(5) == 0;
    v.archived = below(6) == 0;
    // From 0 to twice the average: with 3 posts per version, 0 to 6. Versions without posts are
    // therefore included.
    const std::int64_t n = below(2 * posts_per_version + 1);
    for (std::int64_t k = 0; k < n; ++k) {
      phone::Post p;
      // Counts on across versions and never restarts, so each post in a fixture has its own key in
      // the metrics.
      p.id = post_id++;
      p.platform = nets[below(4)];
      p.post_type = below(3) ? "reel" : "trial_reel";
      p.status = states[below(5)];
      // One in ten has no time, one in ten sits on an edge and one in ten copies the post before.
      // If there is none before, or it has no time, the last branch draws a random time instead.
      const auto roll = below(10);
      if (roll == 0) {
        // no time
      } else if (roll == 1) {
        p.at = fx.now + edges[below(9)];
      } else if (roll == 2 && !v.posts.empty() && v.posts.back().at) {
        p.at = v.posts.back().at;  // shares an instant with the post before
      } else {
        p.at = fx.now + below(180 * kDay) - 90 * kDay;
      }
      // A third of the posts get no row, which differs from a row whose values are all null.
      if (below(3)) {
        phone::Metrics m;
        // Of eight draws, one gives null, one NaN, one a fraction below 1 and five a whole number
        // below 100,000, whatever the position means.
        for (auto& x : m) {
          const auto r = below(8);
          if (r == 0)
            x = std::nullopt;
          else if (r == 1)
            x = std::nan("");
          else if (r == 2)
            x = static_cast<double>(below(1000)) / 1000.0;
          else
            x = static_cast<double>(below(100000));
        }
        fx.metrics[p.id] = m;
      }
      v.posts.push_back(std::move(p));
    }
    fx.vers.push_back(std::move(v));
  }
  return fx;
}

// The fixture as the Python reading takes it; NaN travels as the text "nan".
inline Json to_json(const Fixture& fx) {
  // JSON has no NaN, and writing null would merge it with a missing value.
  auto opt_real = [](const std::optional<double>& x) -> Json {
    if (!x) return nullptr;
    if (std::isnan(*x)) return "nan";
    return *x;
  };
  Json vers = Json::array();
  for (const auto& v : fx.vers) {
    Json posts = Json::array();
    for (const auto& p : v.posts)
      posts.push_back({{"id", p.id},
                       {"platform", p.platform},
                       {"post_type", p.post_type},
                       {"status", p.status},
                       {"at", p.at ? Json(*p.at) : Json(nullptr)}});
    vers.push_back({{"id", v.id},
                    {"no", v.no},
                    {"nvers", v.nvers},
                    {"caption", v.caption},
                    {"hook", v.hook},
                    {"song", v.song},
                    {"length", opt_real(v.length)},
                    {"url", v.url ? Json(*v.url) : Json(nullptr)},
                    {"winner", v.winner},
                    {"archived", v.archived},
                    {"posts", std::move(posts)}});
  }
  Json metrics = Json::object();
  for (const auto& [id, m] : fx.metrics) {
    Json row = Json::array();
    for (const auto& x : m) row.push_back(opt_real(x));
    // JSON object keys are text, so post 12 is found under "12".
    metrics[std::to_string(id)] = std::move(row);
  }
  return {{"now", fx.now}, {"vers", std::move(vers)}, {"metrics", std::move(metrics)}};
}

}  // namespace keldrin::phone_fixture

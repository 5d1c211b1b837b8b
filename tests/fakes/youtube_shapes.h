#pragma once
// The scheduling service's four YouTube analytics routes, on a Metricool stand-in: the analytics
// posts route (shapes 0 and 1, bounds "from" and "to") and the videos stats route (shapes 2 and
// 3, bounds "start" and "end"). Each shape answers as scripted: its videos dated within the asked
// bounds, bare or wrapped in an object, a status, a body of its own, a dropped connection, a
// streamed body of any size, and a failing n-th request.
#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "fakes/metricool.h"

namespace fakes {

class YouTubeShapes {
 public:
  struct Script {
    int status = 200;
    // Videos with a "publishedAt" text; each is served to the requests whose bounds hold its day
    // (the day-wide shapes) or its time (shape 0).
    std::vector<keldrin::Json> videos;
    // Empty: the list as the body; else {"a": 1, wrap: list} (or {"data": {wrap: list}}).
    std::string wrap;
    bool under_data = false;
    std::optional<std::string> body;      // answered as it is instead of the videos
    bool drop = false;                    // the connection closes before the body arrives
    std::size_t filler = 0;               // this many bytes of filler, streamed
    int fail_nth = 0;                     // the n-th request (from 1) answers 500
    std::map<int, std::string> nth_body;  // the n-th request (from 1) answers this body

    static Script listing(std::vector<keldrin::Json> videos, int status = 200) {
      Script s;
      s.videos = std::move(videos);
      s.status = status;
      return s;
    }
    static Script text(std::string body, int status = 200) {
      Script s;
      s.body = std::move(body);
      s.status = status;
      return s;
    }
    static Script dropped() {
      Script s;
      s.drop = true;
      return s;
    }
    static Script filled(std::size_t bytes) {
      Script s;
      s.filler = bytes;
      return s;
    }
    Script wrapped(std::string key, bool in_data = false) const {
      Script s = *this;
      s.wrap = std::move(key);
      s.under_data = in_data;
      return s;
    }
  };

  explicit YouTubeShapes(Metricool& mc) {
    mc.extra = [this](const httplib::Request& req, httplib::Response& res) { return answer(req, res); };
  }

  // Scripts a shape afresh; its requests count from 1 again.
  void script(int shape, Script s) {
    std::lock_guard l(mu_);
    scripts_[static_cast<std::size_t>(shape)] = std::move(s);
    count_[static_cast<std::size_t>(shape)] = 0;
  }
  int requests(int shape) {
    std::lock_guard l(mu_);
    return count_[static_cast<std::size_t>(shape)];
  }

  // A video published at this RFC 3339 time.
  static keldrin::Json video(const std::string& id, const std::string& published, std::int64_t views = 1) {
    return {{"videoId", id}, {"title", "Video " + id}, {"publishedAt", published}, {"views", views}};
  }

 private:
  // "20260502" or "2026-05-02..." as "2026-05-02...".
  static std::string dashed(const std::string& bound) {
    if (bound.size() == 8 && std::ranges::all_of(bound, [](char c) { return c >= '0' && c <= '9'; }))
      return bound.substr(0, 4) + "-" + bound.substr(4, 2) + "-" + bound.substr(6, 2);
    return bound;
  }

  bool answer(const httplib::Request& req, httplib::Response& res) {
    const bool posts = req.path == "/api/v2/analytics/posts/youtube";
    if (req.method != "GET" || (!posts && req.path != "/api/stats/youtube/videos")) return false;
    const std::string lo = dashed(req.get_param_value(posts ? "from" : "start"));
    const std::string hi = dashed(req.get_param_value(posts ? "to" : "end"));
    const bool exact = posts && lo.size() > 10;
    const bool zoned = req.has_param("timezone");
    const int shape = posts ? (exact ? 0 : 1) : (zoned ? 3 : 2);
    Script s;
    int n = 0;
    {
      std::lock_guard l(mu_);
      s = scripts_[static_cast<std::size_t>(shape)];
      n = ++count_[static_cast<std::size_t>(shape)];
    }
    if (s.fail_nth == n) {
      res.status = 500;
      res.set_content(R"({"message":"chunk failed"})", "application/json");
      return true;
    }
    res.status = s.status;
    if (s.drop) {
      res.set_content_provider(4096, "application/json",
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return true;
    }
    if (s.filler) {
      static const std::string chunk(64 * 1024, ' ');
      res.set_content_provider(s.filler, "application/json",
                               [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(chunk.data(), std::min(length, chunk.size()));
                               });
      return true;
    }
    if (auto it = s.nth_body.find(n); it != s.nth_body.end() || s.body) {
      res.set_content(it != s.nth_body.end() ? it->second : *s.body, "application/json");
      return true;
    }
    keldrin::Json list = keldrin::Json::array();
    for (const auto& v : s.videos) {
      const std::string at = v.value("publishedAt", "");
      const std::string key = exact ? at.substr(0, 19) : at.substr(0, 10);
      if (lo <= key && (exact ? key < hi : key <= hi)) list.push_back(v);
    }
    keldrin::Json out = list;
    if (!s.wrap.empty())
      out =
          s.under_data ? keldrin::Json{{"data", {{s.wrap, list}}}} : keldrin::Json{{"a", 1}, {s.wrap, list}};
    res.set_content(out.dump(), "application/json");
    return true;
  }

  std::mutex mu_;
  std::array<Script, 4> scripts_;
  std::array<int, 4> count_{};
};

}  // namespace fakes

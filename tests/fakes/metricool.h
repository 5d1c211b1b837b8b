#pragma once
// A loopback stand-in for the scheduling service's REST API. Every API route checks the token
// header and the two id parameters as the service does; answers can be scripted per route. A
// second loopback host (`elsewhere`) logs whatever reaches it, to show where a redirect led.
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "fakes/loopback_server.h"

namespace fakes {

class Metricool {
 public:
  struct Seen {
    std::string method;
    std::string target;  // path and query as sent
    std::multimap<std::string, std::string> params;
    std::multimap<std::string, std::string> headers;
    std::string body;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };
  // An answer given instead of the route's own.
  struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay{0};
    // When set, the body is this many bytes of filler streamed out, never held whole.
    std::size_t filler = 0;
    // False: the filler goes out in chunks, with no Content-Length to refuse it by.
    bool sized = true;
  };

  // What the account expects on every API request.
  std::string token = "tok-123";
  std::string user_id = "U";
  std::string blog_id = "42";

  Metricool() {
    routes(api_.server, api_log_, true);
    routes(elsewhere_.server, elsewhere_log_, false);
  }

  // The host to store as "mc_api_base"; the API lives under "/api".
  std::string url(std::string_view path = "") const { return api_.url(path); }
  std::string elsewhere(std::string_view path = "") const { return elsewhere_.url(path); }
  httplib::Server& server() { return api_.server; }

  void set_brands(keldrin::Json brands) {
    std::lock_guard l(mu_);
    brands_ = std::move(brands);
  }
  // Scripts a route, such as "GET /api/v2/settings/brands"; it answers so until scripted again.
  void script(const std::string& route, Answer a) {
    std::lock_guard l(mu_);
    scripted_[route] = std::move(a);
  }
  void unscript(const std::string& route) {
    std::lock_guard l(mu_);
    scripted_.erase(route);
  }
  std::vector<Seen> seen() {
    std::lock_guard l(mu_);
    return api_log_;
  }
  std::vector<Seen> seen_elsewhere() {
    std::lock_guard l(mu_);
    return elsewhere_log_;
  }
  void clear() {
    std::lock_guard l(mu_);
    api_log_.clear();
    elsewhere_log_.clear();
  }

 private:
  using Req = httplib::Request;
  using Res = httplib::Response;

  void note(const Req& req, std::vector<Seen>& log) {
    Seen s{req.method, req.target, {}, {}, req.body};
    for (auto& [k, v] : req.params) s.params.emplace(k, v);
    for (auto& [k, v] : req.headers) s.headers.emplace(k, v);
    std::lock_guard l(mu_);
    log.push_back(std::move(s));
  }

  static void json(Res& res, int status, const keldrin::Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  // The service's checks: the token and exactly one of each id.
  bool admitted(const Req& req, Res& res) {
    auto one = [&](const char* k, const std::string& want) {
      return req.get_param_value_count(k) == 1 && req.get_param_value(k) == want;
    };
    if (req.get_header_value("X-Mc-Auth") != token) {
      json(res, 401, {{"message", "Invalid token"}});
      return false;
    }
    if (!one("userId", user_id) || !one("blogId", blog_id)) {
      json(res, 403, {{"message", "Access denied to this brand"}});
      return false;
    }
    return true;
  }

  bool scripted(const Req& req, Res& res) {
    Answer a;
    {
      std::lock_guard l(mu_);
      auto it = scripted_.find(req.method + " " + req.path);
      if (it == scripted_.end()) return false;
      a = it->second;
    }
    if (a.delay.count()) std::this_thread::sleep_for(a.delay);
    res.status = a.status;
    for (auto& [k, v] : a.headers) res.set_header(k, v);
    std::string type = "application/json";
    for (auto& [k, v] : a.headers)
      if (k == "Content-Type") type = v;
    static const std::string chunk(64 * 1024, ' ');
    if (a.filler && a.sized) {
      res.set_content_provider(a.filler, type, [](std::size_t, std::size_t length, httplib::DataSink& sink) {
        return sink.write(chunk.data(), std::min(length, chunk.size()));
      });
    } else if (a.filler) {
      res.set_chunked_content_provider(type, [left = a.filler](std::size_t, httplib::DataSink& sink) mutable {
        if (left == 0) {
          sink.done();
          return true;
        }
        const std::size_t n = std::min(left, chunk.size());
        left -= n;
        return sink.write(chunk.data(), n);
      });
    } else {
      res.set_content(a.body, type);
    }
    return true;
  }

  void routes(httplib::Server& s, std::vector<Seen>& log, bool api) {
    auto any = [this, &log, api](const Req& req, Res& res) {
      note(req, log);
      if (!api) {
        json(res, 200, {{"data", "reached the other host"}});
        return;
      }
      if (!admitted(req, res) || scripted(req, res)) return;
      if (req.method == "GET" && req.path == "/api/v2/settings/brands") {
        std::lock_guard l(mu_);
        json(res, 200, {{"data", brands_}});
        return;
      }
      json(res, 404, {{"message", "No such route"}});
    };
    // The API host answers under "/api" only, so that routes of a test's own can sit beside it.
    const std::string pattern = api ? "/api/.*" : ".*";
    s.Get(pattern, any);
    s.Post(pattern, any);
    s.Put(pattern, any);
    s.Patch(pattern, any);
    s.Delete(pattern, any);
  }

  std::mutex mu_;
  keldrin::Json brands_ = keldrin::Json::array();
  std::map<std::string, Answer> scripted_;
  std::vector<Seen> api_log_, elsewhere_log_;
  LoopbackServer api_, elsewhere_;
};

}  // namespace fakes

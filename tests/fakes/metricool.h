#pragma once
// A loopback stand-in for the scheduling service's REST API. Every API route checks the token
// header and the two id parameters as the service does; answers can be scripted per route. A
// second loopback host (`elsewhere`) logs whatever reaches it, to show where a redirect led.
#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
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

  // How the upload transaction answers. The opening PUT hands out one presigned address on the
  // storage host per range of the opening body (or `parts` of them, each a fixed 8 MiB range);
  // the storage host checks a signed checksum and answers an etag; the completing PATCH checks
  // that its etags are those handed out, in order.
  struct Uploads {
    bool simple = false;
    std::size_t parts = 0;  // 0: as many as the opening body's ranges
    std::string signed_headers = "host%3Bx-amz-checksum-sha256";
    bool part_numbers = true;
    std::optional<std::uint64_t> end_byte{}, start_byte{};  // given to every part instead of the range's
    std::string part_url{};  // given to every part instead of a storage address, when set
    bool etags = true;
    int storage_status = 200;
    std::string storage_body{};
    std::chrono::milliseconds storage_delay{0};
  };
  // One presigned PUT as the storage host received it (the body only by size and checksum).
  struct Stored {
    std::string target;
    std::multimap<std::string, std::string> headers;
    std::size_t size = 0;
    std::string sha256;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };

  // Routes of a test's own, asked after the token and id checks and before anything else; true
  // when answered. Set it before the first request.
  std::function<bool(const httplib::Request&, httplib::Response&)> extra;

  Metricool() {
    routes(api_.server, api_log_, true);
    routes(elsewhere_.server, elsewhere_log_, false);
    storage_routes();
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
    stored_.clear();
    handed_.clear();
  }
  // Scheduled posts: each POST is stored with the next id; the n-th POST (from 1) can be refused.
  std::vector<keldrin::Json> posts() {
    std::lock_guard l(mu_);
    return posts_;
  }
  void fail_post(int n) {
    std::lock_guard l(mu_);
    fail_post_ = n;
  }
  // Each POST waits this long before it is stored and answered.
  void delay_posts(std::chrono::milliseconds d) {
    std::lock_guard l(mu_);
    post_delay_ = d;
  }
  void set_uploads(Uploads u) {
    std::lock_guard l(mu_);
    uploads_ = std::move(u);
  }
  std::string storage(std::string_view path = "") const { return storage_.url(path); }
  std::vector<Stored> stored() {
    std::lock_guard l(mu_);
    return stored_;
  }

  static std::string sha256(std::string_view bytes) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
    return keldrin::base64::encode(std::string_view(reinterpret_cast<const char*>(d), n));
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
      if (!admitted(req, res) || (extra && extra(req, res)) || scripted(req, res)) return;
      if (req.path == "/api/v2/media/s3/upload-transactions") {
        if (req.method == "PUT") return open_upload(req, res);
        if (req.method == "PATCH") return complete_upload(req, res);
      }
      if (req.path == "/api/v2/scheduler/posts" && req.method == "POST") return create_post(req, res);
      if (req.path == "/api/v2/scheduler/posts" && req.method == "GET") {
        std::lock_guard l(mu_);
        return json(res, 200, {{"data", posts_}});
      }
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

  void create_post(const Req& req, Res& res) {
    auto body = keldrin::parse_json(req.body);
    std::chrono::milliseconds delay;
    {
      std::lock_guard l(mu_);
      delay = post_delay_;
    }
    if (delay.count()) std::this_thread::sleep_for(delay);
    std::lock_guard l(mu_);
    if (++post_count_ == fail_post_) return json(res, 500, {{"message", "Scheduler down"}});
    if (!body || !body->is_object()) return json(res, 400, {{"message", "Bad post"}});
    (*body)["id"] = next_post_id_++;
    posts_.push_back(*body);
    json(res, 200, {{"data", {{"id", (*body)["id"]}}}});
  }

  void open_upload(const Req& req, Res& res) {
    auto body = keldrin::parse_json(req.body);
    if (!body || !body->is_object() || !body->contains("parts"))
      return json(res, 400, {{"message", "Bad upload"}});
    std::lock_guard l(mu_);
    const std::string query =
        "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-SignedHeaders=" + uploads_.signed_headers;
    handed_.clear();
    if (uploads_.simple) {
      json(res, 200,
           {{"data",
             {{"uploadType", "simple"},
              {"presignedUrl", storage_.url("/put/whole" + query)},
              {"fileUrl", storage_.url("/files/whole")}}}});
      return;
    }
    const auto& ranges = body->at("parts");
    const std::size_t n = uploads_.parts ? uploads_.parts : ranges.size();
    keldrin::Json parts = keldrin::Json::array();
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t start = i * (std::uint64_t{8} << 20), end = start + (std::uint64_t{8} << 20);
      if (!uploads_.parts && i < ranges.size()) {
        start = ranges[i].value("startByte", std::uint64_t{0});
        end = ranges[i].value("endByte", std::uint64_t{0});
      }
      keldrin::Json p = {
          {"startByte", uploads_.start_byte.value_or(start)},
          {"endByte", uploads_.end_byte.value_or(end)},
          {"presignedUrl", uploads_.part_url.empty() ? storage_.url("/put/" + std::to_string(i + 1) + query)
                                                     : uploads_.part_url}};
      if (uploads_.part_numbers) p["partNumber"] = i + 1;
      parts.push_back(std::move(p));
    }
    json(res, 200,
         {{"data",
           {{"uploadType", "multipart"},
            {"uploadId", "up-1"},
            {"key", "media/k1"},
            {"parts", std::move(parts)}}}});
  }

  void complete_upload(const Req& req, Res& res) {
    auto body = keldrin::parse_json(req.body);
    std::lock_guard l(mu_);
    if (!body || !body->is_object()) return json(res, 400, {{"message", "Bad completion"}});
    if (body->contains("multipart")) {
      keldrin::Json etags = keldrin::Json::array();
      for (auto& p : body->at("multipart").value("parts", keldrin::Json::array()))
        etags.push_back(p.value("etag", ""));
      if (etags != keldrin::Json(handed_)) return json(res, 400, {{"message", "Parts do not match"}});
    }
    json(res, 200,
         {{"data",
           {{"convertedFileUrl", "https://cdn.test/converted.mp4"},
            {"fileUrl", "https://cdn.test/raw.mp4"}}}});
  }

  // The storage host: presigned PUTs only, checked as the signature would be.
  void storage_routes() {
    storage_.server.Put("/put/.*", [this](const Req& req, Res& res) {
      Stored s{req.target, {}, req.body.size(), sha256(req.body)};
      for (auto& [k, v] : req.headers) s.headers.emplace(k, v);
      Uploads u;
      {
        std::lock_guard l(mu_);
        stored_.push_back(s);
        u = uploads_;
      }
      if (u.storage_delay.count()) std::this_thread::sleep_for(u.storage_delay);
      if (u.storage_status != 200) {
        res.status = u.storage_status;
        res.set_content(u.storage_body, "application/xml");
        return;
      }
      if (req.has_header("x-amz-checksum-sha256") &&
          req.get_header_value("x-amz-checksum-sha256") != s.sha256) {
        res.status = 400;
        res.set_content("<Error><Code>BadDigest</Code></Error>", "application/xml");
        return;
      }
      std::string etag = "\"etag-" + std::to_string(s.size) + "-" + req.path.substr(5) + "\"";
      std::lock_guard l(mu_);
      handed_.push_back(u.etags ? etag : "");
      if (u.etags) res.set_header("ETag", etag);
    });
  }

  std::mutex mu_;
  Uploads uploads_;
  std::vector<Stored> stored_;
  std::vector<std::string> handed_;
  std::vector<keldrin::Json> posts_;
  int post_count_ = 0, fail_post_ = 0;
  std::chrono::milliseconds post_delay_{0};
  std::int64_t next_post_id_ = 9001;
  keldrin::Json brands_ = keldrin::Json::array();
  std::map<std::string, Answer> scripted_;
  std::vector<Seen> api_log_, elsewhere_log_;
  LoopbackServer api_, elsewhere_, storage_;
};

}  // namespace fakes

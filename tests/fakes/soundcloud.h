#pragma once
// A loopback stand-in for SoundCloud speaking the parts of its HTTP API the client uses: the
// authorization page (a redirect back to the app with a code), the token endpoint (authorization
// code with PKCE S256, refresh grant), "/me", the user's tracks in linked pages, the upload with
// its processing states, the track look-up, edit and resolve. It checks what the real service
// checks and keeps every request for the tests to look at.
#include <openssl/evp.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/http.h"
#include "core/json.h"
#include "fakes/loopback_server.h"

namespace fakes {

class SoundCloud {
 public:
  struct Seen {
    std::string method, path, authorization;
    std::map<std::string, std::string> params;  // query and form fields
  };

  // The app registered on the service.
  std::string client_id = "cid-1";
  std::string client_secret = "csecret-1";
  std::string redirect_uri = "http://localhost:47815/soundcloud";
  // Lifetime of new access tokens in seconds; none leaves `expires_in` out of the answer.
  std::optional<long> expires_in = 3600;
  // Whether a refresh answer carries a new refresh token.
  bool rotate_refresh = true;

  SoundCloud() { routes(); }

  std::string url(std::string_view path = "") const { return server_.url(path); }
  // For routes of a test's own.
  httplib::Server& server() { return server_.server; }

  std::vector<Seen> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  int count(std::string_view method, std::string_view path) {
    std::lock_guard l(mu_);
    int n = 0;
    for (auto& s : seen_) n += s.method == method && s.path == path;
    return n;
  }
  // The access tokens handed out, in order.
  std::vector<std::string> issued() {
    std::lock_guard l(mu_);
    return issued_;
  }
  // Makes a refresh token known, as if a sign-in had handed it out.
  void know_refresh(const std::string& token) {
    std::lock_guard l(mu_);
    refresh_.insert({token, true});
  }
  void know_access(const std::string& token) {
    std::lock_guard l(mu_);
    access_.insert({token, true});
  }
  // Adds a track of the user's; answers its URN.
  std::string add_track(keldrin::Json track) {
    std::lock_guard l(mu_);
    std::string urn = "soundcloud:tracks:" + std::to_string(next_id_++);
    track["urn"] = urn;
    if (!track.contains("state")) track["state"] = "finished";
    tracks_.push_back(track);
    return urn;
  }
  // What one upload sent: the parts' names in order, the text fields, and the file's name, type,
  // length and FNV-1a hash.
  struct Upload {
    std::vector<std::string> order;
    std::map<std::string, std::string> fields;
    std::string filename, content_type;
    std::uint64_t bytes = 0;
    std::uint64_t hash = 14695981039346656037ull;
  };
  std::vector<Upload> uploads() {
    std::lock_guard l(mu_);
    return uploads_;
  }
  // The most tracks a page of the listing holds, whatever the request asks for (the service: 200).
  std::size_t page_limit = 200;
  // An upload answered with this status and body instead of a new track when it is 300 or more.
  int upload_status = 201;
  std::string upload_body;
  // Merged (JSON merge patch) into the answer of an upload and of an edit, not into the track.
  keldrin::Json upload_patch = keldrin::Json::object();
  keldrin::Json put_patch = keldrin::Json::object();
  // When set, the listing's next pages point at this origin instead of the stand-in's own.
  std::string next_origin;
  // Changes a stored track, as the service's own processing or a user's edit would.
  void change_track(const std::string& urn, const keldrin::Json& patch) {
    std::lock_guard l(mu_);
    if (auto* t = find_track(urn)) t->merge_patch(patch);
  }

  // The next n look-ups of a track answer 503.
  void failing_gets(int n) {
    std::lock_guard l(mu_);
    failing_gets_ = n;
  }
  // The states an uploaded track shows to successive look-ups; the last one stays.
  void processing(std::vector<std::string> states) {
    std::lock_guard l(mu_);
    states_ = std::deque<std::string>(states.begin(), states.end());
  }
  keldrin::Json tracks() {
    std::lock_guard l(mu_);
    return keldrin::Json(tracks_);
  }

  static std::string s256(std::string_view verifier) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(verifier.data(), verifier.size(), d, &n, EVP_sha256(), nullptr);
    std::string s = keldrin::base64::encode(std::string_view(reinterpret_cast<char*>(d), n));
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return s;
  }

 private:
  using Req = httplib::Request;
  using Res = httplib::Response;

  void note(const Req& req) {
    Seen s{req.method, req.path, req.get_header_value("Authorization"), {}};
    for (auto& [k, v] : req.params) s.params.emplace(k, v);
    std::lock_guard l(mu_);
    seen_.push_back(std::move(s));
  }

  static void json(Res& res, int status, const keldrin::Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=utf-8");
  }
  static void oauth_error(Res& res, const std::string& error, const std::string& description) {
    json(res, 400, {{"error", error}, {"error_description", description}});
  }

  // The bearer token of an API request; false (and a 401) when it is not one we handed out.
  bool authorized(const Req& req, Res& res) {
    auto h = req.get_header_value("Authorization");
    std::lock_guard l(mu_);
    if (h.starts_with("OAuth ") && access_.contains(h.substr(6))) return true;
    res.status = 401;
    res.set_content(R"({"code":401,"message":"invalid_token"})", "application/json");
    return false;
  }

  keldrin::Json issue(bool with_refresh) {
    std::string access = "acc-" + std::to_string(next_id_++);
    issued_.push_back(access);
    access_.insert({access, true});
    keldrin::Json out = {{"access_token", access}, {"token_type", "bearer"}, {"scope", ""}};
    if (expires_in) out["expires_in"] = *expires_in;
    if (with_refresh) {
      std::string refresh = "ref-" + std::to_string(next_id_++);
      refresh_.insert({refresh, true});
      out["refresh_token"] = refresh;
    }
    return out;
  }

  keldrin::Json* find_track(const std::string& urn) {
    for (auto& t : tracks_)
      if (t["urn"] == urn) return &t;
    return nullptr;
  }

  void routes() {
    auto& s = server_.server;

    s.Get("/authorize", [this](const Req& req, Res& res) {
      note(req);
      auto p = [&](const char* k) { return req.get_param_value(k); };
      if (p("client_id") != client_id || p("redirect_uri") != redirect_uri) {
        res.status = 400;
        res.set_content("unknown app or redirect address", "text/plain");
        return;
      }
      std::string back = redirect_uri + "?";
      if (p("response_type") != "code" || p("code_challenge_method") != "S256" || p("code_challenge").size() != 43) {
        back += "error=invalid_request&error_description=PKCE+S256+is+required";
      } else {
        std::lock_guard l(mu_);
        std::string code = "code-" + std::to_string(next_id_++);
        codes_[code] = {p("code_challenge"), p("redirect_uri")};
        back += "code=" + code;
      }
      back += "&state=" + keldrin::http::url_encode(p("state"));
      res.set_redirect(back, 302);
    });

    s.Post("/oauth/token", [this](const Req& req, Res& res) {
      note(req);
      auto p = [&](const char* k) { return req.get_param_value(k); };
      if (p("client_id") != client_id || p("client_secret") != client_secret)
        return oauth_error(res, "invalid_client", "Client authentication failed");
      std::lock_guard l(mu_);
      if (p("grant_type") == "authorization_code") {
        auto it = codes_.find(p("code"));
        if (it == codes_.end()) return oauth_error(res, "invalid_grant", "unknown code");
        auto [challenge, redirect] = it->second;
        codes_.erase(it);  // a code is good once
        if (redirect != p("redirect_uri")) return oauth_error(res, "invalid_grant", "redirect_uri mismatch");
        if (s256(p("code_verifier")) != challenge) return oauth_error(res, "invalid_grant", "PKCE check failed");
        return json(res, 200, issue(true));
      }
      if (p("grant_type") == "refresh_token") {
        if (!refresh_.contains(p("refresh_token"))) return oauth_error(res, "invalid_grant", "unknown refresh token");
        if (rotate_refresh) refresh_.erase(p("refresh_token"));
        return json(res, 200, issue(rotate_refresh));
      }
      oauth_error(res, "unsupported_grant_type", "");
    });

    s.Get("/me", [this](const Req& req, Res& res) {
      note(req);
      if (!authorized(req, res)) return;
      json(res, 200, {{"id", 77}, {"username", "nightshift"}, {"permalink_url", url("/nightshift")}});
    });

    // Linked partitioning: each page holds `collection` and, while more follow, `next_href`.
    s.Get("/me/tracks", [this](const Req& req, Res& res) {
      note(req);
      if (!authorized(req, res)) return;
      std::size_t limit = req.has_param("limit") ? std::stoul(req.get_param_value("limit")) : 50;
      limit = std::clamp<std::size_t>(limit, 1, page_limit);
      std::size_t from = req.has_param("cursor") ? std::stoul(req.get_param_value("cursor")) : 0;
      std::lock_guard l(mu_);
      keldrin::Json page = {{"collection", keldrin::Json::array()}};
      for (std::size_t i = from; i < tracks_.size() && i < from + limit; ++i) page["collection"].push_back(tracks_[i]);
      if (from + limit < tracks_.size())
        page["next_href"] = (next_origin.empty() ? url("/me/tracks") : next_origin + "/me/tracks") +
                            "?linked_partitioning=true&limit=" + std::to_string(limit) +
                            "&cursor=" + std::to_string(from + limit);
      else
        page["next_href"] = nullptr;
      json(res, 200, page);
    });

    // The upload is read as it arrives, as the service does: the file's bytes are counted and
    // hashed, never kept, so a large upload costs the stand-in no memory.
    s.Post("/tracks", [this](const Req& req, Res& res, const httplib::ContentReader& reader) {
      note(req);
      if (!authorized(req, res)) return;
      Upload up;
      std::string* into = nullptr;
      bool is_asset = false;
      if (!req.is_multipart_form_data())
        return json(res, 415, {{"errors", {{{"error_message", "multipart/form-data expected"}}}}});
      reader(
          [&](const httplib::MultipartFormData& part) {
            up.order.push_back(part.name);
            is_asset = part.name == "track[asset_data]";
            if (is_asset) {
              up.filename = part.filename;
              up.content_type = part.content_type;
            } else {
              into = &up.fields[part.name];
            }
            return true;
          },
          [&](const char* data, size_t n) {
            if (is_asset) {
              up.bytes += n;
              for (size_t i = 0; i < n; ++i) up.hash = (up.hash ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
            } else if (into) {
              into->append(data, n);
            }
            return true;
          });
      if (std::find(up.order.begin(), up.order.end(), "track[asset_data]") == up.order.end() ||
          !up.fields.contains("track[title]"))
        return json(res, 422, {{"errors", {{{"error_message", "asset_data and title are required"}}}}});
      keldrin::Json t = keldrin::Json::object();
      for (auto& [name, value] : up.fields)
        if (name.starts_with("track[") && name.ends_with("]")) t[name.substr(6, name.size() - 7)] = value;
      std::lock_guard l(mu_);
      uploads_.push_back(up);
      if (upload_status >= 300) {
        res.status = upload_status;
        res.set_content(upload_body, "application/json");
        return;
      }
      long id = next_id_++;
      t["id"] = id;
      t["urn"] = "soundcloud:tracks:" + std::to_string(id);
      t["state"] = "processing";
      t["created_at"] = "2026/12/16 20:00:00 +0000";
      t["uploaded_bytes"] = up.bytes;
      t["permalink_url"] = url("/nightshift/track-" + std::to_string(id));
      if (t.value("sharing", "") == "private") t["secret_token"] = "s-" + std::to_string(id);
      tracks_.push_back(t);
      keldrin::Json answer = t;
      answer.merge_patch(upload_patch);
      json(res, 201, answer);
    });

    s.Get(R"(/tracks/([^/]+))", [this](const Req& req, Res& res) {
      note(req);
      if (!authorized(req, res)) return;
      std::lock_guard l(mu_);
      if (failing_gets_ > 0) {
        --failing_gets_;
        return json(res, 503, {{"code", 503}, {"message", "try again"}});
      }
      auto* t = find_track(req.matches[1]);
      if (!t) return json(res, 404, {{"code", 404}, {"message", "404 - Not Found"}});
      if ((*t)["state"] == "processing" && !states_.empty()) {
        (*t)["state"] = states_.front();
        if (states_.size() > 1) states_.pop_front();
      }
      json(res, 200, *t);
    });

    s.Put(R"(/tracks/([^/]+))", [this](const Req& req, Res& res) {
      note(req);
      if (!authorized(req, res)) return;
      auto body = keldrin::parse_json(req.body);
      std::lock_guard l(mu_);
      auto* t = find_track(req.matches[1]);
      if (!t) return json(res, 404, {{"code", 404}, {"message", "404 - Not Found"}});
      if (body && body->contains("track") && (*body)["track"].is_object())
        for (auto& [k, v] : (*body)["track"].items()) (*t)[k] = v;
      keldrin::Json answer = *t;
      answer.merge_patch(put_patch);
      json(res, 200, answer);
    });

    s.Get(R"(/users/([^/]+))", [this](const Req& req, Res& res) {
      note(req);
      if (!authorized(req, res)) return;
      if (req.matches[1] != "soundcloud:users:77") return json(res, 404, {{"code", 404}, {"message", "404 - Not Found"}});
      json(res, 200, {{"urn", "soundcloud:users:77"}, {"kind", "user"}, {"username", "nightshift"},
                      {"permalink_url", url("/nightshift")}});
    });

    s.Get("/resolve", [this](const Req& req, Res& res) {
      note(req);
      if (!authorized(req, res)) return;
      if (req.get_param_value("url") == url("/nightshift"))
        return res.set_redirect(url("/users/soundcloud:users:77"), 302);
      std::lock_guard l(mu_);
      for (auto& t : tracks_)
        if (t.value("permalink_url", "") == req.get_param_value("url"))
          return res.set_redirect(url("/tracks/" + t["urn"].get<std::string>()), 302);
      json(res, 404, {{"code", 404}, {"message", "404 - Not Found"}});
    });
  }

  std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<std::string> issued_;
  std::map<std::string, bool> access_, refresh_;
  std::map<std::string, std::pair<std::string, std::string>> codes_;
  std::vector<keldrin::Json> tracks_;
  std::vector<Upload> uploads_;
  std::deque<std::string> states_;
  long next_id_ = 1;
  int failing_gets_ = 0;
  // Last, so that it stops before anything its handlers use goes away.
  LoopbackServer server_;
};

}  // namespace fakes

#include "content/metricool.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "content/captions.h"
#include "content/secrets.h"
#include "content/settings.h"
#include "library/settings.h"

namespace keldrin::content {

namespace {

constexpr auto kMcTimeout = std::chrono::seconds(600);

// The message of a refused request: the answer's own words, else the start of its body.
std::string error_message(const std::string& body) {
  if (auto doc = parse_json(body); doc && doc->is_object()) {
    for (const char* key : {"message", "error", "detail"}) {
      auto it = doc->find(key);
      if (it != doc->end() && it->is_string()) return it->get<std::string>();
    }
  }
  return truncate_chars(body, 300);
}

// A brand's id as text, quotes dropped, so that 42 and "42" read alike.
std::string id_text(const Json& id) {
  std::string s = id.dump();
  std::size_t a = 0, b = s.size();
  while (a < b && s[a] == '"') ++a;
  while (b > a && s[b - 1] == '"') --b;
  return s.substr(a, b - a);
}

Json networks_of(const Json& brand) {
  Json out = Json::array();
  auto it = brand.find("networksData");
  if (it == brand.end()) return out;
  if (it->is_array()) {
    for (const auto& n : *it) {
      if (!n.is_object()) continue;
      auto v = n.find("network");
      if (v == n.end()) v = n.find("provider");
      if (v != n.end() && v->is_string()) out.push_back(*v);
    }
  } else if (it->is_object()) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : it->items())
      if (!v.is_null() && v != Json(false)) keys.push_back(k);
    std::ranges::sort(keys);
    for (auto& k : keys) out.push_back(std::move(k));
  }
  return out;
}

}  // namespace

Json unwrap_data(Json value) {
  if (value.is_object()) {
    if (auto it = value.find("data"); it != value.end()) return std::move(*it);
  }
  return value;
}

std::string mc_api_base(db::Connection& c) {
  std::string host(kMcHost);
  if (setup::TEST_BUILD) {
    auto v = setup::get(c, "mc_api_base");
    if (v && v->is_string() && !v->get<std::string>().empty()) {
      host = v->get<std::string>();
      while (host.ends_with('/')) host.pop_back();
    }
  }
  return host + std::string(kMcApiPath);
}

Result<Json> Mc::send(std::string_view method, std::string_view path, const std::optional<Json>& body) const {
  http::Request req{
      .method = std::string(method),
      .path = std::string(path),
      .query = {{"userId", user_id}, {"blogId", blog_id}},
      .headers = {{"X-Mc-Auth", token}, {"Accept", "application/json"}},
      .max_body = kMcMaxBody,
      // Custom headers go along to a redirect's host, and this one carries the token.
      .follow_redirects = false,
  };
  if (body) req.body = *body;
  auto res = client.send(req);
  if (!res) return fail(fmt::format("Metricool: {}", res.error()));
  if (res->ok()) return unwrap_data(parse_json(res->body).value_or(Json(nullptr)));

  const int status = static_cast<int>(res->status);
  const std::string_view reason = http::reason_phrase(status);
  const char* hint = status == 401 || status == 403
                         ? " (check the token and user ID; API access needs the Advanced or Custom plan)"
                         : "";
  return fail(fmt::format("Metricool {}{}{}: {}{}", status, reason.empty() ? "" : " ", reason,
                          error_message(res->body), hint));
}

Result<Mc> mc(host::App& app) {
  auto lib = app.state<Library>();
  if (!lib) return fail("the library is not open");
  Json settings;
  std::string base;
  {
    auto conn = lib->conn.lock();
    settings = content::settings(*conn);
    base = mc_api_base(*conn);
  }
  std::optional<std::string> token;
  {
    auto cached = TOKEN.lock();
    if (!cached->has_value()) *cached = kc_read_svc(kMetricoolService);
    token = *cached;
  }
  if (!token) return fail("Add your Metricool API token in Content → Settings first.");
  std::string user_id = s_str(settings, "user_id"), blog_id = s_str(settings, "blog_id");
  if (user_id.empty() || blog_id.empty())
    return fail("Add your Metricool user ID and brand (blog) ID in Content → Settings.");
  return Mc{std::move(*token), std::move(user_id), std::move(blog_id), http::Client(std::move(base), kMcTimeout)};
}

Status content_set_token(Library& lib, const std::string& token) {
  return set_secret(lib, kMetricoolService, TOKEN, "token_saved", token);
}

Result<Json> content_test(host::App& app) {
  auto client = mc(app);
  if (!client) return fail(client.error());
  auto brands = client->send("GET", "/v2/settings/brands");
  if (!brands) return fail(brands.error());

  const Json* found = nullptr;
  if (brands->is_array()) {
    for (const auto& b : *brands) {
      if (!b.is_object()) continue;
      auto id = b.find("id");
      if (id != b.end() && id_text(*id) == client->blog_id) {
        found = &b;
        break;
      }
    }
  }
  if (!found)
    return fail(fmt::format("The token works, but brand {} isn't in this account ({} brands found).", client->blog_id,
                            brands->is_array() ? brands->size() : 0));
  const Json& b = *found;
  Json label = nullptr;
  if (auto it = b.find("label"); it != b.end()) {
    label = *it;
  } else if (auto t = b.find("title"); t != b.end()) {
    label = *t;
  }
  auto tz = b.find("timezone");
  return Json{{"label", std::move(label)}, {"networks", networks_of(b)},
              {"timezone", tz != b.end() ? *tz : Json(nullptr)}};
}

}  // namespace keldrin::content

#include "content/metricool.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "content/captions.h"
#include "content/secrets.h"
#include "content/settings.h"
#include "core/json_large.h"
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

struct BrandSearch {
  std::optional<Json> brand;
  std::size_t count = 0;  // brands in the list, when none matched
};

// The first brand of the list (an array, or the "data" member of an object) whose id reads as
// `blog_id`. A name given twice counts with its last value, as in parse_json.
BrandSearch find_brand_in(const Json& answer, const std::string& blog_id) {
  const Json list = unwrap_data(answer);
  if (!list.is_array()) return {};
  for (const auto& b : list) {
    if (!b.is_object()) continue;
    auto id = b.find("id");
    if (id != b.end() && id_text(*id) == blog_id) return {b, list.size()};
  }
  return {std::nullopt, list.size()};
}

// id_text of one id of a simdjson document, without making Json of the common kinds.
bool id_matches(simdjson::dom::element id, const std::string& blog_id) {
  if (std::int64_t i; id.is_int64() && id.get(i) == simdjson::SUCCESS) return std::to_string(i) == blog_id;
  if (std::uint64_t u; id.is_uint64() && id.get(u) == simdjson::SUCCESS) return std::to_string(u) == blog_id;
  const auto plain = [](unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; };
  if (std::string_view t; id.get(t) == simdjson::SUCCESS && std::ranges::all_of(t, plain))
    return t == blog_id;
  return id_text(to_json(id)) == blog_id;
}

// A large account's list runs to megabytes: simdjson reads it and only the brand found becomes
// Json. Text simdjson refuses takes the ordinary path, which has the last word.
BrandSearch find_brand(std::string& text, const std::string& blog_id) {
  const std::size_t n = text.size();
  text.resize(n + simdjson::SIMDJSON_PADDING);  // read in place, not copied
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  const bool parsed = !parser.allocate(std::max<std::size_t>(n, 1), max_json_depth) &&
                      parser.parse(text.data(), n, false).get(root) == simdjson::SUCCESS;
  text.resize(n);
  if (!parsed) return find_brand_in(parse_json(text).value_or(Json(nullptr)), blog_id);
  simdjson::dom::element list = root;
  if (simdjson::dom::object top; root.get(top) == simdjson::SUCCESS)
    for (auto field : top)
      if (field.key == "data") list = field.value;
  simdjson::dom::array brands;
  if (list.get(brands) != simdjson::SUCCESS) return {};
  std::size_t count = 0;
  for (simdjson::dom::element b : brands) {
    ++count;
    simdjson::dom::object brand;
    if (b.get(brand) != simdjson::SUCCESS) continue;
    std::optional<simdjson::dom::element> id;
    for (auto field : brand)
      if (field.key == "id") id = field.value;
    if (id && id_matches(*id, blog_id)) return {to_json(b), 0};
  }
  return {std::nullopt, count};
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
  auto text = fetch(method, path, body);
  if (!text) return fail(text.error());
  return unwrap_data(parse_json(*text).value_or(Json(nullptr)));
}

http::Request Mc::request(std::string_view method, std::string_view path, const std::optional<Json>& body) const {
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
  return req;
}

Result<std::string> Mc::fetch(std::string_view method, std::string_view path,
                              const std::optional<Json>& body) const {
  auto res = client.send(request(method, path, body));
  if (!res) return fail(fmt::format("Metricool: {}", res.error()));
  if (res->ok()) return std::move(res->body);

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
  auto list = client->fetch("GET", "/v2/settings/brands");
  if (!list) return fail(list.error());
  auto [found, count] = find_brand(*list, client->blog_id);
  if (!found)
    return fail(fmt::format("The token works, but brand {} isn't in this account ({} brands found).",
                            client->blog_id, count));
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

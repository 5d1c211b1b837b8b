#include "content/metricool.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "content/brand_scan.h"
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

// The whole list read by simdjson into a document: the reader of last resort's companion, for
// text the quick read below leaves to it. Only the brand found becomes Json.
BrandSearch find_brand_whole(std::string_view padded, std::size_t n, const std::string& blog_id) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  const bool parsed = !parser.allocate(std::max<std::size_t>(n, 1), max_json_depth) &&
                      parser.parse(padded.data(), n, false).get(root) == simdjson::SUCCESS;
  if (!parsed) return find_brand_in(parse_json(padded.substr(0, n)).value_or(Json(nullptr)), blog_id);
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

namespace od = simdjson::ondemand;

// Thrown inside the quick read when the text needs the whole reader to answer as it would.
struct Unsure {};

template <typename T>
T must(simdjson::simdjson_result<T>&& r) {
  T v{};
  if (std::move(r).get(v) != simdjson::SUCCESS) throw Unsure{};
  return v;
}

std::string_view trimmed(std::string_view t) {
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r'))
    t.remove_suffix(1);
  return t;
}

// Text the quick read skips without looking inside: it may not nest past the limit the whole
// reader keeps, so what could (by its count of brackets) goes to that reader.
void skipped(std::string_view text, std::size_t depth) {
  // Each level takes two brackets at least, so short text is never too deep.
  if (depth + text.size() / 2 + 2 < max_json_depth) return;
  std::size_t opening = 0;
  // '[' and '{' differ in one bit alone; a loop this plain the compiler vectorises.
  for (const char c : text) opening += (c | 0x20) == '{';
  if (depth + opening + 2 >= max_json_depth) throw Unsure{};
}

// Skips a value the search does not need, looking only at how deep it may nest.
void skip(od::value v, std::size_t depth) {
  switch (must(v.type())) {
    case od::json_type::array: skipped(must(must(v.get_array()).raw_json()), depth); break;
    case od::json_type::object: skipped(must(must(v.get_object()).raw_json()), depth); break;
    default: break;
  }
}

// Whether a member is named `name`. Names are compared as written; one that parts from `name` at
// an escape is unescaped first.
bool named(od::field& f, std::string_view name) {
  const od::raw_json_string key = f.key();
  if (key == name) return true;
  const char* raw = key.raw();  // past the opening quote; the closing one ends any mismatch
  std::size_t i = 0;
  while (i < name.size() && raw[i] == name[i]) ++i;
  return raw[i] == '\\' && must(f.unescaped_key()) == name;
}

// Whether a brand id reads as `blog_id`. Integers written plainly and texts without escapes
// compare as they stand; any other id as the whole reader would write it.
bool id_reads_as(od::value id, const std::string& blog_id) {
  std::string_view text = trimmed(id.raw_json_token());
  if (text.starts_with('"')) {
    const std::string_view t = must(id.get_string());
    const auto plain = [](unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; };
    if (std::ranges::all_of(t, plain)) return t == blog_id;
    return id_text(Json(std::string(t))) == blog_id;
  }
  if (text.starts_with('[')) {
    text = must(must(id.get_array()).raw_json());
  } else if (text.starts_with('{')) {
    text = must(must(id.get_object()).raw_json());
  } else {
    // Up to 18 digits always fit the 64 bits simdjson reads integers into.
    const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    const bool plain = !digits.empty() && digits.size() <= 18 && (digits.size() == 1 || digits[0] != '0') &&
                       text != "-0" && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
    if (plain) return text == blog_id;
  }
  auto value = parse_json(text);
  if (!value) throw Unsure{};
  return id_text(*value) == blog_id;
}

// Whether `id` is an integer as the whole reader writes one (no leading zero, no sign of zero,
// 64 bits at most): a brand's id can then read as it only written as it stands.
bool plain_integer(std::string_view id) {
  const std::string_view digits = id.starts_with('-') ? id.substr(1) : id;
  return !digits.empty() && digits.size() <= 18 && digits[0] >= '1' && digits[0] <= '9' &&
         std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
}

// The first brand of a list whose last id reads as `blog_id`, as Json; every element counted.
BrandSearch search_list(od::value list, const std::string& blog_id, std::size_t depth) {
  if (must(list.type()) != od::json_type::array) {
    skip(list, depth);
    return {};
  }
  BrandSearch found;
  std::size_t count = 0;
  for (auto element : must(list.get_array())) {
    ++count;
    od::value b = must(std::move(element));
    if (must(b.type()) != od::json_type::object) {
      skip(b, depth + 1);
      continue;
    }
    const char* start = b.raw_json_token().data();
    bool matched = false;
    for (auto field : must(b.get_object())) {
      od::field f = must(std::move(field));
      if (named(f, "id")) matched = id_reads_as(f.value(), blog_id);
    }
    // The brand ends before the comma or bracket the list has come to.
    const std::string_view brand = trimmed(std::string_view(start, must(b.current_location())));
    skipped(brand, depth + 1);
    if (matched && !found.brand) {
      auto value = parse_json(brand);
      if (!value) throw Unsure{};
      found.brand = std::move(*value);
    }
  }
  if (!found.brand) found.count = count;
  return found;
}

// A large account's list runs to megabytes, most of it brands the test does not want: simdjson
// reads it on demand, skipping all but each brand's id, and only the brand found becomes Json.
// Text it refuses, and the rare shapes it cannot read exactly as the whole reader does, take the
// whole reader, which has the last word.
BrandSearch find_brand(std::string& text, const std::string& blog_id) {
  const std::size_t n = text.size();
  text.resize(n + simdjson::SIMDJSON_PADDING);  // read in place, not copied
  BrandSearch result;
  // Ids are integers as a rule, and most lists plain text: one pass over the bytes finds the
  // brand, which the whole reader then reads and checks. Anything else goes the longer way.
  if (plain_integer(blog_id)) {
    if (auto span = scan_for_brand(std::string_view(text.data(), n), text.size(), blog_id)) {
      auto brand = parse_json(*span);
      if (brand && brand->is_object()) {
        auto id = brand->find("id");
        if (id != brand->end() && id_text(*id) == blog_id) result.brand = std::move(*brand);
      }
      if (result.brand) {
        text.resize(n);
        return result;
      }
    }
  }
  try {
    od::parser parser;
    od::document doc = must(parser.iterate(text.data(), n, text.size()));
    switch (must(doc.type())) {
      case od::json_type::array: result = search_list(must(doc.get_value()), blog_id, 0); break;
      case od::json_type::object:
        // A name given twice counts with its last value.
        for (auto field : must(doc.get_object())) {
          od::field f = must(std::move(field));
          if (named(f, "data")) {
            result = search_list(f.value(), blog_id, 1);
          } else {
            skip(f.value(), 1);
          }
        }
        break;
      default: break;
    }
    // Anything after the one value is not JSON.
    if (const char* rest = nullptr; doc.current_location().get(rest) == simdjson::SUCCESS) throw Unsure{};
  } catch (const Unsure&) {
    result = find_brand_whole(text, n, blog_id);
  }
  text.resize(n);
  return result;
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
      // A listing is asked for again and again; a fresh connection (a TLS handshake) each time
      // would cost more than the answer. Only GETs take it up.
      .reuse_connection = true,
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
    // Only the stored ids are needed; both default to empty, so the defaults are not worked out.
    settings = raw_setting(*conn, "content").value_or(Json::object());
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

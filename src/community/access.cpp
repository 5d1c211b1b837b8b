/*
 * Sends the community requests and keeps the session that authorizes them. rest asks token for the
 * current identity; token takes the record from the cache or the keyring and, close to expiry,
 * trades its refresh token for a new record. That new record passes through session_from and
 * save_session, so keyring and cache change together. The backend is looked up at each call, from
 * an override, the build's constants or, in a test build, the settings rows.
 */
#include <fmt/format.h>

#include <limits>
#include <mutex>

#include "community/community.h"
#include "content/secrets.h"
#include "core/config.h"
#include "library/settings.h"

namespace keldrin::community {
namespace {

// When set, this wins over the build's constants and the settings rows, and backend returns before
// touching any library.
Mutex<std::optional<Backend>> OVERRIDE;
// Weak, so that this global does not keep the library alive after its owners let it go.
Mutex<std::weak_ptr<Library>> ROWS;
// Refresh tokens are good once: a second refresh with the same one is refused and would sign the
// member out, so refreshes run one at a time.
std::mutex REFRESH;

constexpr auto kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::string text_or_empty(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Answers 0 for a missing or unusable expiry, which token reads as long past, so such a record is
// refreshed rather than trusted.
std::int64_t expiry_of(const Json& record) {
  if (!record.is_object()) return 0;
  auto it = record.find("expires_at");
  if (it == record.end()) return 0;
  // Above the signed range it is no usable expiry.
  if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<std::uint64_t>() > kMaxI64)) return 0;
  return it->get<std::int64_t>();
}

std::int64_t now_s() { return library::now_ms() / 1000; }

Json member_or_null(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() ? *it : Json(nullptr);
}

// The url is the full address, base included. Only the key is attached here; rest adds the
// Authorization header itself, and refresh goes without one.
http::Request request(std::string method, std::string url, const Backend& b) {
  return http::Request{
      .method = std::move(method),
      .path = std::move(url),
      .query = {},
      .headers = {{"apikey", b.key}},
      .body = {},
      .max_body = kMaxBody,
      // The answer of a request that passes the cap is dropped, not held; its status still counts.
      .follow_redirects = false,
      .keep_status = true,
  };
}

std::string cut_off() {
  return fmt::format("The community server's answer was cut off or larger than {} MiB", kMaxBody >> 20);
}

// The caller must hold REFRESH and pass a record read under it, or a refresh token already spent
// could be sent again.
Result<Token> refresh(const Json& record, const std::string& user_id, const Backend& b) {
  http::Client client({}, b.timeout);
  auto req = request("POST", b.base + "/auth/v1/token?grant_type=refresh_token", b);
  req.body = Json{{"refresh_token", text_or_empty(record, "refresh_token")}};
  auto res = client.send(req);
  if (!res) return fail(es(res.error()));
  // The refresh token itself was refused, so keeping the record would only repeat the refusal on
  // the next call. Other failures fall through and leave the session in place.
  if (res->status == 400 || res->status == 401) {
    clear_session();
    return SignedOut{};
  }
  if (!res->ok()) return fail(err_text(res->status, res->body));
  // Needed even after a success status, because keep_status lets the status stand when the body
  // was dropped.
  if (res->incomplete) return fail(cut_off());
  auto answer = res->json();
  if (!answer) return fail(es(answer.error()));
  auto fresh = session_from(*answer);
  if (!fresh) return fail(fresh.error());
  if (auto st = save_session(*fresh); !st) return fail(st.error());
  return SignedIn{text_or_empty(*fresh, "access_token"), user_id};
}

}  // namespace

Backend backend() {
  if (auto o = OVERRIDE.lock(); o->has_value()) return **o;
  Backend b{std::string(config::community_base_url), std::string(config::community_key)};
  if (!setup::TEST_BUILD) return b;
  // The first lock takes the mutex, the second turns the weak pointer into an owning one. The
  // mutex is free again after this line, while lib keeps the library alive until conn, declared
  // after it, has been released.
  auto lib = ROWS.lock()->lock();
  if (!lib) return b;
  auto conn = lib->conn.lock();
  // An absent, non-text or empty row leaves the build's value, so either row can be set without
  // the other.
  auto take = [&](std::string_view key, std::string& into) {
    auto v = setup::get(*conn, key);
    if (v && v->is_string() && !v->get<std::string>().empty()) into = v->get<std::string>();
  };
  take("community_base_url", b.base);
  take("community_key", b.key);
  while (b.base.ends_with('/')) b.base.pop_back();
  return b;
}

void set_backend(std::optional<Backend> b) { *OVERRIDE.lock() = std::move(b); }

void use_library(std::weak_ptr<Library> lib) { *ROWS.lock() = std::move(lib); }

std::optional<Json> session() {
  auto slot = SESSION.lock();
  // Only a found record is cached, so while signed out each call reads the keyring again. The lock
  // stays held during that read, and callers arriving together wait for its result.
  if (!slot->has_value()) {
    if (auto text = content::kc_read_svc(content::kCommunityService)) {
      if (auto record = parse_json(*text)) *slot = std::move(*record);
    }
  }
  return *slot;
}

bool signed_in() { return session().has_value(); }

Result<Json> session_from(const Json& answer) {
  if (!answer.is_object() || !answer.contains("access_token") || !answer["access_token"].is_string())
    return fail("Sign-in failed (no token)");
  // Assumed when the answer gives no usable expires_in.
  std::int64_t lifetime = 3600;
  if (auto it = answer.find("expires_in"); it != answer.end() && it->is_number_integer()) {
    // An unsigned value past the signed range is no lifetime.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() <= kMaxI64)
      lifetime = it->get<std::int64_t>();
  }
  const Json user = member_or_null(answer, "user");
  // At time 1000 with a lifetime of 3600 the record expires at 4600, and token starts refreshing
  // it at 4540, when 60 s remain.
  std::int64_t at = now_s();
  // Saturates instead of wrapping for absurd lifetimes.
  std::int64_t expires = lifetime > 0 && at > std::numeric_limits<std::int64_t>::max() - lifetime
                             ? std::numeric_limits<std::int64_t>::max()
                             : at + lifetime;
  return Json{{"access_token", answer.at("access_token")},
              {"email", member_or_null(user, "email")},
              {"expires_at", expires},
              {"refresh_token", member_or_null(answer, "refresh_token")},
              {"user_id", member_or_null(user, "id")}};
}

Status save_session(const Json& record) {
  if (auto st = content::kc_write_svc(content::kCommunityService, dump(record)); !st) return st;
  *SESSION.lock() = record;
  return {};
}

void clear_session() {
  // The keyring goes first: with the cache emptied before it, a concurrent session call could read
  // the old record back in.
  content::kc_delete_svc(content::kCommunityService);
  SESSION.lock()->reset();
}

Result<Token> token() {
  auto record = session();
  if (!record) return SignedOut{};
  const std::string user_id = text_or_empty(*record, "user_id");
  if (expiry_of(*record) > now_s() + 60) return SignedIn{text_or_empty(*record, "access_token"), user_id};

  // Looked up before REFRESH is taken, since in a test build this waits for the `Library` lock.
  const Backend b = backend();
  std::lock_guard one_at_a_time(REFRESH);
  // Another caller may have refreshed, or signed out, while this one waited.
  record = session();
  if (!record) return SignedOut{};
  if (expiry_of(*record) > now_s() + 60) return SignedIn{text_or_empty(*record, "access_token"), user_id};
  return refresh(*record, user_id, b);
}

std::string err_text(long status, std::string_view body) {
  auto doc = parse_json(body);
  if (doc && doc->is_object()) {
    // The first key holding a text decides, even an empty one: {"msg":5,"error":"x"} gives "x",
    // but {"msg":"","error":"x"} gives the general message below.
    for (const char* key : {"msg", "message", "error_description", "error"}) {
      auto it = doc->find(key);
      if (it == doc->end() || !it->is_string()) continue;
      if (!it->get<std::string>().empty()) return it->get<std::string>();
      break;
    }
  }
  auto reason = http::reason_phrase(static_cast<int>(status));
  return fmt::format("Community server error ({} {})", status, reason.empty() ? "<unknown status code>" : reason);
}

Result<http::Client> http() { return http::Client({}, backend().timeout); }

// "%" is left alone, so values already escaped by eq_id or in_ids are not escaped twice: "é"
// becomes "%C3%A9" while "%20" stays "%20".
std::string encode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (c >= 0x80 || c <= 0x20 || c == 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string eq_id(std::string_view id) { return "eq." + http::url_encode(id); }

std::string in_ids(const std::vector<std::string>& ids) {
  std::string out = "in.(";
  // A flag rather than an index places the commas, because the leading ids may be skipped. With no
  // usable id the result is "in.()".
  bool first = true;
  for (const auto& id : ids) {
    if (id.find_first_of("\"\\") != std::string::npos) continue;
    if (!first) out += ',';
    first = false;
    out += '"' + http::url_encode(id) + '"';
  }
  return out + ')';
}

Result<Json> rest(std::string_view method, std::string_view path, const std::optional<Json>& body,
                  std::string_view prefer) {
  auto t = token();
  if (!t) return fail(t.error());
  const Backend b = backend();
  auto client = http::Client({}, b.timeout);
  auto req = request(std::string(method), fmt::format("{}/rest/v1/{}", b.base, encode_path(path)), b);
  // Points into t, which must stay alive and unchanged while the header is built.
  const auto* in = std::get_if<SignedIn>(&*t);
  req.headers.emplace_back("Authorization", "Bearer " + (in ? in->access : b.key));
  if (!prefer.empty()) req.headers.emplace_back("Prefer", std::string(prefer));
  if (body) req.body = *body;
  auto res = client.send(req);
  if (!res) return fail(fmt::format("Couldn't reach the community server: {}", es(res.error())));
  // Checked before the cut-off test, so a refusal is reported by its status even when its body is
  // incomplete.
  if (!res->ok()) return fail(err_text(res->status, res->body));
  if (res->incomplete) return fail(cut_off());
  return parse_json(res->body).value_or(Json(nullptr));
}

std::optional<Json> get(db::Connection& c, std::string_view key) { return setup::get(c, key); }

Status put(db::Connection& c, std::string_view key, const Json& value) { return setup::put(c, key, value); }

}  // namespace keldrin::community

// Signing in with an e-mail code, the account state, the feed, the weekly board and presence.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <limits>

#include "community/community.h"
#include "core/text.h"

namespace keldrin::community {
namespace {

// Trimmed and lower-cased over all of Unicode, as the backend stores addresses.
std::string normalize_email(std::string_view email) {
  std::string low;
  // The root locale keeps the result independent of the system language; under Turkish rules "I"
  // would not become "i".
  icu::UnicodeString::fromUTF8(text::trim(email)).toLower(icu::Locale::getRoot()).toUTF8String(low);
  return low;
}

// The sign-in routes take the key alone: no member is signed in for them yet.
Result<http::Response> auth_post(std::string_view route, OJson body) {
  // Built here instead of through rest, which would first call token and could start a refresh of
  // an older session.
  const Backend b = backend();
  http::Client client({}, b.timeout);
  http::Request req{
      .method = "POST",
      .path = b.base + std::string(route),
      .query = {},
      .headers = {{"apikey", b.key}},
      // Sent as built, so the members keep their declared order on the wire.
      .body = http::Raw{"application/json", dump(body)},
      .max_body = kMaxBody,
      .follow_redirects = false,
  };
  auto res = client.send(req);
  if (!res) return fail(es(res.error()));
  if (!res->ok()) return fail(err_text(res->status, res->body));
  return res;
}

}  // namespace

Result<Json> community_send_code(std::string email) {
  const std::string address = normalize_email(email);
  // Only the "@" is checked locally; any further judgement of the address is left to the backend's
  // answer.
  if (address.find('@') == std::string::npos) return fail("Enter your email address");
  OJson body;
  body["create_user"] = true;
  body["email"] = address;
  auto res = auth_post("/auth/v1/otp", std::move(body));
  if (!res) return fail(res.error());
  return Json(nullptr);
}

Result<Json> community_verify(host::App& app, std::string email, std::string code) {
  OJson body;
  body["email"] = normalize_email(email);
  body["token"] = text::trim(code);
  body["type"] = "email";
  auto res = auth_post("/auth/v1/verify", std::move(body));
  if (!res) return fail(res.error());
  auto answer = res->json();
  if (!answer) return fail(es(answer.error()));
  auto record = session_from(*answer);
  if (!record) return fail(record.error());
  if (auto st = save_session(*record); !st) return fail(st.error());
  // Emitted after the record is saved, so a listener that asks for the state at once finds the new
  // session.
  app.emit("community-changed", Json::object());
  // The address comes from the backend's answer, not from the typed text, and is null when the
  // answer held none.
  return Json{{"email", record->at("email")}};
}

// Purely local: no request is sent, and the event goes out even when nobody was signed in.
Json community_sign_out(host::App& app) {
  clear_session();
  app.emit("community-changed", Json::object());
  return nullptr;
}

Result<Json> community_state(Library& lib) {
  std::optional<Json> synced_at;
  {
    // The block ends the lock before token runs: in a test build token can reach backend, which
    // takes the same lock, and a refresh would hold it across a request.
    auto conn = lib.conn.lock();
    synced_at = get(*conn, "community_synced_at");
  }
  auto t = token();
  if (!t) return fail(t.error());
  const auto* in = std::get_if<SignedIn>(&*t);
  if (!in) return Json{{"signed_in", false}};
  Json email = nullptr;
  // The address is taken from the session record, since the profile row is fetched separately and
  // may not exist.
  if (auto record = session(); record && record->is_object()) {
    if (auto it = record->find("email"); it != record->end() && it->is_string()) email = *it;
  }
  auto rows = rest("GET", "profiles?id=" + eq_id(in->user_id) + "&select=*");
  if (!rows) return fail(rows.error());
  // A member without a profile row gets a null profile, not an error.
  Json profile = rows->is_array() && !rows->empty() ? (*rows)[0] : Json(nullptr);
  return Json{{"email", email},
              {"profile", profile},
              {"signed_in", true},
              {"synced_at", synced_at.value_or(Json(nullptr))},
              {"user_id", in->user_id}};
}

Result<Json> community_feed() {
  auto t = token();
  if (!t) return fail(t.error());
  // rest would go out with the bare key when signed out, so the member is required here first. Its
  // own token call normally finds the same record still valid.
  if (!std::holds_alternative<SignedIn>(*t)) return fail(std::string(kSignInFirst));
  return rest("POST", "rpc/my_feed", Json{{"lim", 60}});
}

// No member is required: signed out, rest sends the key in place of a token.
Result<Json> community_leaderboard() { return rest("POST", "rpc/leaderboard_week", Json{{"lim", 100}}); }

Result<std::int64_t> community_ping() {
  auto t = token();
  if (!t) return fail(t.error());
  if (!std::holds_alternative<SignedIn>(*t)) return 0;
  // The ping comes first, so the count is asked for only once the member's own presence has been
  // accepted.
  if (auto r = rest("POST", "rpc/presence_ping", Json::object()); !r) return fail(r.error());
  auto count = rest("POST", "rpc/online_count", Json::object());
  if (!count) return fail(count.error());
  // An answer that is no integer, or one above the signed 64-bit range, counts as 0 instead of
  // wrapping to a negative number.
  if (count->is_number_integer() && !(count->is_number_unsigned() && count->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
    return count->get<std::int64_t>();
  return 0;
}

}  // namespace keldrin::community

// The app's credentials and the token record: the client id in `settings`, the app secret and the
// token record in the keyring, and what an older install kept in `settings` moved over on first use.

#include "core/text.h"
#include "library/settings.h"
#include "platform/keychain.h"
#include "platform/opener.h"
#include "soundcloud/soundcloud.h"

namespace keldrin::soundcloud {
namespace {

constexpr std::string_view kMissingCreds =
    "Add your SoundCloud app's Client ID and Client Secret in Settings first.";

std::string service(std::string_view base) {
  std::string s(base);
  if (setup::TEST_BUILD) s += " (test)";
  return s;
}

using text::trim;

// A keyring read that fails counts as an absent item.
std::optional<std::string> read_item(std::string_view base) {
  auto r = keychain::read(service(base), kAccount);
  if (!r) return std::nullopt;
  return *r;
}

std::string text_of(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Hosts hosts(db::Connection& c) {
  Hosts h;
  if (!setup::TEST_BUILD) return h;
  auto take = [&](std::string_view key, std::string& into) {
    auto v = setting(c, key);
    if (v && v->is_string() && !v->get<std::string>().empty()) {
      into = v->get<std::string>();
      while (into.ends_with('/')) into.pop_back();
    }
  };
  take("sc_api_base", h.api);
  take("sc_oauth_host", h.oauth);
  take("sc_web_host", h.web);
  return h;
}

std::optional<Json> setting(db::Connection& c, std::string_view key) { return setup::get(c, key); }

Status set_setting(db::Connection& c, std::string_view key, const Json& value) { return setup::put(c, key, value); }

std::optional<std::string> app_secret(db::Connection& c) {
  if (auto item = read_item(kSecretService)) return item;
  auto app = setting(c, "sc_app");
  std::string legacy = text_of(app ? *app : Json(), "client_secret");
  if (legacy.empty()) return std::nullopt;
  if (keychain::write(service(kSecretService), kAccount, legacy))
    (void)set_setting(c, "sc_app", Json{{"client_id", text_of(*app, "client_id")}});
  return legacy;
}

Result<std::pair<std::string, std::string>> app_creds(db::Connection& c) {
  auto app = setting(c, "sc_app");
  std::string id = trim(text_of(app ? *app : Json(), "client_id"));
  std::string secret = trim(app_secret(c).value_or(""));
  if (id.empty() || secret.empty()) return fail(std::string(kMissingCreds));
  return std::pair{std::move(id), std::move(secret)};
}

std::optional<Json> load_auth(db::Connection& c) {
  // An item that is not JSON is of no use; the older install's row, when there is one, replaces it.
  if (auto item = read_item(kTokenService))
    if (auto j = parse_json(*item)) return j;
  auto legacy = setting(c, "sc_auth");
  if (!legacy) return std::nullopt;
  if (keychain::write(service(kTokenService), kAccount, dump(*legacy)))
    (void)c.exec("DELETE FROM settings WHERE key='sc_auth'");
  return legacy;
}

Status store_auth(db::Connection&, const Json& record) {
  return keychain::write(service(kTokenService), kAccount, dump(record));
}

Status clear_auth(db::Connection& c) {
  if (auto st = keychain::remove(service(kTokenService), kAccount); !st) return st;
  return c.exec("DELETE FROM settings WHERE key='sc_auth'");
}

Status sc_set_app(Library& lib, const std::string& client_id, const std::optional<std::string>& client_secret) {
  auto conn = lib.conn.lock();
  // A legacy secret moves before the row that holds it is rewritten.
  (void)app_secret(*conn);
  std::string secret = client_secret ? trim(*client_secret) : std::string();
  if (!secret.empty())
    if (auto st = keychain::write(service(kSecretService), kAccount, secret); !st) return st;
  Json app = {{"client_id", trim(client_id)}};
  // A secret whose move to the keyring failed is still the only copy; it stays in the row.
  if (secret.empty() && !read_item(kSecretService)) {
    auto old = setting(*conn, "sc_app");
    if (auto legacy = text_of(old ? *old : Json(), "client_secret"); !legacy.empty())
      app["client_secret"] = legacy;
  }
  return set_setting(*conn, "sc_app", app);
}

Json sc_state(Library& lib) {
  auto conn = lib.conn.lock();
  auto app = setting(*conn, "sc_app");
  auto secret = app_secret(*conn);
  auto record = load_auth(*conn);
  Json user = nullptr;
  if (record && record->is_object())
    if (auto it = record->find("user"); it != record->end()) user = *it;
  Json out = Json::object();
  out["clientId"] = text_of(app ? *app : Json(), "client_id");
  out["connected"] = record.has_value();
  out["hasSecret"] = secret && !secret->empty();
  out["redirectUri"] = std::string(kRedirectUri);
  out["user"] = std::move(user);
  return out;
}

Status sc_disconnect(Library& lib) {
  auto conn = lib.conn.lock();
  return clear_auth(*conn);
}

Status sc_set_auto(Library& lib, std::int64_t song_id, bool on) {
  auto conn = lib.conn.lock();
  return conn->execute("UPDATE songs SET sc_auto=?2 WHERE id=?1", song_id, std::int64_t{on ? 1 : 0});
}

Status sc_open_apps(Library& lib) {
  std::string web;
  {
    auto conn = lib.conn.lock();
    web = hosts(*conn).web;
  }
  return opener::open_url(web + "/you/apps");
}

}  // namespace keldrin::soundcloud

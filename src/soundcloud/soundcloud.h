#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "library/library.h"

// The SoundCloud client: the user's own registered app, its sign-in with OAuth 2 and PKCE through
// a loopback listener, the tokens in the keyring, the API requests and the exchange log.
//
// The functions that take a connection leave locking to their callers, who hold the `Library`
// lock for them, keyring calls included, so a read and the write that follows it never
// interleave with another caller's. The functions that take the application handle lock it
// themselves and never hold it across a network call or a wait.
namespace keldrin::soundcloud {

// Adds the SoundCloud columns of songs when missing and cuts the query off stored track links.
Status migrate(db::Connection& c);

// Keychain service names of the app secret and of the sign-in record (the record's compact JSON
// text); account "api-token" like every item, " (test)" appended in a test build.
inline constexpr std::string_view kSecretService = "Varnel OS - SoundCloud app secret";
inline constexpr std::string_view kTokenService = "Varnel OS - SoundCloud token";
inline constexpr std::string_view kAccount = "api-token";

// Where the browser comes back after the sign-in; the user registers it for their app.
inline constexpr std::string_view kRedirectUri = "http://localhost:47815/soundcloud";
inline constexpr int kListenPort = 47815;

// The service's addresses, without a trailing "/". A test build takes them from the settings rows
// "sc_api_base", "sc_oauth_host" and "sc_web_host" when those hold texts, so that a loopback
// stand-in can answer; every other build uses the service's own hosts.
struct Hosts {
  std::string api = "https://api.soundcloud.com";
  std::string oauth = "https://secure.soundcloud.com";
  std::string web = "https://soundcloud.com";
};
Hosts hosts(db::Connection& c);

// Stored values.
std::optional<Json> setting(db::Connection& c, std::string_view key);
Status set_setting(db::Connection& c, std::string_view key, const Json& value);
// (client id, app secret), both trimmed; fails when either is empty.
Result<std::pair<std::string, std::string>> app_creds(db::Connection& c);
// The app secret, moving an older install's secret from `settings` into the keyring first.
std::optional<std::string> app_secret(db::Connection& c);
// The token record, moving an older install's record from `settings` into the keyring first.
std::optional<Json> load_auth(db::Connection& c);
Status store_auth(db::Connection& c, const Json& record);
Status clear_auth(db::Connection& c);

// Commands of the settings screen (synchronous, each under the `Library` lock).
Status sc_set_app(Library& lib, const std::string& client_id, const std::optional<std::string>& client_secret);
Json sc_state(Library& lib);
Status sc_disconnect(Library& lib);
Status sc_set_auto(Library& lib, std::int64_t song_id, bool on);
Status sc_open_apps(Library& lib);

// The sign-in (blocking pool): opens the authorization page, waits up to 300 s for the browser
// on 127.0.0.1:47815, trades the code and stores the tokens. Answers the signed-in user.
Result<Json> connect(host::App& app);
Result<Json> sc_connect(host::App& app);

// URL-safe unpadded Base64 of that many bytes of the system's secure random source.
Result<std::string> random_token(std::size_t bytes);
// The PKCE S256 challenge of a verifier.
std::string challenge(std::string_view verifier);
// One form POST to the token endpoint of the OAuth host.
Result<Json> token_request(const std::string& oauth_host, const std::vector<std::pair<std::string, std::string>>& fields);
// Builds and stores the token record from a token answer; the caller holds the lock.
Status save_tokens(db::Connection& c, const Json& answer, const std::optional<Json>& user);
// A valid access token, refreshed when it expires within two minutes.
Result<std::string> access_token(host::App& app);

// One JSON call of the REST API with a valid token; the answer's JSON (null when empty or not
// JSON), or the error text.
Result<Json> api_json(host::App& app, std::string_view method, std::string_view path,
                      const std::optional<Json>& body = std::nullopt);
// Appends one line {at, data, what} to soundcloud.log in the data folder; never fails.
void log(host::App& app, std::string_view what, const Json& data);
// The compact summary of a track that the log lines carry.
Json brief(const Json& track);
// The first n characters (not bytes) of a UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t n);

}  // namespace keldrin::soundcloud

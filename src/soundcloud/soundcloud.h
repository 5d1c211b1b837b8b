#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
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
Status sc_set_app(Library& lib, const std::string& client_id,
                  const std::optional<std::string>& client_secret);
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
Result<Json> token_request(const std::string& oauth_host,
                           const std::vector<std::pair<std::string, std::string>>& fields);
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

// Uploading a bounce. `LOCK` guards no data: an upload holds it from its first step to its last,
// processing wait included, so uploads run one at a time. Nothing else takes it.
inline std::mutex LOCK;

// How the upload waits for a file to settle and between processing polls. The default sleeps;
// tests replace it so that the waits cost no time. Set it before any upload runs.
using Sleep = std::function<void(std::chrono::milliseconds)>;
void set_sleep(Sleep sleep);

struct SongSc {
  std::string name;
};
// Checks that the path is one of the song's bounces and reads the song's name; the caller holds
// the lock.
Result<SongSc> song_sc(db::Connection& c, std::int64_t song_id, const std::string& path);
// Uploads the bounce as a private track, waits for processing and records the track on the song
// (blocking pool; takes `LOCK`, and the `Library` lock only around its reads and writes).
// Answers {link, title}.
Result<Json> push(host::App& app, std::int64_t song_id, const std::string& path, const std::string& artist);
Result<Json> sc_push(host::App& app, std::int64_t song_id, const std::string& path,
                     const std::string& artist);
// Polls the track until the service has processed it (at most 60 requests); the latest answer,
// null when none arrived, or the error that ended the wait.
Result<Json> wait_processed(host::App& app, const std::string& urn);
// The link under which a track can be shared: for a private track with its secret token.
std::optional<std::string> share_link(const Json& track);
// "{artist} - {song} (v{n})" with the version read from the file name.
std::string track_title(std::string_view artist, std::string_view song_name, std::string_view file_name);
// The version number after the last "(v" of a text, else the last number of its words.
std::optional<std::uint32_t> version_of(std::string_view text);

// Gives the song's track the title an upload of that bounce would get (blocking pool).
Result<Json> sc_rename(host::App& app, std::int64_t song_id, const std::string& path,
                       const std::string& artist);
// Looks up the song's track and fills in a missing or playlist link (blocking pool).
Result<Json> sc_check(host::App& app, std::int64_t song_id);

// The account's tracks. `my_tracks` reads up to 50 pages (blocking pool; no lock during the
// requests) and matches each track to a song under the `Library` lock.
Result<std::vector<Json>> my_tracks(host::App& app);
Result<std::vector<Json>> sc_my_tracks(host::App& app);
// The song a track of the service belongs to: by a stored link or URN, else by its title.
std::optional<std::int64_t> match_track(db::Connection& c, const Json& track);
// Stores the chosen links (main thread, under the `Library` lock); the number of rows changed.
Result<std::int64_t> sc_link_tracks(host::App& app, Library& lib, const std::vector<Json>& items);
// Marks the song's newest bounce as online when the track is at least as new as it or carries
// the same version number; whether it marked. The caller holds the lock.
Result<bool> mark_if_current(db::Connection& c, std::int64_t song_id, const Json& track);
// Links songs without a track link to their newest matching track (blocking pool).
Result<Json> sc_autolink(host::App& app);
// A track's `created_at` ("2024/03/05 12:34:56 +0000", else RFC 3339) in ms since the epoch.
std::optional<std::int64_t> parse_created_at(std::string_view text);

}  // namespace keldrin::soundcloud

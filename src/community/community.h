#pragma once
// The community client's access to its backend: table and procedure requests, the member's session
// kept in the keyring with a cache in front, and the access token refreshed before it expires.
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/args.h"
#include "core/db.h"
#include "core/http.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/result.h"
#include "host/app.h"
#include "library/library.h"

namespace keldrin::community {

// What every command that needs a member answers without one.
inline constexpr std::string_view kSignInFirst = "Sign in to the community first";
// The standing copied from the game's summary into the member's profile.
inline constexpr std::array<const char*, 10> kStatKeys = {"level",          "title",          "total_xp",
                                                          "streak",         "best_streak",    "studio_minutes",
                                                          "songs_finished", "songs_released", "posts",
                                                          "last_active"};

// Answers larger than this are refused rather than held.
inline constexpr std::size_t kMaxBody = 32u << 20;

// Where requests go: the build's backend, or a test's stand-in.
struct Backend {
  std::string base;  // origin, no trailing "/"
  std::string key;   // the publishable key
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};
// The backend in force: the one a test set, else the build's; a test build takes the settings rows
// "community_base_url" and "community_key" when they hold texts (from the library handed to
// `use_library`). Takes the `Library` lock briefly in a test build, so never call it holding that
// lock or `SESSION`.
Backend backend();
// Unit tests point every request elsewhere; none goes back to the build's backend.
void set_backend(std::optional<Backend> b);
// Start-up hands in the library whose rows a test build reads.
void use_library(std::weak_ptr<Library> lib);

// The session record as last read from or written to the keyring; empty means "look again".
// Taken after the `Library` lock when both are held; nothing else is taken while it is held, and it
// is never held during a request or a keyring write.
inline Mutex<std::optional<Json>> SESSION;

struct SignedIn {
  std::string access;
  std::string user_id;
};
struct SignedOut {};
using Token = std::variant<SignedIn, SignedOut>;

// A valid access token and the member's id, refreshing the session when 60 s or less remain.
// Refreshes run one at a time; a caller that waited finds the new record and sends nothing. A
// refresh refused with 400 or 401 signs the member out; any other failure keeps the session and
// answers its text. Blocks on the network and the keyring.
Result<Token> token();
// The stored record (any JSON value), or none when signed out. Reads the keyring while the cache
// is empty, holding `SESSION`.
std::optional<Json> session();
bool signed_in();
// A record from a sign-in or refresh answer; "Sign-in failed (no token)" without an access token.
Result<Json> session_from(const Json& answer);
// Keyring first, then the cache; a failed write leaves both as they were.
Status save_session(const Json& record);
// Keyring item removed, then the cache emptied; never fails.
void clear_session();

// The text of a refused answer: the backend's own message, else "Community server error (...)".
std::string err_text(long status, std::string_view body);
// A client with the backend's time-out; requests set no-redirect and the body cap themselves.
Result<http::Client> http();
// The display text of a client or decoder failure.
inline std::string es(std::string_view error) { return std::string(error); }

// One request to "/rest/v1/{path}" (the query already formed) with the member's token, or the key
// when signed out. Null for an empty or non-JSON success body.
Result<Json> rest(std::string_view method, std::string_view path, const std::optional<Json>& body = std::nullopt,
                  std::string_view prefer = {});
// A request path with bytes >= 0x80, spaces and controls percent-encoded; PostgREST's own
// punctuation stays as written.
std::string encode_path(std::string_view path);
// Filters for ids taken from answers: "eq.{id}" percent-encoded, and `in.("a","b")` (an id holding
// `"` or `\` is left out, as it cannot be quoted).
std::string eq_id(std::string_view id);
std::string in_ids(const std::vector<std::string>& ids);

// This module's settings rows; the caller holds the `Library` lock.
std::optional<Json> get(db::Connection& c, std::string_view key);
Status put(db::Connection& c, std::string_view key, const Json& value);

// --- The stats sync ---

// One whole run: the standing and the social counts to the member's profile, the active days of
// the last 371 to `daily_stats`, the due milestones to `events`, then `community_posted` and
// `community_synced_at`. Answers {"synced":false} signed out, {"reason":"no profile",...} for a
// member without a profile row, {"synced":true} after a complete run. Runs one at a time in the
// process (a run that waited computes from what the one before it stored); takes the `Library`
// lock twice, never during a request. Also the command `community_sync`.
Result<Json> sync(host::App& app);
// Blanks the hidden stat groups ("hours", "songs", "posts", "socials", each only when JSON true)
// where the record has their keys; never adds a key.
void apply_hide(Json& record, const Json& hide);
// The follower counts of the snapshots dated from a week before today on, the newest number of
// each key, rounded. The caller holds the `Library` lock.
Json live_socials(db::Connection& c);
// What a run announces, and the record it stores, from the stored record and the summary.
struct Announcements {
  Json events;  // array of {data, kind, user_id}
  Json posted;  // the next `community_posted`
};
Announcements announce(const Json& posted, const Json& summary, const std::string& user_id);
// The background thread: after `first`, a run whenever a session exists, then every `every`.
// Started once by the setup hook, last of the background services; it never ends in the program.
void start(host::App& app, std::chrono::milliseconds first = std::chrono::seconds(20),
           std::chrono::milliseconds every = std::chrono::seconds(900));
// Ends the thread and waits for it; only tests call it.
void stop();

// --- The member's profile, other members ---

// What a user typed as a handle: trimmed, leading "@"s dropped, lower-cased, only ASCII letters,
// digits and "_", at most 20 (an empty or short result is the caller's to refuse).
std::string clean_handle(std::string_view typed);
// The nine link keys in their stored form: texts only, an "https://" address of at most 288 bytes
// whose host is plain ASCII with a dot; everything else dropped.
Json clean_links(const Json& links);
// A member's id by handle; "No member with that handle" when nobody has it. One request.
Result<std::string> profile_id(std::string_view handle);

// Commands (blocking pool, but `community_open_link` on the main thread). The profile save reads the
// summary under the `Library` lock before any request, and after a successful save runs the sync.
Result<Json> community_save_profile(host::App& app, Library& lib, JsonObject fields);
Result<Json> community_set_image(std::string kind, std::string data_url);
Result<Json> community_open_link(std::string url);
Result<Json> community_profile(std::string handle);
Result<Json> community_search(std::string q, std::optional<bool> collab);

// --- Relations and messages: every command needs a signed-in member ---

Result<Json> community_send_message(std::string handle, std::string body);
Result<Json> community_thread(std::string handle);
Result<Json> community_conversations();
// 0 when signed out, without a request.
Result<std::int64_t> community_unread();
Result<Json> community_follow(std::string handle, bool on);
Result<Json> community_new_followers();
Result<Json> community_block(std::string handle, bool on);
Result<Json> community_blocked();
Result<Json> community_kudos(std::int64_t event_id, bool on);
Result<Json> community_report(std::string handle, std::optional<std::int64_t> message_id, std::string reason);

// Commands. The blocking ones run on the pool and take no lock during a request.
Result<Json> community_send_code(std::string email);
Result<Json> community_verify(host::App& app, std::string email, std::string code);
Json community_sign_out(host::App& app);
Result<Json> community_state(Library& lib);
Result<Json> community_feed();
Result<Json> community_leaderboard();
Result<std::int64_t> community_ping();

}  // namespace keldrin::community

#pragma once
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "library/library.h"

// What the program knows about its own installation (first-run setup, installs that predate it)
// and the app-wide switches, all kept as rows of `settings`.
namespace keldrin::setup {

// Whether this is a test build (its bundle identifier ends in ".test"); set once at start-up,
// before anything reads it. Test builds keep keychain items of their own.
inline std::atomic<bool> TEST_BUILD{false};

// The functions that take a connection leave locking to their callers.

// A settings row parsed as JSON; none when absent, unreadable, not text or not JSON.
std::optional<Json> get(db::Connection& c, std::string_view key);
// Stores the value's compact JSON text under the key.
Status put(db::Connection& c, std::string_view key, const Json& value);
// True only for a stored JSON true.
bool flag(db::Connection& c, std::string_view key);

// Run at every start before any service: tells a new install from one that predates first-run
// setup, marks which it is, and keeps the older kind's content defaults filled in.
Status migrate(db::Connection& c);

// The artist's name from the interface's data file, or "the artist".
std::string artist_name(const host::App& app);

// The IANA name of the machine's zone, taken from where the link `localtime` points.
std::optional<std::string> system_tz(const std::filesystem::path& localtime = "/etc/localtime");

// Commands.
Result<Json> setup_state(Library& lib);
Status setup_finish(Library& lib, const std::optional<std::string>& genres);
Json setup_flags(Library& lib);
Status setup_set_flag(Library& lib, const std::string& key, bool on);
// Which outside services are connected. The SoundCloud record is read under the database lock (its
// first read may move it into the keyring); the other keyring items after the lock is let go.
Json connections_state(Library& lib);

}  // namespace keldrin::setup

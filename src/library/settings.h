#pragma once
// The app-wide switches and the rows of `settings` that every subsystem reads and writes. They keep
// the `setup` namespace of the first-run setup that introduced them.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"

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

// The artist's name from the interface's data file "keldrin.json", trimmed, or "the artist".
std::string artist_name(const host::App& app);

// The IANA name of the machine's zone, taken from where the link `localtime` points.
std::optional<std::string> system_tz(const std::filesystem::path& localtime = "/etc/localtime");

}  // namespace keldrin::setup

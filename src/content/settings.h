#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "library/library.h"

// The content settings: one JSON object in the settings row "content", read as the built-in
// defaults overlaid key by key with what is stored. Defaults are never written.
namespace keldrin::content {

// The defaults, built afresh at each call (the home folder, the videos folder and the system
// zone can change between calls).
Json default_settings();

// The settings in force. Never fails: a missing or unreadable row reads as the defaults.
// Callers hold the `Library` lock.
Json settings(db::Connection& c);

// One settings row parsed as JSON; none when absent, unreadable or not JSON.
std::optional<Json> raw_setting(db::Connection& c, std::string_view key);
// Stores one settings row as compact JSON text.
Status put_setting(db::Connection& c, std::string_view key, const Json& value);

// One setting as text: a text trimmed, a number as its JSON text (120, 120.0, 0.012); anything
// else, or a missing key, the empty text.
std::string s_str(const Json& settings, std::string_view key);

// A switch: on only when its stored value is the JSON boolean true.
bool s_on(const Json& settings, std::string_view key);

// The content time zone's name: the `tz` setting when it names a zone of the system's tz
// database exactly, else "America/New_York".
std::string tz_of(const Json& settings);

// Command: merges `patch` into the stored object. Runs on the main thread; takes the `Library`
// lock for the read and the write, then (without it) restarts the inbox watcher when the patch
// names `watch_dir`.
Status content_set_settings(host::App& app, Library& lib, const Json& patch);

}  // namespace keldrin::content

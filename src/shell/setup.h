#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "library/library.h"
#include "library/settings.h"

// What the program knows about its own installation (first-run setup, installs that predate it)
// and the app-wide switches, all kept as rows of `settings`.
namespace keldrin::setup {

// Run at every start before any service: tells a new install from one that predates first-run
// setup, marks which it is, and keeps the older kind's content defaults filled in.
Status migrate(db::Connection& c);

// Commands.
Result<Json> setup_state(Library& lib);
Status setup_finish(Library& lib, const std::optional<std::string>& genres);
Json setup_flags(Library& lib);
Status setup_set_flag(Library& lib, const std::string& key, bool on);
// Which outside services are connected. The SoundCloud record is read under the database lock (its
// first read may move it into the keyring); the other keyring items after the lock is let go.
Json connections_state(Library& lib);

}  // namespace keldrin::setup

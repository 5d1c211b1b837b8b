#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "library/library.h"

// The export folders ("bounce folders") and the module's settings rows. The callers of the
// functions that take a connection hold the `Library` lock.
namespace keldrin::bounces {

// A settings row of this module parsed as JSON; none when absent, unreadable or not JSON.
std::optional<Json> setting(db::Connection& c, std::string_view key);
// Stores the value's compact JSON text under the key, replacing what was there.
Status set_setting(db::Connection& c, std::string_view key, const Json& value);

// "Documents/Ableton/Exported Songs" in the home folder, when that is an existing folder.
std::optional<std::string> default_dir();

// The export folders: the stored list as it stands (an empty list included), else the default
// folder when there is one. Never fails; the folders are not checked.
std::vector<std::string> bounce_dirs(db::Connection& c);

// Stores the list exactly as given (a path with a NUL byte is refused first), then rebuilds the folder
// watcher and asks for a scan.
Status bounce_set_dirs(host::App& app, Library& lib, const std::vector<std::string>& dirs);

// The native folder chooser; the chosen folder, or none when cancelled. Stores nothing.
Result<std::optional<std::string>> bounce_pick_dir(host::App& app);

}  // namespace keldrin::bounces

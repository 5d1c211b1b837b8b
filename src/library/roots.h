#pragma once
#include <string>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "library/library.h"

namespace keldrin::library {

// Roots (oldest first), excludes (by path), the scan flag and every setting. Settings that hold
// sign-in secrets never leave the back end in the clear.
Result<Json> lib_state(Library& lib);

// Add or remove a library root, or switch a folder's exclusion; the library follows at once (the
// watcher is rebuilt for a root change, a scan is requested). A failed write changes nothing else;
// a path holding a NUL byte is refused before anything is stored.
Status lib_add_root(host::App& app, Library& lib, const std::string& path);
Status lib_remove_root(host::App& app, Library& lib, const std::string& path);
Status lib_set_exclude(host::App& app, Library& lib, const std::string& path, bool on);

// The native folder chooser, several folders at once; none when cancelled. Stores nothing.
Result<std::vector<std::string>> lib_pick_folders(host::App& app);

// Stores a setting as compact JSON text, objects with their keys in order. Values nested too deep
// to read back safely, and export folders ("bounce_dirs") holding a NUL byte, are refused.
Status lib_set_setting(Library& lib, const std::string& key, const Json& value);

// Succeeds only for the exact path of a library set or exported audio file.
Status known_path(Library& lib, const std::string& path);

// Opens a known file with its default application, or shows it in the file manager.
Status lib_open(Library& lib, const std::string& path);
Status lib_reveal(Library& lib, const std::string& path);

}  // namespace keldrin::library

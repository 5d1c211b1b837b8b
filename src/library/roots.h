#pragma once
#include <string>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "library/library.h"

namespace keldrin::library {

// The first column of every row of a query without parameters. A row whose value is not text is
// left out; a failure while stepping is the answer, never a shortened list.
Result<std::vector<std::string>> query_strings(db::Connection& c, const char* sql);

// Roots (oldest first), excludes (by path), the scan flag and every setting. Settings that hold
// sign-in secrets never leave the back end in the clear.
Result<Json> lib_state(Library& lib);

// Stores a setting as compact JSON text, objects with their keys in order.
Status lib_set_setting(Library& lib, const std::string& key, const Json& value);

// Succeeds only for the exact path of a library set or exported audio file.
Status known_path(Library& lib, const std::string& path);

// Opens a known file with its default application, or shows it in the file manager.
Status lib_open(Library& lib, const std::string& path);
Status lib_reveal(Library& lib, const std::string& path);

}  // namespace keldrin::library

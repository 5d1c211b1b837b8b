#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/result.h"

namespace keldrin::library {

// The first column of every row of a query without parameters, as texts. Rows whose value is
// not text are skipped and a failure while stepping ends the list; only a query that cannot be
// prepared fails.
Result<std::vector<std::string>> query_strings(db::Connection& c, std::string_view sql);

// Whether `path` is `dir` or lies inside it, comparing whole path components
// ('/Music/Exports' is under '/Music', '/Music Exports' is not).
bool path_under(std::string_view path, std::string_view dir);

}  // namespace keldrin::library

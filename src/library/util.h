#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/result.h"

namespace keldrin::library {

// The first column of every row of a query without parameters, as texts. Rows whose value is
// not text are skipped; a failure, while preparing or part-way through the rows, is the answer:
// a shortened list of roots would pass for a library that lost folders.
Result<std::vector<std::string>> query_strings(db::Connection& c, std::string_view sql);

// Bytes as text: each invalid UTF-8 sequence becomes U+FFFD (one per maximal invalid subpart, the
// usual practice). Names are bytes on Linux; records carry text.
std::string lossy_utf8(std::string_view s);

// Whether `path` is `dir` or lies inside it, comparing whole path components
// ('/Music/Exports' is under '/Music', '/Music Exports' is not).
bool path_under(std::string_view path, std::string_view dir);

// Refuses a folder path the system cannot be handed: a NUL byte would cut it short, so the
// folder meant and the folder reached would differ. Other bytes are stored as sent.
Status check_folder_path(std::string_view path);

}  // namespace keldrin::library

#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"

// The pages' own data document and their debug log, both in the application data folder.
namespace keldrin::shell::datafile {

inline constexpr std::string_view data_file_name = "keldrin.json";
inline constexpr std::string_view data_tmp_name = "keldrin.json.tmp";
inline constexpr std::string_view log_file_name = "ui-debug.log";
inline constexpr std::string_view old_log_file_name = "ui-debug.old.log";
// The log is rotated once it is larger than this, not when it reaches it.
inline constexpr std::uintmax_t log_rotate_above = 200'000;

// The whole stored document, or "" when there is none. A document that exists but cannot be
// read or is not UTF-8 is renamed to "keldrin.json.bad-<ms>" first, so that the page's next
// save does not replace the only copy of the user's data.
std::string load_data(const std::filesystem::path& dir);
// Replaces the document whole (temporary file, then rename); creates the folder if needed.
Status save_data(const std::filesystem::path& dir, std::string_view json);
// Lines longer than this many bytes are cut (at a character boundary) and end with " …".
inline constexpr std::size_t log_line_max = 16 * 1024;
// Appends "HH:MM:SS.mmm <line>\n" (local time, `at_ms`) to the debug log, rotating it first
// when it has grown past the limit. The folder is not created; the log is readable by the user only.
Status ui_log(const std::filesystem::path& dir, std::string_view line, std::int64_t at_ms = now_ms());

}  // namespace keldrin::shell::datafile

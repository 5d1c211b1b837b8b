#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace keldrin {

// Writes the whole file or nothing: a temporary file in the same folder, fsync, rename, fsync
// of the folder. `tmp_name` overrides the temporary file's name (default "<name>.tmp"); the file
// gets `mode` whatever the file-creation mask.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         const std::string& tmp_name = {}, unsigned mode = 0644);
Result<std::string> read_file(const std::filesystem::path& path);

// Opens a regular file for reading without waiting: a FIFO or a device put where a file was
// expected would block the open, and every caller queued behind it. Anything else is refused
// with "not a regular file". The caller owns the descriptor.
Result<int> open_regular(const std::filesystem::path& path);
// The whole of a regular file, opened as above.
Result<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace keldrin

#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace keldrin {

// Writes the whole file or nothing: a temporary file in the same folder, fsync, rename, fsync
// of the folder. `tmp_name` overrides the temporary file's name (default "<name>.tmp").
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         const std::string& tmp_name = {});
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace keldrin

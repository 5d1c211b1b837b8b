#pragma once
#include <filesystem>

#include "core/result.h"

namespace keldrin::paths {

// The user's home folder ($HOME, else the password database).
Result<std::filesystem::path> home();
// $XDG_DATA_HOME/<bundle id>, else ~/.local/share/<bundle id>.
Result<std::filesystem::path> app_data_dir(std::string_view bundle_id);

}  // namespace keldrin::paths

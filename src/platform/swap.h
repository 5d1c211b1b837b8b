#pragma once
#include <filesystem>

#include "core/result.h"

namespace keldrin::platform {

// Exchanges two existing paths in one atomic step (renameat2 with RENAME_EXCHANGE): each name
// then holds what the other held. Both must be on the same file system.
Status swap(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace keldrin::platform

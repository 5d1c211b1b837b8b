#pragma once
#include <filesystem>
#include <utility>

// Open descriptors and threads of this process, for leak checks.
inline std::pair<int, int> proc_counts() {
  auto count = [](const char* dir) {
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
  };
  return {count("/proc/self/fd"), count("/proc/self/task")};
}

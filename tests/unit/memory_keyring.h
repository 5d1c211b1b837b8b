#pragma once
// A keyring in memory, so that tests of features that only read or save a secret need no desktop
// keyring.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace keldrin::testing {

struct MemoryKeyring {
  static inline std::map<std::string, std::string> items;
  static Result<std::optional<std::string>> read(std::string_view s, std::string_view a) {
    auto it = items.find(std::string(s) + "|" + std::string(a));
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  static Status write(std::string_view s, std::string_view a, std::string_view v) {
    items[std::string(s) + "|" + std::string(a)] = v;
    return {};
  }
  static Status remove(std::string_view s, std::string_view a) {
    items.erase(std::string(s) + "|" + std::string(a));
    return {};
  }
};

}  // namespace keldrin::testing

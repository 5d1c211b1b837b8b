#pragma once
#include <string>
#include <string_view>
#include <utility>

namespace keldrin::library {

// Cuts a trailing version number ("2", "v3", "12 (vocal)") off a set name. Answers the grouping key
// (the normalized cut name) and the cut name itself.
std::pair<std::string, std::string> group_key(std::string_view name);

}  // namespace keldrin::library

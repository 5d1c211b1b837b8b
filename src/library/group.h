#pragma once
#include <string>
#include <string_view>
#include <utility>

namespace keldrin::library {

// The canonical form of a name for comparing: its runs of letters and numbers, lower-cased, joined
// by single spaces; everything else only separates words.
std::string normalize(std::string_view text);

// Cuts a trailing version number ("2", "v3", "12 (vocal)") off a set name. Answers the grouping key
// (the normalized cut name) and the cut name itself.
std::pair<std::string, std::string> group_key(std::string_view name);

}  // namespace keldrin::library

#pragma once
#include <string>
#include <string_view>

namespace keldrin::text {

// Cuts Unicode white space (not just ASCII) from both ends; bytes that are not UTF-8 stop the cut.
std::string trim(std::string_view s);

}  // namespace keldrin::text

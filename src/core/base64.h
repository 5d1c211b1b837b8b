#pragma once
#include <string>
#include <string_view>

#include "core/result.h"

namespace keldrin::base64 {

// Standard alphabet with "=" padding.
std::string encode(std::string_view bytes);
// Strict: standard alphabet, padding required, no white space.
Result<std::string> decode(std::string_view text);

}  // namespace keldrin::base64

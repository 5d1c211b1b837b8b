#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keldrin::text {

// Cuts Unicode white space (not just ASCII) from both ends; bytes that are not UTF-8 stop the cut.
std::string trim(std::string_view s);

// A signed 64-bit decimal written as an optional sign and digits only ("+5", "-5", "12"); none
// for anything else, blanks and out-of-range values included.
std::optional<std::int64_t> parse_i64(std::string_view s);

}  // namespace keldrin::text

#pragma once
#include <cstdint>
#include <optional>

#include "core/json.h"

namespace keldrin {

// The member `key` of an object when it is an integer that fits 64 signed bits; none otherwise.
std::optional<std::int64_t> int64_member(const Json& obj, const char* key);

}  // namespace keldrin

#pragma once
#include <expected>
#include <string>

namespace keldrin {

// Every fallible operation answers a value or the display text of its failure.
template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace keldrin

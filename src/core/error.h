#pragma once
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

namespace keldrin {

// The display text of a foreign failure, the one place such texts are made.
std::string error_text(const std::exception& e);
std::string error_text(const std::error_code& ec);
// Text of errno `err` for an operation on `path`, e.g. "No such file or directory (os error 2)".
std::string errno_text(int err);

}  // namespace keldrin

/*
 * Makes one form of display text out of exceptions, error codes and errno values.
 */
#include "core/error.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <fmt/format.h>

namespace keldrin {

// Exceptions that carry a code are reduced to it, which drops the extra context, such as paths,
// that what() would add.
std::string error_text(const std::exception& e) {
  if (auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return error_text(fe->code());
  if (auto* se = dynamic_cast<const std::system_error*>(&e)) return error_text(se->code());
  return e.what();
}

std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return errno_text(ec.value());
  return ec.message();
}

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace keldrin

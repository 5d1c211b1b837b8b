/*
 * Checks both paths, hands them to one system call and turns its errno into the failure text.
 */
#include "platform/swap.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>

#include <cerrno>

#include "core/error.h"

namespace keldrin::platform {

Status swap(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::string& x = a.native();
  const std::string& y = b.native();
  // c_str() ends at the first NUL for the kernel, so a longer name would exchange a different
  // path.
  if (x.find('\0') != std::string::npos || y.find('\0') != std::string::npos)
    return fail("file name contained an unexpected NUL byte");
  if (::renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, y.c_str(), RENAME_EXCHANGE) != 0)
    return fail(errno_text(errno));
  return {};
}

}  // namespace keldrin::platform

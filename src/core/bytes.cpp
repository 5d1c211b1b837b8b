/*
 * Reads an open regular file by position, in pieces or whole. The descriptor passes from
 * open_answer_file into a shared OpenFile, which closes it when the last holder lets go. The size
 * is taken once at opening, so bytes appended later are not part of read_all.
 */
#include "core/bytes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/error.h"
#include "core/fileio.h"

namespace keldrin {

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status OpenFile::read_at(std::uint64_t offset, std::size_t n, std::string& out) const {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    // A failure leaves no partial bytes in `out`.
    if (r < 0) return out.clear(), fail(errno_text(errno));
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return {};
}

Result<std::string> OpenFile::read_all() const {
  std::string all, part;
  all.reserve(static_cast<std::size_t>(size_));
  for (std::uint64_t at = 0; at < size_;) {
    // Reads at most 1 MiB per round.
    if (auto st = read_at(at, static_cast<std::size_t>(std::min<std::uint64_t>(size_ - at, 1u << 20)), part); !st)
      return fail(st.error());
    // Without this check a file cut short would keep the loop going forever, since `at` would no
    // longer advance.
    if (part.empty()) return fail("the file became shorter while it was read");
    all += part;
    at += part.size();
  }
  return all;
}

Result<std::shared_ptr<const OpenFile>> open_answer_file(const std::string& path) {
  auto fd = open_regular(path);
  if (!fd) return fail(fd.error());
  struct stat st {};
  if (::fstat(*fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(*fd);
    return fail(errno_text(e));
  }
  return std::make_shared<const OpenFile>(*fd, static_cast<std::uint64_t>(st.st_size));
}

}  // namespace keldrin

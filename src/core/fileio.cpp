/*
 * Writes files by replacing them in one step and reads them whole, with errno texts for failures.
 * A write goes to a temporary file beside the target, is flushed, and only then renamed over it,
 * so until the rename the target keeps its old content. Reading comes in a plain form and one that
 * accepts regular files only, and both share the same read loop.
 */
#include "core/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/error.h"

namespace keldrin {
namespace fs = std::filesystem;

namespace {
// Closes its descriptor at the end of the scope; -1 means there is nothing to close.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view bytes, const std::string& tmp_name,
                         unsigned mode) {
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // The temporary file shares the target's directory because rename cannot cross file systems.
  // Without a given name, "a.json" is written as "a.json.tmp".
  fs::path tmp = dir / (tmp_name.empty() ? path.filename().string() + ".tmp" : tmp_name);
  {
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode))};
    if (f.fd < 0) return fail(errno_text(errno));
    // The umask may narrow the mode given to open, and a leftover temporary file keeps its old
    // one, so any mode other than 0644 is set explicitly.
    if (mode != 0644) (void)::fchmod(f.fd, static_cast<mode_t>(mode));
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(f.fd, bytes.data() + off, bytes.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(errno_text(e));
      }
      // A write may take only part of the bytes; the next round goes on from there.
      off += static_cast<size_t>(n);
    }
    // Flushed before the rename, or a crash could leave the new name on incomplete content.
    if (::fsync(f.fd) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return fail(errno_text(e));
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(e));
  }
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // Makes the rename itself durable. A failure here is ignored, as the new file is already in
  // place.
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

namespace {

// Reads to the end of `fd`, retrying interrupted reads.
Status append_all(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) return {};
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(errno_text(errno));
  std::string out;
  if (auto st = append_all(f.fd, out); !st) return fail(st.error());
  return out;
}

Result<int> open_regular(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) return fail(errno_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // Hands the descriptor to the caller, who must close it; the -1 left behind stops the destructor
  // from doing so.
  return std::exchange(f.fd, -1);
}

Result<std::string> read_regular_file(const fs::path& path) {
  auto fd = open_regular(path);
  if (!fd) return fail(fd.error());
  Fd f{*fd};
  struct stat st {};
  std::string out;
  // The size only saves reallocations; reading still runs to the end of the file.
  if (::fstat(f.fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  if (auto st = append_all(f.fd, out); !st) return fail(st.error());
  return out;
}

}  // namespace keldrin

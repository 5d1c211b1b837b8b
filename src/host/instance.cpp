/*
 * Keeps one process per data folder and lets a later launch wake the first. A file lock decides
 * who owns the folder; a socket named after the same folder carries the wake-up. A launch that
 * finds the lock busy can call notify_running, whose connection the owner's listener thread
 * accepts and turns into a callback. Both sides derive the socket name with the same function, so
 * they must be given the same folder.
 */
#include "host/instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/error.h"

namespace keldrin::host {

namespace fs = std::filesystem;

namespace {

// An abstract socket name from the data folder's path, so that no file is left behind and long
// folder paths fit.
sockaddr_un address(const fs::path& data_dir, socklen_t& len) {
  std::error_code ec;
  // Links and dot segments are resolved so that two spellings of one folder give one socket name.
  auto canonical = fs::weakly_canonical(data_dir, ec);
  std::string key = (ec ? data_dir : canonical).string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(key.data(), key.size(), digest, &n, EVP_sha256(), nullptr);
  std::string name = "keldrin-";
  for (unsigned i = 0; i < 16 && i < n; ++i) name += fmt::format("{:02x}", digest[i]);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  // The byte before the name stays zero, which marks it as abstract, and the length must end with
  // the name: 8 characters plus 32 hex digits is 40, so 41 bytes of sun_path count.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

}  // namespace

std::expected<InstanceLock, InstanceLock::Error> InstanceLock::acquire(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(Error{false, error_text(ec)});
  auto path = data_dir / "keldrin.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error{false, errno_text(errno)});
  // The lock belongs to the open descriptor, so the kernel drops it when the process ends, even by
  // a crash. A lock file left on disk therefore blocks nobody.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return std::unexpected(Error{true, fmt::format("{} is in use by another instance", data_dir.string())});
    return std::unexpected(Error{false, errno_text(err)});
  }
  return InstanceLock(fd);
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<LaunchListener>> LaunchListener::start(const fs::path& data_dir,
                                                              std::function<void()> on_launch) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text(errno));
  socklen_t len = 0;
  auto a = address(data_dir, len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0) {
    int err = errno;
    ::close(fd);
    return fail(errno_text(err));
  }
  return std::unique_ptr<LaunchListener>(new LaunchListener(fd, std::move(on_launch)));
}

LaunchListener::LaunchListener(int fd, std::function<void()> on_launch)
    : fd_(fd), on_launch_(std::move(on_launch)) {
  thread_ = std::thread([this] {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (stop_) {
        if (c >= 0) ::close(c);
        return;
      }
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ucred cred{};
      socklen_t n = sizeof cred;
      // An abstract name has no file permissions, so the user is checked here. The connection is
      // the whole message: nothing is read from it.
      bool same_user = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &n) == 0 && cred.uid == ::getuid();
      ::close(c);
      if (same_user) on_launch_();
    }
  });
}

LaunchListener::~LaunchListener() {
  // The order matters: the flag is set before shutdown wakes accept4, and the descriptor is closed
  // only after the join, when the thread can no longer use it.
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

Status notify_running(const fs::path& data_dir, std::chrono::milliseconds wait) {
  socklen_t len = 0;
  auto a = address(data_dir, len);
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno_text(errno));
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), len);
    int err = errno;
    ::close(fd);
    if (rc == 0) return {};
    // Tested after the attempt, so even a wait of zero tries once.
    if (std::chrono::steady_clock::now() >= until) return fail(errno_text(err));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace keldrin::host

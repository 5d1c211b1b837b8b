#include "content/mp4.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/fileio.h"

namespace keldrin::content {
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Exactly `n` bytes at `offset`, or false.
bool read_at(int fd, std::uint64_t offset, unsigned char* out, std::size_t n) {
  while (n > 0) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
    ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    offset += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Real files hold a handful of boxes on each level; a file of millions of tiny boxes must not keep
// a caller (and the lock it holds) walking for seconds.
constexpr std::size_t kMaxBoxes = 1024;

std::uint64_t be(const unsigned char* p, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

namespace mp4 {

std::optional<Box> find(int fd, std::uint64_t start, std::uint64_t end, std::string_view type) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t visited = 0; start <= kMax - 8 && start + 8 <= end; ++visited) {
    if (visited == kMaxBoxes) return std::nullopt;
    unsigned char head[16];
    if (!read_at(fd, start, head, 8)) return std::nullopt;
    std::uint64_t size = be(head, 4);
    std::uint64_t header = 8;
    if (size == 1) {
      if (!read_at(fd, start + 8, head + 8, 8)) return std::nullopt;
      size = be(head + 8, 8);
      if (size < 16) return std::nullopt;
      header = 16;
    } else {
      if (size == 0) size = end - start;
      if (size < 8) return std::nullopt;
    }
    if (size > kMax - start) return std::nullopt;
    if (type.size() == 4 && std::memcmp(head + 4, type.data(), 4) == 0)
      return Box{start + header, start + size};
    start += size;
  }
  return std::nullopt;
}

}  // namespace mp4

namespace {

// The open file and where its movie header's payload starts, or none.
std::optional<std::uint64_t> movie_header(const std::string& path, Fd& f) {
  // Opened without waiting: a FIFO in a watched folder must not hold the caller (and its lock).
  auto opened = open_regular(path);
  if (!opened) return std::nullopt;
  f.fd = *opened;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || st.st_size < 0) return std::nullopt;
  auto moov = mp4::find(f.fd, 0, static_cast<std::uint64_t>(st.st_size), "moov");
  if (!moov) return std::nullopt;
  auto mvhd = mp4::find(f.fd, moov->payload, moov->end, "mvhd");
  if (!mvhd) return std::nullopt;
  return mvhd->payload;
}

}  // namespace

std::optional<std::int64_t> mp4_created(const std::string& path) {
  Fd f{-1};
  auto at = movie_header(path, f);
  if (!at) return std::nullopt;
  unsigned char h[12];
  if (!read_at(f.fd, *at, h, 4)) return std::nullopt;
  std::uint64_t created = 0;
  if (h[0] == 1) {
    if (!read_at(f.fd, *at + 4, h + 4, 8)) return std::nullopt;
    created = be(h + 4, 8);
  } else {
    if (!read_at(f.fd, *at + 4, h + 4, 4)) return std::nullopt;
    created = be(h + 4, 4);
  }
  // Seconds from 1904 to 1970; anything up to 2010 is a camera that never set its clock.
  constexpr std::uint64_t kEpochGap = 2'082'844'800, kFirst = 1'262'304'001;
  if (created < kEpochGap + kFirst) return std::nullopt;
  const std::uint64_t unix_s = created - kEpochGap;
  if (unix_s > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000)) return std::nullopt;
  return static_cast<std::int64_t>(unix_s) * 1000;
}

std::optional<double> mp4_duration(const std::string& path) {
  Fd f{-1};
  auto at = movie_header(path, f);
  if (!at) return std::nullopt;

  unsigned char h[32];
  if (!read_at(f.fd, *at, h, 1)) return std::nullopt;
  std::uint64_t timescale = 0, duration = 0;
  if (h[0] == 1) {
    // flags 3, creation 8, modification 8, timescale 4, duration 8
    if (!read_at(f.fd, *at + 1, h + 1, 31)) return std::nullopt;
    timescale = be(h + 20, 4);
    duration = be(h + 24, 8);
  } else {
    // flags 3, creation 4, modification 4, timescale 4, duration 4
    if (!read_at(f.fd, *at + 1, h + 1, 19)) return std::nullopt;
    timescale = be(h + 12, 4);
    duration = be(h + 16, 4);
  }
  if (timescale == 0) return std::nullopt;
  // std::round takes halves away from zero.
  return std::round(static_cast<double>(duration) / static_cast<double>(timescale) * 10.0) / 10.0;
}

}  // namespace keldrin::content

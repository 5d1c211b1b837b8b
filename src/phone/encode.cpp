// The snapshot file's form: Base64 of one gzip member, written over the file in place.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <limits>

#include "core/base64.h"
#include "core/error.h"
#include "phone/phone.h"

namespace keldrin::phone {
namespace {

// Written in place: the sync client and the phone may follow this one file.
Status write_whole(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_text(errno));
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(errno_text(errno));
  return {};
}

}  // namespace

Result<std::string> gzip(std::string_view bytes) {
  if (bytes.size() > std::numeric_limits<uInt>::max()) return fail("the snapshot is too large to compress");
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail("could not start compressing");
  // No name and no time, and "operating system not stated" where zlib would say Unix.
  gz_header header{};
  header.os = 255;
  std::string out;
  int rc = deflateSetHeader(&z, &header);
  if (rc == Z_OK) {
    out.resize(deflateBound(&z, static_cast<uLong>(bytes.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    rc = deflate(&z, Z_FINISH);
  }
  const uLong written = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return fail(std::string("compression failed: ") + zError(rc));
  out.resize(written);
  return out;
}

Status write_snapshot(const std::filesystem::path& path, std::string_view json) {
  auto packed = gzip(json);
  if (!packed) return fail(packed.error());
  const std::string text = base64::encode(*packed);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(es(ec));
  return write_whole(path, text);
}

}  // namespace keldrin::phone

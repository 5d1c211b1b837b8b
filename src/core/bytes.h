#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"

namespace keldrin {

// An open regular file handed over from where it lies: the hosts read it as it goes out, so a
// large export costs neither its size in memory nor a wait before its first byte.
class OpenFile {
 public:
  // Takes the descriptor; `size` is what goes out, fixed when the file was opened.
  OpenFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // Up to `n` bytes from `offset` into `out` (replacing it); fewer only at the file's end. The
  // descriptor's own position is left alone, so readers need not take turns.
  Status read_at(std::uint64_t offset, std::size_t n, std::string& out) const;
  // Every byte, for callers that want them in memory after all.
  Result<std::string> read_all() const;

 private:
  int fd_;
  std::uint64_t size_;
};

// Raw bytes that a command answers instead of JSON; the hosts hand them to the page as an
// ArrayBuffer, unchanged: `data`, or `file` when set.
struct Bytes {
  std::string data;
  std::shared_ptr<const OpenFile> file;
};

// Opens a regular file (see open_regular) to answer it as it lies.
Result<std::shared_ptr<const OpenFile>> open_answer_file(const std::string& path);

}  // namespace keldrin

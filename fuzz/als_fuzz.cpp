// Fuzz target for the set parser (libFuzzer). fuzz/run.sh builds it, and `make test` runs it a
// little on its seeds; for longer:
//
//   bash fuzz/run.sh 600 als
//
// (clang 19 or newer: older clang cannot use libstdc++'s std::expected.) It runs on the seeds in
// fuzz/seeds/als with the token dictionary fuzz/als.dict.
//
// An input that starts with the gzip magic bytes is handed to the parser as it is, so the decoder's
// failure paths are exercised; any other input is gzip-compressed first, so the mutations reach the
// XML reader. Whatever parses must survive the trip through its JSON form unchanged, and the JSON
// reader must take any bytes without failing hard.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "library/als.h"

namespace {

std::string gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

const std::string& scratch_path() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/als-fuzz-" + std::to_string(::getpid()) + ".als";
  }();
  return path;
}

void write_all(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool raw = input.size() >= 2 && static_cast<unsigned char>(input[0]) == 0x1f &&
                   static_cast<unsigned char>(input[1]) == 0x8b;
  write_all(scratch_path(), raw ? std::string(input) : gzip(input));

  auto info = keldrin::als::parse(scratch_path());
  if (info) {
    std::string json = keldrin::als::to_json(*info);
    auto back = keldrin::als::from_json(json);
    if (!back) {
      std::fprintf(stderr, "JSON of a parsed set does not read back: %s\n%s\n", back.error().c_str(),
                   json.c_str());
      std::abort();
    }
    if (keldrin::als::to_json(*back) != json) {
      std::fprintf(stderr, "JSON changed on the way back:\n%s\n%s\n", json.c_str(),
                   keldrin::als::to_json(*back).c_str());
      std::abort();
    }
  } else if (info.error().empty()) {
    std::fprintf(stderr, "failure without a text\n");
    std::abort();
  }
  (void)keldrin::als::from_json(input);
  return 0;
}

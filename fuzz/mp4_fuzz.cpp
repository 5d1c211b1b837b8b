// Fuzz target for the movie-header reader (libFuzzer): the bytes are the file. Whatever they are,
// the box walk ends, a length it answers is a finite, non-negative count of tenths, and a
// recording time lies after 2010 in whole seconds.
// Built and run by fuzz/run.sh.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "content/mp4.h"

using namespace keldrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("mp4", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }

  if (auto len = content::mp4_duration(path)) {
    double tenths = *len * 10.0;
    if (!std::isfinite(*len) || *len < 0 ||
        std::fabs(tenths - std::round(tenths)) > 1e-6 * std::max(1.0, tenths)) {
      std::fprintf(stderr, "mp4_duration answered %.17g\n", *len);
      std::abort();
    }
  }
  // A recording time is whole seconds after 2010, in milliseconds.
  if (auto at = content::mp4_created(path); at && (*at < 1'262'304'001'000 || *at % 1000 != 0)) {
    std::fprintf(stderr, "mp4_created answered %lld\n", static_cast<long long>(*at));
    std::abort();
  }
  // A range that reaches the largest offset: box sizes near it must end the walk, not wrap it.
  for (std::uint64_t end : {static_cast<std::uint64_t>(size), std::numeric_limits<std::uint64_t>::max()}) {
    if (auto box = content::mp4::find(fd, 0, end, "moov")) {
      if (box->payload < 8 || box->end < box->payload) std::abort();
      (void)content::mp4::find(fd, box->payload, box->end, "mvhd");
    }
  }
  return 0;
}

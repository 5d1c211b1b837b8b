/*
 * Passes one 256 MiB limit to glibc's malloc as both its mmap and trim thresholds.
 */
#include "core/memory.h"

#include <malloc.h>

namespace keldrin::memory {

namespace {
constexpr int kKept = 256 << 20;
}  // namespace

void keep_freed_memory() {
  ::mallopt(M_MMAP_THRESHOLD, kKept);
  ::mallopt(M_TRIM_THRESHOLD, kKept);
}

}  // namespace keldrin::memory

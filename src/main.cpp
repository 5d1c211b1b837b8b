#include <cstdio>

#include "library/library.h"
#include "core/paths.h"
#include "shell/config.h"

int main() {
  auto dir = keldrin::paths::app_data_dir(keldrin::config::bundle_id);
  if (!dir) return std::fprintf(stderr, "%s\n", dir.error().c_str()), 1;
  auto lib = keldrin::Library::open(*dir);
  if (!lib) return std::fprintf(stderr, "Failed to setup app: %s\n", lib.error().c_str()), 1;
  return 0;
}

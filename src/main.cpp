#include <cstdio>

#include "core/paths.h"
#include "host/gtk/gtk_host.h"
#include "shell/config.h"
#include "shell/run.h"

int main() {
  auto dir = keldrin::paths::app_data_dir(keldrin::config::bundle_id);
  if (!dir) return std::fprintf(stderr, "error while building Keldrin: %s\n", dir.error().c_str()), 1;
  auto host = keldrin::host::make_gtk_host(*dir);
  return keldrin::run(*host);
}

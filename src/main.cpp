#include <cstdio>
#include <cstdlib>

#include "core/config.h"
#include "core/paths.h"
#include "host/gtk/gtk_host.h"
#include "shell/run.h"

int main() {
  auto dir = keldrin::paths::app_data_dir(keldrin::config::bundle_id);
  if (!dir) return std::fprintf(stderr, "error while building Keldrin: %s\n", dir.error().c_str()), 1;
  auto host = keldrin::host::make_gtk_host(*dir);
  int code = keldrin::run(*host);
  // Detached workers (scans, loudness analysis, the Live watch) hold the host until the process
  // ends; running its destructor under them would free what they still use. Every write is a
  // committed transaction by now, so nothing is lost by skipping the unwinding.
  std::fflush(nullptr);
  std::_Exit(code);
}

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/config.h"
#include "core/memory.h"
#include "core/paths.h"
#include "host/gtk/gtk_host.h"
#include "shell/run.h"

namespace {
constexpr const char* usage =
    "usage: keldrin [--help] [--version]\n"
    "Opens the Varnel OS window. Ctrl+Q quits it from any of its windows.\n";
}

int main(int argc, char** argv) {
  keldrin::memory::keep_freed_memory();
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") return std::fputs(usage, stdout), 0;
    if (a == "--version")
      return std::printf("keldrin (%s) %s\n", keldrin::config::product_name.data(),
                         keldrin::config::version.data()),
             0;
    return std::fprintf(stderr, "unknown option: %s\n%s", argv[i], usage), 2;
  }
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

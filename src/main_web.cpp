#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/memory.h"
#include "core/paths.h"
#include "host/web/web_host.h"
#include "shell/run.h"

namespace {
constexpr const char* usage =
    "usage: keldrin-web [--port N] [--help] [--version]\n"
    "Serves Varnel OS to a browser on this machine only and prints the address to open.\n"
    "N is the port to listen on; 0 or none picks a free one.\n";
}

int main(int argc, char** argv) {
  keldrin::memory::keep_freed_memory();
  // Browsers keep many connections open; the usual soft limit of 1,024 open files is far below
  // what the system allows this process, and the server keeps its connections well under it.
  if (rlimit nofile{}; ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  keldrin::host::WebOptions opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    char* end = nullptr;
    if (a == "--help" || a == "-h") return std::fputs(usage, stdout), 0;
    if (a == "--version")
      return std::printf("keldrin-web (%s) %s\n", keldrin::config::product_name.data(),
                         keldrin::config::version.data()),
             0;
    if (a == "--port" && i + 1 < argc) {
      long p = std::strtol(argv[++i], &end, 10);
      if (*end || p < 0 || p > 65535) return std::fprintf(stderr, "invalid port: %s\n", argv[i]), 2;
      opt.port = static_cast<int>(p);
    } else {
      return std::fprintf(stderr, "unknown option: %s\n%s", argv[i], usage), 2;
    }
  }
  const char* dialogs = std::getenv("KELDRIN_TEST_DIALOGS");
  opt.test_dialogs = dialogs && std::strcmp(dialogs, "1") == 0;
  auto dir = keldrin::paths::app_data_dir(keldrin::config::bundle_id);
  if (!dir) return std::fprintf(stderr, "error while building Keldrin: %s\n", dir.error().c_str()), 1;
  opt.data_dir = *dir;
  auto host = keldrin::host::make_web_host(std::move(opt));
  int code = keldrin::run(*host);
  // Detached workers (scans, loudness analysis, the Live watch) hold the host until the process
  // ends; running its destructor under them would free what they still use. Every write is a
  // committed transaction by now, so nothing is lost by skipping the unwinding.
  std::fflush(nullptr);
  std::_Exit(code);
}

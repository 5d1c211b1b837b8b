#pragma once
// What the benchmarks share for the libraries they build: a fresh temporary folder, and a library
// opened in it the way the program opens its own, with the steps the wiring hands in at start-up
// (the open sequence, the scan's work after its commit).
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"
#include "library/library.h"
#include "shell/wiring.h"

namespace bench {

// A new, empty folder under the temporary directory; the caller removes it. Ends the program when
// none can be made.
inline std::filesystem::path temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "keldrin-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

// Library::open after the program's start-up wiring.
inline keldrin::Result<std::shared_ptr<keldrin::Library>> open_library(const std::filesystem::path& data_dir) {
  keldrin::shell::wire_library();
  return keldrin::Library::open(data_dir);
}

}  // namespace bench

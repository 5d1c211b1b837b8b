#pragma once
// The large content store the content benchmarks share (10,000 videos, 30,000 versions, 90,000
// posts, 450,000 analytics rows, 2,000 hooks, 300 songs), built once per program in a home folder
// laid out as keldrin-web expects, so the same file can be asked over HTTP too.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "../tests/unit/content_store.h"
#include "core/config.h"
#include "fixture.h"
#include "library/library.h"

namespace bench {

struct ContentStore {
  std::filesystem::path dir = temp_dir();  // the home folder
  std::filesystem::path data_dir = dir / "data" / std::string(keldrin::config::bundle_id);
  std::shared_ptr<keldrin::Library> lib;

  explicit ContentStore(keldrin::content_store::Sizes z = {}) {
    lib = *open_library(data_dir);
    auto c = lib->conn.lock();
    if (!keldrin::content_store::fill_large(*c, dir / "files", z)) std::abort();
    (void)c->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  ~ContentStore() {
    lib.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path db() const { return data_dir / "library.db"; }
};

inline ContentStore& content_store() {
  static ContentStore s;
  return s;
}

}  // namespace bench

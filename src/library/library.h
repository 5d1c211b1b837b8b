#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/clock.h"
#include "core/db.h"
#include "core/mutex.h"
#include "core/result.h"

namespace keldrin {

namespace library {
struct ListCache;
}

// The one database connection of the program and the scanner's flags.
struct Library {
  Mutex<db::Connection> conn;
  std::filesystem::path events_path;
  std::atomic<bool> scanning{false};
  std::atomic<bool> rescan{false};
  // The song list's last answer and what it was built from; reached only with `conn` locked.
  std::shared_ptr<library::ListCache> list_cache;

  explicit Library(db::Connection c, std::filesystem::path events)
      : conn(std::move(c)), events_path(std::move(events)) {}

  // Creates the data folder, opens library.db in it and brings its schema up to date.
  static Result<std::shared_ptr<Library>> open(const std::filesystem::path& data_dir);
};

namespace library {

inline std::int64_t now_ms() { return keldrin::now_ms(); }

// The open sequence on an open connection: the steps handed in by `extend` (library/extensions.h)
// in their order, else the library's own.
Status migrate(db::Connection& c);

// The current schema version that `migrate` leaves behind.
inline constexpr int schema_version = 3;

}  // namespace library
}  // namespace keldrin

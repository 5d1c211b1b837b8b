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

// Rows the library's connection changed, counted by an update hook, so that what is kept loaded
// between calls (the song list, the game's activity log) is built again only when its own tables
// changed. Touched only with the connection locked.
struct RowChanges {
  std::uint64_t list = 0;            // songs, sets, sessions, tasks, notes, bounces
  std::uint64_t events_added = 0;    // activity log rows inserted
  std::uint64_t events_changed = 0;  // activity log rows updated or removed
  std::uint64_t seen = 0;            // all the rows the hook saw
};

// The one database connection of the program and the scanner's flags.
struct Library {
  Mutex<db::Connection> conn;
  std::filesystem::path events_path;
  std::atomic<bool> scanning{false};
  std::atomic<bool> rescan{false};
  // The song list's last answer and what it was built from; reached only with `conn` locked.
  std::shared_ptr<library::ListCache> list_cache;

  RowChanges changes;

  Library(db::Connection c, std::filesystem::path events);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Changes of this connection the hook did not see (a table emptied whole): whoever keeps rows
  // loaded takes a change of this figure for a change of anything. The connection is locked.
  std::int64_t unseen_changes(const db::Connection& c) const {
    return sqlite3_total_changes64(c.raw()) - static_cast<std::int64_t>(changes.seen);
  }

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

#pragma once
// What the subsystems above the library add to it: the steps of the open sequence, the work of a
// scan beyond the sets, and the folders the watcher adds to the roots. The library knows none of
// them by name; the shell's wiring hands them in once at start-up, before the first open, and
// nothing changes them afterwards, so they are read without a lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"

namespace keldrin {
struct Library;
namespace host {
class App;
}
}  // namespace keldrin

namespace keldrin::library {

// One step of the open sequence, run on the open connection. A step that fails fails the open,
// except a repair, whose failure is one line on standard error and the opening goes on.
struct SchemaStep {
  std::string_view name;
  Status (*run)(db::Connection&);
  bool repair = false;
};

// One set save found by the library scan.
struct Save {
  std::int64_t song_id = 0;
  std::string path;
  std::string file_name;
  std::int64_t mtime = 0;
  bool new_version = false;  // the file is new to the library
  // The modification time stored before the scan; none for a new set. Not sent to the pages.
  std::optional<std::int64_t> prev_mtime;
};

inline OJson to_json(const Save& s) {
  return OJson{{"song_id", s.song_id},
               {"path", s.path},
               {"file_name", s.file_name},
               {"mtime", s.mtime},
               {"new_version", s.new_version}};
}

// Work inside the scan's write transaction, once every set row stands, with the saves the scan
// found (possibly none). A failure rolls the whole scan back.
using SavesStep = std::function<Status(db::Connection& conn, const std::filesystem::path& events_jsonl,
                                       const std::vector<Save>& saves)>;

// Work after the scan's commit, in the scan thread, with the connection still locked. It reports
// its own failures; the scan goes on.
using AfterScan = std::function<void(host::App& app, Library& lib, db::Connection& conn)>;

// Folders the watcher adds to the roots (read with the connection locked; those under a root or
// missing are left out), and the changed paths in any watched folder that call for a scan.
struct WatchedFolders {
  std::function<std::vector<std::string>(db::Connection& conn)> folders;
  std::function<bool(std::string_view path)> triggers;
};

struct Extensions {
  // The whole open sequence in its order, the library's own steps included; empty: only the
  // library's own steps.
  std::vector<SchemaStep> schema;
  std::vector<SavesStep> in_scan;
  std::vector<AfterScan> after_scan;
  std::vector<WatchedFolders> watched;
};

// Replaces what was handed in before. Called at start-up, before the first open and the first
// scan, while no other thread uses the library.
void extend(Extensions extensions);
const Extensions& extensions();

// The library's own steps of the open sequence: the numbered schema with the tables every room
// shares, and, after the other rooms' steps, the later columns of songs.
Status migrate_base(db::Connection& c);
Status migrate_song_columns(db::Connection& c);

}  // namespace keldrin::library

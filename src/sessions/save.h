#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace keldrin::sessions {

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

}  // namespace keldrin::sessions

#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace keldrin::library {

// One Live set file found below a library root.
struct Found {
  std::string path;        // the folder joined with the file name
  std::string folder;      // the folder as it was walked
  std::string file_name;   // as listed, extension included
  std::string stem;        // file_name without its last four bytes
  std::int64_t mtime = 0;  // ms since the epoch, 0 when unknown
  std::int64_t ctime = 0;  // birth time in ms; 0 where unknown or later than mtime (a copy)
  std::int64_t size = 0;
  std::int64_t backups = 0;  // copies in the sibling "Backup" folder
};

// Appends a record for every set below `folder` (nesting level `depth` below its root, 0 for the
// root itself). Folders inside `excludes` (by whole path components), project support folders,
// hidden entries, bundles and symbolic links are passed over silently. A set whose path is not
// valid UTF-8 is left out with a line in `left_out`: records carry text, and a path made readable
// would name a file that does not exist. A folder path holding a NUL byte is not walked at all.
// A folder or set that could not be read for any reason but being gone (out of file handles,
// no permission, an I/O error) is named in `unread`: what it held is unknown, not absent.
void walk(const std::filesystem::path& folder, const std::vector<std::string>& excludes,
          std::vector<Found>& out, int depth, std::vector<std::string>* left_out = nullptr,
          std::vector<std::string>* unread = nullptr);

}  // namespace keldrin::library

#pragma once
#include <string>

#include "core/result.h"

namespace keldrin::opener {

// Opens a file or folder with the desktop's default application (xdg-open) and returns once the
// program has started. Fails only when it cannot be started. A relative path is handed over made
// absolute, so it can never read as an option.
Status open(const std::string& path);

// Opens a Live set with the program registered for Live sets (on Linux, Live runs under Wine or a
// similar layer, which registers its own type for them). The desktop itself sees a set as a gzip
// archive, so the generic opener is never used: without a registered program this fails with a
// sentence for the user and starts nothing. Waits until the launcher has started the program.
Status open_set(const std::string& path);

// Opens a web address in the default browser. Only http and https addresses are handed over, so
// the argument can never read as an option or name a local program.
Status open_url(const std::string& url);

// Shows a file selected in the file manager (the FileManager1 D-Bus service); where no file
// manager answers that call, the containing folder is opened instead.
Status reveal(const std::string& path);

// The file:// URI of a path, every byte but unreserved ones and '/' percent-encoded.
std::string file_uri(const std::string& path);

}  // namespace keldrin::opener

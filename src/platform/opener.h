#pragma once
#include <string>

#include "core/result.h"

namespace keldrin::opener {

// Opens a file or folder with the desktop's default application (xdg-open) and returns once the
// program has started. Fails only when it cannot be started. A relative path is handed over made
// absolute, so it can never read as an option.
Status open(const std::string& path);

// Opens a web address (http or https only) in the default browser, handed over as it stands.
Status open_url(const std::string& url);

// Shows a file selected in the file manager (the FileManager1 D-Bus service); where no file
// manager answers that call, the containing folder is opened instead.
Status reveal(const std::string& path);

// The file:// URI of a path, every byte but unreserved ones and '/' percent-encoded.
std::string file_uri(const std::string& path);

}  // namespace keldrin::opener

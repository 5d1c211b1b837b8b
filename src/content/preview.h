#pragma once
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace keldrin {
struct Library;
}

// Frame previews for the version builder, the hook font handed to the page, and the renders folder.
namespace keldrin::content {

// One frame of the video at `at` seconds (1 when absent), 540 wide, as a JPEG data URL. Nothing is
// written to disk: the image comes through ffmpeg's standard output.
Result<std::string> content_frame(const std::string& path, std::optional<double> at);

// {"data", "path"}: the `hook_font` setting and the file's bytes in Base64, or null. Only font
// files (.ttf, .otf) of a sane size are read, so the setting can't hand other files to the page.
OJson content_font(Library& lib);

// Creates the renders folder when missing and opens it on the desktop.
Status content_open_renders(Library& lib);

}  // namespace keldrin::content

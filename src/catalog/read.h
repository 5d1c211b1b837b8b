#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "library/library.h"

// Contact lists read by the AI model out of a picture, a PDF, a spreadsheet or pasted text, for the
// page to review. Nothing here is stored.
namespace keldrin::catalog {

// A picked file longer than this is refused, and no more than one byte past it is ever read.
inline constexpr std::size_t kMaxContactFile = 25'000'000;
// Pictures longer than this are shrunk to a JPEG before they are sent.
inline constexpr std::size_t kMaxPlainPicture = 4'500'000;
// Text blocks keep this many characters.
inline constexpr std::size_t kMaxContactText = 60'000;

// Command (async; waits for the native dialog): one file's path, or null when cancelled.
Result<Json> catalog_pick_file(host::App& app);

// Command `catalog_read_contacts` (blocking pool): {contacts: rows} read from the file at `path`,
// else the picture of `data_url`, else `text`. Takes the `Library` lock only to find the model's
// address, never across the file read or the request.
Result<Json> read_contacts(std::shared_ptr<Library> lib, std::optional<std::string> path,
                           std::optional<std::string> data_url, std::optional<std::string> text);

// The image block of a picture; `ext` is the lower-case extension it came with ("" for none).
Result<Json> image_block(std::string bytes, std::string_view ext);
// The whole request document around the input block.
Json contacts_request(Json block);
// The cleaned contact rows of the model's answer, in its order.
Result<Json> contacts_parse(const Json& answer);

}  // namespace keldrin::catalog

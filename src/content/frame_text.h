#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "platform/ocr.h"

// The hook text burned onto a posted video, read off two of its frames, with a cache per file
// that the caller loads before a run and writes back after it. Runs on the caller's thread; the
// cache and the reader belong to that caller alone, so nothing is locked here.
namespace keldrin::content {

// "{path}|{size}|{mtime in whole seconds}", the mtime 0 when it can't be read or lies before the
// epoch; none when the file's metadata can't be read.
std::optional<std::string> frame_key(const std::string& video);

// The text read off the frames at 1.0 s and 2.5 s: per frame that ffmpeg wrote, its lines and one
// "\n". A string cached under the file's key is answered as it is and nothing runs; anything else
// there is replaced by the new reading. None, with the cache untouched, when the metadata can't be
// read, the path is no absolute file path, the reader's language data can't be loaded, no
// private frame folder can be made or a reading was cut short. `ffmpeg` is the program's full path.
std::optional<std::string> frame_text(Json& cache, ocr::Reader& reader, const std::string& ffmpeg,
                                      const std::string& video);

// The cache file "ocr-cache.json" of the data folder: an empty object when it can't be read or
// holds no object.
Json load_frame_cache(const std::filesystem::path& data_dir);
// Writes it back whole, compact, with its keys sorted; a failure is dropped (the texts are read
// again next time).
void save_frame_cache(const std::filesystem::path& data_dir, const Json& cache);

}  // namespace keldrin::content

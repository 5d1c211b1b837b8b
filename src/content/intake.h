#pragma once
// Video files entering the content library: one file as an inbox video with its first version,
// the song its name suggests, and the command that adds files the user picks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"

namespace keldrin::content {

// The song the file name `stem` promotes among `candidates`: a candidate whose normalised words,
// with their edge blanks, stand whole in the stem's (and hold at least 3 bytes); the longest
// stored text wins, a tie going to the later candidate. Pure; any thread.
std::optional<std::string> guess_song(std::string_view stem, const std::vector<std::string>& candidates);

// Adds the file at `path` as an inbox video with its first version, under the caller's `Library`
// lock: its length from the movie header, its song guessed from its name, its date from the
// file's modification time (else now). None when the path is already known (a video's file or a
// version's file); the new video's id otherwise. Both rows are written together or not at all.
Result<std::optional<std::int64_t>> add_video(db::Connection& c, const std::string& path, const Json& settings);

// The cloud-drive folder of the desktop sync client under the home folder, when one is there
// ("Library/CloudStorage/GoogleDrive-…", its "My Drive" when it has one).
std::optional<std::string> drive_dir();

// Command: the multi-file dialog, then each picked file added under one hold of the lock. Answers
// {"added", "existing"}; emits "content-changed" unless a file failed.
Result<Json> content_add_files(host::App& app);

}  // namespace keldrin::content

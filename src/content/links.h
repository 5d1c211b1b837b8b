#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "library/library.h"

// A version's own video file and a video's clean original, linked by hand or from the proposals of
// a match run, and the choice of the folder a match run reads. Every write that sets or removes a
// version's file also forgets the address of its uploaded copy.
namespace keldrin::content {

// Makes `path` the version's file, under the caller's `Library` lock: the path must be absolute
// and name an existing regular file with a video extension, else "Not a video file: {path}". A
// video without a length takes the one in the file's movie header. An unknown version changes
// nothing and is no error. Emits nothing.
Status set_variant_file(db::Connection& c, std::int64_t variant_id, const std::string& path);

// Command: applies link records in order ({"original": true, "video_id", "path"} for an original,
// {"variant_id", "path"} for a version's file); a record without an integer id or a text path is
// skipped and not counted. Runs on the main thread and holds `Library` for the whole batch, file
// checks and header reads included. The first failure ends the batch with its text, keeping what
// came before it and sending no event; otherwise "content-changed" and the number applied.
Result<std::uint64_t> content_link_files(host::App& app, Library& lib, const std::vector<Json>& links);

// Command: drops the file of a version of an imported video (the length stays); a video from the
// Inbox keeps its file. Main thread, `Library` held for the whole body.
Status content_unlink_file(host::App& app, Library& lib, std::int64_t variant_id);

// Command: the file dialog for a version's file, then `set_variant_file`. The chosen path, or
// none when the dialog was cancelled or gave no local path. Waits for the dialog without a lock.
Result<std::optional<std::string>> content_attach_file(host::App& app, Library& lib, std::int64_t variant_id);

// Command: with `clear` true forgets the video's original; otherwise the file dialog for it, whose
// filter stands for the extension test, and the chosen path stored (its header's length only
// where none was known). The chosen path, or none. Waits for the dialog without a lock.
Result<std::optional<std::string>> content_set_original(host::App& app, Library& lib, std::int64_t video_id,
                                                        std::optional<bool> clear);

// The folder dialog for the folder a match run reads; the chosen folder is stored as `match_dir`
// in the stored settings object, every other stored key left as it was. None when cancelled.
// Waits for the dialog (never on the main thread), then takes `Library` for the rewrite only.
Result<std::optional<std::string>> pick_match_dir(host::App& app);

// Command: `pick_match_dir` on the blocking pool.
Result<std::optional<std::string>> content_pick_match_dir(host::App& app);

}  // namespace keldrin::content

#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.h"
#include "platform/fswatch.h"

// The inbox folder: its watcher and the video-file test.
namespace keldrin::content {

// The inbox watcher of the process, registered empty at start-up as `Mutex<ContentWatch>`; only
// restart_watch fills or empties it. Lock order: this before `Library`.
struct ContentWatch {
  std::unique_ptr<fswatch::DebouncedWatcher> held;
};

// Whether the path names an MP4, QuickTime or M4V file by its extension (any letter case).
bool is_video(std::string_view path);

// The inbox folder of the settings (trimmed), or none when it is empty. Takes the `Library` lock
// for the read; whether the folder exists is not checked.
std::optional<std::string> watch_dir(host::App& app);

// Drops the inbox watcher and, when the inbox folder exists, watches it again (direct entries only,
// 2 s quiet period); a batch naming a video file starts one thread that scans the inbox. Takes
// `ContentWatch`, then `Library` inside it: callers must not hold `Library`. Failures are silent.
void restart_watch(host::App& app);

// One scan of the inbox folder; answers the number of videos added. Intake of the files is not
// built yet, so it adds nothing.
std::uint64_t scan_inbox(host::App& app);

// How many inbox scans have started in this process, for tests that wait on the watcher.
std::uint64_t scan_inbox_runs();

}  // namespace keldrin::content

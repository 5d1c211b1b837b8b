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

// One scan of the inbox folder: each video file of its direct entries modified at or after
// `watch_since` and left alone for 5 s is added (a younger one schedules one rescan 6 s later, at
// most one waiting at a time). Answers the number added; "content-changed" {"added"} when above 0.
// Takes `Library` for the settings and for each file; never `ContentWatch`.
std::uint64_t scan_inbox(host::App& app);
// The same on a thread of its own, counted in scan_inbox_busy() from this call on: whoever waits
// for the scans to end also waits for one whose thread has not started yet.
void scan_inbox_soon(host::App& app);

// Command: restarts the watcher, then scans once.
std::uint64_t content_scan(host::App& app);

// Command: the folder dialog for the inbox folder; the chosen folder as text, or none. Stores
// nothing.
Result<std::optional<std::string>> content_pick_dir(host::App& app);

// How many inbox scans have started in this process, for tests that wait on the watcher.
std::uint64_t scan_inbox_runs();

// How many inbox scans are running or waiting to rescan, for tests that must outlive them.
std::uint64_t scan_inbox_busy();

}  // namespace keldrin::content

#pragma once
#include <memory>
#include <string_view>

#include "core/mutex.h"
#include "host/app.h"
#include "library/library.h"
#include "platform/fswatch.h"

namespace keldrin::watcher {

// The library folder watcher of the process: nothing until the first restart, and nothing while
// there is no folder to watch.
struct Watcher {
  Mutex<std::unique_ptr<fswatch::DebouncedWatcher>> held;
};

// Rebuilds the watcher from the current roots and export folders: the old one is stopped and
// joined before the new one is built. Never fails to its caller; a folder that cannot be
// watched is reported on standard error.
void restart(const std::shared_ptr<host::App>& app, const std::shared_ptr<Library>& lib, Watcher& state);

// Whether a changed path calls for a library scan: a set, anything in a Backup folder, or an
// exported audio file.
bool triggers_scan(std::string_view path);

}  // namespace keldrin::watcher

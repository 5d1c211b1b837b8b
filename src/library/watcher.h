#pragma once
#include <memory>
#include <string_view>

#include "core/mutex.h"
#include "host/app.h"
#include "platform/fswatch.h"

namespace keldrin::watcher {

// The library folder watcher of the process, registered as `Mutex<Watcher>`: nothing until the
// first restart, and nothing while there is no folder to watch.
struct Watcher {
  std::unique_ptr<fswatch::DebouncedWatcher> held;
};

// Rebuilds the watcher from the current roots and the folders handed in at start-up (see
// library/extensions.h): the old one is stopped and joined before the new one is built. Never
// fails to its caller; a folder that cannot be watched is reported on standard error. The application must hold `Library` and the watcher.
void restart(host::App& app);

// Whether a changed path calls for a library scan: a set, anything in a Backup folder, or a path
// one of the folders handed in at start-up asks a scan for (an exported audio file).
bool triggers_scan(std::string_view path);

}  // namespace keldrin::watcher

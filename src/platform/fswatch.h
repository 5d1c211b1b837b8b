#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"

namespace keldrin::fswatch {

// One change seen by the watcher.
struct Event {
  // The path that changed (watched folder joined with the entry's name). For an overflow, a
  // watched path whose changes may have been lost.
  std::string path;
  // The kernel dropped events: anything below `path` may have changed.
  bool overflow = false;
};

// Called on the watcher's own thread with one batch of distinct paths, or with an error.
using Handler = std::function<void(const Result<std::vector<Event>>&)>;

// A debounced inotify watcher. A batch is delivered once no change has come for `debounce`, or
// at the latest `max_delay` after its first change, so a folder that never goes quiet still
// fires. Recursive watches follow the tree: folders created or moved in get watches of their
// own, and what they already hold when the watch lands is reported as changed.
//
// Use: create, watch every path, start; stop (or destroy) ends the thread and closes every
// descriptor. stop() must not be called from the handler.
class DebouncedWatcher {
 public:
  // `max_delay` zero means four times the debounce.
  static Result<std::unique_ptr<DebouncedWatcher>> create(std::chrono::milliseconds debounce, Handler handler,
                                                          std::chrono::milliseconds max_delay = {});
  ~DebouncedWatcher();
  DebouncedWatcher(const DebouncedWatcher&) = delete;
  DebouncedWatcher& operator=(const DebouncedWatcher&) = delete;

  // Watches a folder (or a file, when not recursive). Only before start(). A sub-folder that
  // cannot be watched is reported on standard error and passed over; the error answered is the
  // one of `path` itself.
  Status watch(const std::filesystem::path& path, bool recursive);
  // Starts the event thread.
  void start();
  // Ends the event thread, drops any pending batch and closes the descriptors. Idempotent.
  void stop();

  struct State;

 private:
  DebouncedWatcher(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace keldrin::fswatch

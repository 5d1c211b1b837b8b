#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/result.h"

// One process per data folder: the folder is held by a lock for the life of the process, and a
// second launch asks the running one to come forward instead of opening the same data.
namespace keldrin::host {

class InstanceLock {
 public:
  struct Error {
    bool busy = false;  // another process holds the folder
    std::string text;
  };
  // Creates the folder when missing and takes its lock without waiting.
  static std::expected<InstanceLock, Error> acquire(const std::filesystem::path& data_dir);

  InstanceLock(InstanceLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// Listens for later launches on the data folder's local socket and calls `on_launch` (on its own
// thread) for each. Only processes of the same user are heard.
class LaunchListener {
 public:
  static Result<std::unique_ptr<LaunchListener>> start(const std::filesystem::path& data_dir,
                                                       std::function<void()> on_launch);
  ~LaunchListener();

 private:
  LaunchListener(int fd, std::function<void()> on_launch);
  int fd_;
  std::atomic<bool> stop_{false};
  std::function<void()> on_launch_;
  std::thread thread_;
};

// Tells the process that holds the data folder that the program was launched again; waits up to
// `wait` for it to be listening.
Status notify_running(const std::filesystem::path& data_dir,
                      std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace keldrin::host

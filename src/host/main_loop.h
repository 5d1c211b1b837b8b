#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace keldrin::host {

// The main thread of a host without a toolkit: jobs run one at a time, in the order posted, on
// the thread that called `run`.
class MainLoop {
 public:
  void post(std::function<void()> job);
  // Runs jobs until `quit`; answers the code given to it.
  int run();
  void quit(int code);
  bool on_loop_thread() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool quit_ = false;
  int code_ = 0;
  std::thread::id thread_;
};

}  // namespace keldrin::host

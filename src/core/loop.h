#pragma once
// The pause between two ticks of a background loop. The program never stops its loops; a test
// that started one through start-up ends it with `stop` before its application handle goes.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace keldrin {

class Loop {
 public:
  // Called by the loop thread when it starts and when it leaves.
  void enter() {
    std::lock_guard l(mu_);
    ++running_;
  }
  void leave() {
    std::lock_guard l(mu_);
    --running_;
    cv_.notify_all();
  }
  // Sleeps for `period`; false when the loop is to end.
  bool pause(std::chrono::milliseconds period) {
    std::unique_lock l(mu_);
    return !cv_.wait_for(l, period, [&] { return stopping_; });
  }
  bool stopping() {
    std::lock_guard l(mu_);
    return stopping_;
  }
  // Ends every loop thread on this object and waits for them; later starts run again.
  void stop() {
    std::unique_lock l(mu_);
    stopping_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return running_ == 0; });
    stopping_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool stopping_ = false;
};

}  // namespace keldrin

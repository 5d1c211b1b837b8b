/*
 * Runs posted jobs on one thread: post and quit only change state under the mutex and wake run,
 * which does the work.
 */
#include "host/main_loop.h"

namespace keldrin::host {

void MainLoop::post(std::function<void()> job) {
  {
    std::lock_guard l(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

int MainLoop::run() {
  std::unique_lock l(mu_);
  thread_ = std::this_thread::get_id();
  for (;;) {
    cv_.wait(l, [&] { return quit_ || !jobs_.empty(); });
    // Tested before the queue, so jobs still waiting at quit are not run.
    if (quit_) break;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // Unlocked so that a job can itself call post or quit.
    l.unlock();
    job();
    l.lock();
  }
  thread_ = {};
  return code_;
}

void MainLoop::quit(int code) {
  {
    std::lock_guard l(mu_);
    if (quit_) return;
    quit_ = true;
    code_ = code;
  }
  cv_.notify_all();
}

bool MainLoop::on_loop_thread() const {
  std::lock_guard l(mu_);
  return thread_ == std::this_thread::get_id();
}

}  // namespace keldrin::host

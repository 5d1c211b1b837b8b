/*
 * Workers share one queue under a mutex. `submit` appends a job and wakes one worker, which takes
 * the job out under the lock and runs it with the lock released, so jobs start in order but may
 * finish in another.
 */
#include "core/pool.h"

#include <cstdio>
#include <exception>

namespace keldrin {

ThreadPool::ThreadPool(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::submit(std::function<void()> job) {
  {
    std::lock_guard l(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void ThreadPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return stop_ || !jobs_.empty(); });
      // An empty queue here means stop_ is set; testing the queue instead of stop_ lets jobs
      // already queued run before the worker leaves.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // A job's fault must not take the worker (and the program) down with it.
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "pool job failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "pool job failed\n");
    }
  }
}

}  // namespace keldrin

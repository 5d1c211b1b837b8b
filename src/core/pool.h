#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace keldrin {

// A fixed set of worker threads taking jobs in order; the destructor finishes queued jobs.
class ThreadPool {
 public:
  explicit ThreadPool(unsigned threads = std::max(2u, std::thread::hardware_concurrency()));
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  void submit(std::function<void()> job);

 private:
  void work();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace keldrin

#pragma once
// The /events stream of a running keldrin-web, read on a thread of its own from before the first
// command, with marks sent through `test_emit` (the program runs with KELDRIN_TEST_COMMANDS=1) to
// tell which events a step caused.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web_process.h"

namespace keldrin::testing {

class EventLog {
 public:
  explicit EventLog(const WebProcess& web) : web_(web) {
    reader_ = std::thread([this] {
      auto c = web_.client();
      c.Get("/events", [this](const char* d, std::size_t n) {
        std::lock_guard l(m_);
        text_.append(d, n);
        cv_.notify_all();
        return text_.find("event: log-end\n") == std::string::npos;
      });
      std::lock_guard l(m_);
      ended_ = true;
      cv_.notify_all();
    });
    wait_for(": connected");
  }
  ~EventLog() {
    (void)web_.ipc("test_emit", {{"event", "log-end"}, {"payload", nullptr}});
    wait_for("event: log-end\n");
    reader_.join();
  }

  // The names of the events that arrived since the previous call, in order.
  std::vector<std::string> since_mark() {
    const std::string mark = "log-mark-" + std::to_string(++marks_);
    (void)web_.ipc("test_emit", {{"event", mark}, {"payload", nullptr}});
    const std::string frame = "event: " + mark + "\n";
    wait_for(frame);
    std::lock_guard l(m_);
    const auto end = text_.find(frame, from_);
    std::vector<std::string> names;
    for (auto at = text_.find("event: ", from_); at < end; at = text_.find("event: ", at + 1)) {
      auto nl = text_.find('\n', at);
      names.push_back(text_.substr(at + 7, nl - at - 7));
    }
    from_ = end + frame.size();
    return names;
  }

  // Waits up to `limit` for a text in the stream (an event frame, say); whether it came.
  bool wait_text(const std::string& what, std::chrono::milliseconds limit) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return text_.find(what) != std::string::npos; });
  }
  // Everything the stream brought so far.
  std::string raw() {
    std::lock_guard l(m_);
    return text_;
  }

 private:
  void wait_for(const std::string& what) {
    std::unique_lock l(m_);
    cv_.wait_for(l, std::chrono::seconds(20), [&] { return ended_ || text_.find(what, from_) != std::string::npos; });
  }

  const WebProcess& web_;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string text_;
  std::size_t from_ = 0;
  bool ended_ = false;
  int marks_ = 0;
};

}  // namespace keldrin::testing

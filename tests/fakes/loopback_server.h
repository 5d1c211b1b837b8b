#pragma once
// An HTTP server on 127.0.0.1 with a free port, running on its own thread for one test.
#include <httplib.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace fakes {

class LoopbackServer {
 public:
  LoopbackServer() {
    // Answers go out whole at once, as a service's would: held back for the client's delayed
    // acknowledgement, each small answer over a kept connection would wait some 40 ms.
    server.set_tcp_nodelay(true);
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
  }
  ~LoopbackServer() {
    // stop() is a no-op until the loop runs, so wait for it first.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  httplib::Server server;

 private:
  int port_ = 0;
  std::thread thread_;
};

}  // namespace fakes

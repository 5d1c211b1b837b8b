#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

// A small HTTP/1.1 server for the loopback host. One thread waits on every socket, so idle,
// slow and streaming connections cost a little memory each and no thread; answers go out in one
// write, uncompressed, on sockets without Nagle's delay.
namespace keldrin::host::web {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string path;  // percent-decoded, without the query
  Fields headers;    // names in lower case, in arrival order
  Fields params;     // the query, decoded
  std::string body;

  // The first header or parameter of this name (header names in lower case); null if absent.
  const std::string* header(std::string_view name) const;
  const std::string* param(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string type;  // Content-Type; none when empty
  Fields headers;
  std::string body;
};

struct Limits {
  std::size_t max_head = 16 * 1024;
  std::size_t max_body = 32u << 20;
  // The request bodies held at once, over all connections.
  std::size_t body_budget = 256u << 20;
  std::size_t max_connections = 2048;
  // Unsent event text a stream may hold before its reader is dropped as too slow.
  std::size_t stream_backlog = 4u << 20;
  std::chrono::milliseconds head_timeout{10'000};  // from a request's first byte to its last header
  std::chrono::milliseconds body_timeout{30'000};  // from the last header to the last body byte
  std::chrono::milliseconds idle_timeout{30'000};  // between requests on one connection
  std::chrono::milliseconds write_timeout{30'000};  // a reader that takes nothing for so long
  std::chrono::milliseconds ping_interval{15'000};  // a comment on a quiet event stream
};

class Loop;

// One request and its answer. The answer may be given later from any thread; it is dropped when
// the connection has gone.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Loop> loop, std::uint64_t conn, Request req, bool keep_alive);
  const Request& request() const { return req_; }
  // Answers once; the connection then serves its next request or closes.
  void respond(Response r);
  // Answers with a file's bytes as its body (`r.body` unused). The file is read on a thread of
  // its own as the reader takes it, a few megabytes ahead: the serving thread never waits on the
  // disk, and a large file is never held whole in memory.
  void respond_file(Response r, std::shared_ptr<const OpenFile> file);
  // Answers with an event stream that stays open: `send` adds to it.
  void start_stream(Response head);
  // False once the connection is gone.
  bool send(std::string_view text);
  bool closed() const { return closed_.load(); }

 private:
  friend class Loop;
  void pump(std::shared_ptr<const OpenFile> file, std::uint64_t head_size);
  // Body bytes the connection has written, told by the serving thread.
  void credit(std::size_t n);
  std::shared_ptr<Loop> loop_;
  std::uint64_t conn_;
  Request req_;
  bool keep_alive_;
  std::atomic<bool> closed_{false};
  std::mutex sent_mu_;
  std::condition_variable sent_cv_;
  std::uint64_t sent_ = 0;
};

class Server {
 public:
  // Called on the serving thread as soon as a request's head has arrived, before its body is
  // read: an answer refuses the request and closes the connection.
  using Gate = std::function<std::optional<Response>(const Request&)>;
  // Called on the serving thread with each whole request; must not block.
  using Handler = std::function<void(std::shared_ptr<Exchange>)>;

  explicit Server(Limits limits = {});
  ~Server();
  Server(const Server&) = delete;

  // Listens on 127.0.0.1:port (0: a free port); answers the port.
  Result<int> bind(int port);
  // Serves on the calling thread until `stop`.
  void run(Gate gate, Handler handler);
  // From any thread; open connections are closed.
  void stop();

 private:
  std::shared_ptr<Loop> loop_;
};

// The text of an answer as it goes on the wire.
std::string status_text(int status);

}  // namespace keldrin::host::web

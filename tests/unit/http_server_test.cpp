// The loopback host's HTTP server on its own, with small limits so that time-outs show quickly.
#include "host/web/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "raw_socket.h"

using namespace keldrin::host::web;
using namespace std::chrono_literals;
using keldrin::testing::Socket;

namespace {

// Runs one server per test on a thread of its own, while the test body plays the clients through
// real loopback sockets. Handlers and gates therefore run outside the test's thread, and what they
// share with the body needs a lock, an atomic or a promise.
class HttpServerTest : public ::testing::Test {
 protected:
  // Call this before opening a socket, since port is 0 until then. A null handler or gate is
  // replaced by a default: an echo of the request, and a gate that lets everything through.
  void start(Limits limits, Server::Handler handler = nullptr, Server::Gate gate = nullptr) {
    server_ = std::make_unique<Server>(limits);
    // Port 0 asks the system for a free port, so tests running side by side don't collide; the
    // result holds the port really taken.
    auto p = server_->bind(0);
    ASSERT_TRUE(p) << p.error();
    port = *p;
    if (!handler)
      handler = [](std::shared_ptr<Exchange> ex) {
        Response r;
        r.type = "text/plain";
        // The echo of a GET without a body ends in a space, as in "GET /ok ". Tests wait for
        // exactly that ending to know that the whole answer has come.
        r.body = ex->request().method + " " + ex->request().path + " " + ex->request().body;
        ex->respond(std::move(r));
      };
    // An empty optional means the request may go on; a Response in it is sent as the refusal.
    if (!gate) gate = [](const Request&) { return std::optional<Response>(); };
    // The lambda copies gate and handler because the parameters are gone once start() returns,
    // while run() goes on using them.
    thread_ = std::thread([this, gate, handler] { server_->run(gate, handler); });
  }
  // The stop must come before the join, which would otherwise wait for a run() that has no reason
  // to return. The server object outlives the thread, as it is destroyed with the fixture. The two
  // checks cover a test that ended before the server or thread existed.
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  int port = 0;

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(HttpServerTest, RefusesMalformedAndOversizedRequestsAndCloses) {
  Limits limits;
  // Small enough that both the 600000000 bytes of the first case and the 5000 of the last request
  // are over it.
  limits.max_body = 1024;
  start(limits);
  struct Case {
    std::string what;
    std::string bytes;
    std::string status;
  } cases[] = {
      {"body over the limit, refused before it is sent", "POST /x HTTP/1.1\r\nContent-Length: 600000000\r\n\r\n",
       "HTTP/1.1 413 "},
      {"head over the limit", "GET /x HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"head over the limit without its end", "GET /x HTTP/1.1\r\nX-Big: " + std::string(20000, 'a'),
       "HTTP/1.1 431 "},
      {"chunked body", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 411 "},
      {"two lengths that differ", "POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 "},
      {"length not a number", "POST /x HTTP/1.1\r\nContent-Length: 1x\r\n\r\nab", "HTTP/1.1 400 "},
      {"folded header", "GET /x HTTP/1.1\r\nX-A: 1\r\n  folded\r\n\r\n", "HTTP/1.1 400 "},
      {"no version", "GET /x\r\n\r\n", "HTTP/1.1 400 "},
      {"bad escape in the path", "GET /%zz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"another protocol", "GET /x HTTP/2.0\r\n\r\n", "HTTP/1.1 505 "},
  };
  // A new connection for each case, because a refusal has to end the one it came on: the answer
  // must announce the close and the socket must then really be closed.
  for (const auto& c : cases) {
    Socket s(port);
    s.send(c.bytes);
    auto got = s.read_to_close();
    EXPECT_TRUE(got.starts_with(c.status)) << c.what << ": " << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.what;
    EXPECT_TRUE(s.closed()) << c.what;
  }
  // A client that asks first is told no before it sends the body.
  Socket s(port);
  // The first line read must already be the 413. An interim "100 Continue" before it would fail
  // the check, as it would invite the 5000 bytes.
  s.send("POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_TRUE(s.read_to_close().starts_with("HTTP/1.1 413 "));
}

TEST_F(HttpServerTest, ClosesIdleAndSlowConnectionsAndServesOthersMeanwhile) {
  Limits limits;
  // The dripping client sends a byte every 50 ms, well inside this limit, so it is the head limit
  // that has to end it.
  limits.idle_timeout = 300ms;
  limits.head_timeout = 600ms;
  limits.body_timeout = 600ms;
  start(limits);
  Socket idle(port), slow_head(port), slow_body(port);
  // Three of the 100 promised bytes, then silence: the head is complete, so this connection waits
  // for its body.
  slow_body.send("POST /x HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
  // A byte now and then never completes the head; each byte must not buy more time.
  auto drip = std::async(std::launch::async, [&] {
    // The head is 222 bytes long, which at 50 ms each takes about 11 seconds, far beyond the 600
    // ms allowed for it.
    std::string head = "GET /x HTTP/1.1\r\nX-A: " + std::string(200, 'a');
    for (char ch : head) {
      // A failed send means that the server has closed the connection, which ends the drip early.
      if (!slow_head.send(std::string(1, ch))) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  Socket good(port);
  // Sent while the other three connections are still being held open, so a server that waited on
  // one of them would not answer here.
  good.send("GET /ok HTTP/1.1\r\n\r\n");
  EXPECT_NE(good.read([](const std::string& s) { return s.ends_with("GET /ok "); }).find("200 OK"),
            std::string::npos);
  // Whether a time-out is answered with an error or with a bare close is left open; it just must
  // not look like a success.
  for (auto* s : {&idle, &slow_head, &slow_body}) {
    auto got = s->read_to_close(20s);
    EXPECT_TRUE(s->closed()) << got;
    EXPECT_EQ(got.find("200"), std::string::npos) << got;
  }
  // The task uses slow_head by reference, so it has to be finished before that socket goes away.
  drip.wait();
}

TEST_F(HttpServerTest, KeepAliveAnswersInOrderIncludingLateAndPipelinedOnes) {
  std::vector<std::thread> late;
  // Guards late, which the handler fills on the server's side and the test empties at the end.
  std::mutex mu;
  start(Limits{}, [&](std::shared_ptr<Exchange> ex) {
    // The first request is answered from another thread after the second has arrived.
    std::lock_guard l(mu);
    // The copy of the shared pointer keeps the exchange alive after the handler has returned,
    // until this thread has answered it.
    late.emplace_back([ex] {
      if (ex->request().path == "/slow") std::this_thread::sleep_for(200ms);
      Response r;
      r.type = "text/plain";
      r.body = ex->request().path + ":" + ex->request().body;
      ex->respond(std::move(r));
    });
  });
  Socket s(port);
  // Three requests in one send. The answer to /fast is likely ready about 200 ms before the one to
  // /slow, and must still wait its turn. The lower-case "content-length" checks that header names
  // match in any case.
  s.send(
      "POST /slow HTTP/1.1\r\nContent-Length: 3\r\n\r\nonePOST /fast HTTP/1.1\r\ncontent-length: 3\r\n\r\ntwo"
      "HEAD /head HTTP/1.1\r\n\r\n");
  // This marks the end of the third answer: "/head:" has 6 bytes, while "/slow:one" and
  // "/fast:two" have 9, so a length of 6 cannot come from the first two.
  auto got = s.read([](const std::string& t) { return t.find("Content-Length: 6\r\nConnection: keep-alive\r\n\r\n") != std::string::npos; });
  auto one = got.find("/slow:one"), two = got.find("/fast:two");
  ASSERT_NE(one, std::string::npos) << got;
  ASSERT_NE(two, std::string::npos) << got;
  EXPECT_LT(one, two);
  // A HEAD answer carries the length but no body.
  EXPECT_TRUE(got.ends_with("Content-Length: 6\r\nConnection: keep-alive\r\n\r\n")) << got;
  EXPECT_FALSE(s.closed());
  // Connection: close is honoured.
  s.clear();
  s.send("GET /last HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(s.read_to_close().ends_with("/last:"));
  EXPECT_TRUE(s.closed());
  // Joining under the lock cannot deadlock, as the late threads never take it. All four answers
  // have arrived by now, so no handler is still adding a thread.
  std::lock_guard l(mu);
  for (auto& t : late) t.join();
}

TEST_F(HttpServerTest, StreamsEndWhenTheirReaderLeavesOrFallsBehind) {
  Limits limits;
  // Room for four of the 16 KiB blocks sent below, so that the backlog fills soon after the
  // kernel's buffers do.
  limits.stream_backlog = 64 * 1024;
  // These carry the exchanges from the handler to the test. A promise can be set once, so the test
  // must open exactly two streams, the leaving reader's first.
  std::promise<std::shared_ptr<Exchange>> first, second;
  int n = 0;
  start(limits, [&](std::shared_ptr<Exchange> ex) {
    Response head;
    head.type = "text/event-stream";
    ex->start_stream(std::move(head));
    (n++ == 0 ? first : second).set_value(ex);
  });

  auto leaves = std::make_unique<Socket>(port);
  leaves->send("GET /events HTTP/1.1\r\n\r\n");
  // Waits until the handler has started the stream, so that the event below follows the head.
  auto a = first.get_future().get();
  EXPECT_TRUE(a->send("event: x\ndata: 1\n\n"));
  EXPECT_NE(leaves->read([](const std::string& s) { return s.find("data: 1") != std::string::npos; })
                .find("Transfer-Encoding: chunked"),
            std::string::npos);
  leaves.reset();
  // The server notices a departed reader with some delay, hence the polling with a deadline
  // instead of a single check.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!a->closed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(a->closed());
  // Sending into an ended stream reports false, which is how a producer learns that it can stop.
  EXPECT_FALSE(a->send("more"));

  // A reader that never reads is dropped once the kernel's buffers and the backlog are full.
  Socket stalled(port);
  stalled.send("GET /events HTTP/1.1\r\n\r\n");
  auto b = second.get_future().get();
  const std::string block(16 * 1024, 'x');
  until = std::chrono::steady_clock::now() + 20s;
  // Normally ends when the stream closes; 512 MiB or 20 seconds are the bounds that turn a stream
  // without a limit into a failure instead of a hang.
  for (std::size_t sent = 0; !b->closed() && sent < (512u << 20) && std::chrono::steady_clock::now() < until;
       sent += block.size()) {
    b->send(block);
    // After every 64 blocks, which is 1 MiB, a short pause gives the server's thread time to write
    // and to notice the full backlog.
    if (sent % (1u << 20) == 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(b->closed());
}

TEST_F(HttpServerTest, RefusesConnectionsBeyondTheCapAndTheGateSeesHeadsBeforeBodies) {
  Limits limits;
  limits.max_connections = 3;
  // Counted by the handler and read by the test's thread, hence atomic.
  std::atomic<int> bodies{0};
  start(
      limits,
      [&](std::shared_ptr<Exchange> ex) {
        ++bodies;
        ex->respond(Response{});
      },
      [](const Request& req) -> std::optional<Response> {
        // The target carries q=a+b%26c, which must arrive as "a b&c". The escape has to be decoded
        // after the query is split, or the ampersand would end the value at "a b".
        if (req.header("x-token") && *req.header("x-token") == "yes" && req.param("q") &&
            *req.param("q") == "a b&c")
          return std::nullopt;
        Response r;
        r.status = 403;
        return r;
      });
  {
    Socket refused(port);
    // A million bytes are announced and none sent, so the 403 can come only from a gate that runs
    // on the head alone.
    refused.send("POST /x HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n");
    EXPECT_TRUE(refused.read_to_close().starts_with("HTTP/1.1 403 "));
    EXPECT_EQ(bodies.load(), 0);
  }
  std::vector<std::unique_ptr<Socket>> held;
  // Each connection has passed the gate and stays open after its empty answer, so the three
  // together hold every place.
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Socket>(port));
    held.back()->send("GET /x?q=a+b%26c HTTP/1.1\r\nX-Token: yes\r\n\r\n");
    EXPECT_NE(held.back()->read([](const std::string& s) { return s.ends_with("\r\n\r\n"); }).find("200 OK"),
              std::string::npos);
  }
  // It sends nothing at all: being one too many is enough for the 503.
  Socket extra(port);
  EXPECT_TRUE(extra.read_to_close().starts_with("HTTP/1.1 503 "));
  held.pop_back();
  // The freed place is taken again once the server has seen the close.
  auto until = std::chrono::steady_clock::now() + 10s;
  bool served = false;
  // A try that comes too early gets another answer than 200, and the loop goes on with a fresh
  // connection until the deadline.
  while (!served && std::chrono::steady_clock::now() < until) {
    Socket again(port);
    again.send("GET /x?q=a+b%26c HTTP/1.1\r\nX-Token: yes\r\n\r\n");
    served = again.read([](const std::string& s) { return s.ends_with("\r\n\r\n"); }).starts_with("HTTP/1.1 200");
  }
  EXPECT_TRUE(served);
}

// A local process that fills every place with idle connections keeps nobody out: the oldest
// connection that never showed the token goes to make room.
TEST_F(HttpServerTest, ConnectionsThatNeverShowedTheTokenMakeRoomForThePage) {
  Limits limits;
  // The page and the 40 strangers make 41 connections for 20 places, so at least 21 strangers have
  // to go even before the late client arrives.
  limits.max_connections = 20;
  start(limits, nullptr, [](const Request& req) -> std::optional<Response> {
    if (req.header("x-token") && *req.header("x-token") == "yes") return std::nullopt;
    Response r;
    r.status = 403;
    return r;
  });
  // A page that showed the token keeps its place through the flood.
  Socket page(port);
  page.send("GET /first HTTP/1.1\r\nX-Token: yes\r\n\r\n");
  EXPECT_TRUE(
      page.read([](const std::string& s) { return s.ends_with("GET /first "); }).starts_with("HTTP/1.1 200"));
  std::vector<std::unique_ptr<Socket>> flood;
  for (int i = 0; i < 40; ++i) flood.push_back(std::make_unique<Socket>(port));
  // The clock covers the late client's connection, its request and the answer, so making room may
  // not take a second.
  const auto t0 = std::chrono::steady_clock::now();
  Socket late(port);
  late.send("GET /late HTTP/1.1\r\nX-Token: yes\r\n\r\n");
  EXPECT_TRUE(
      late.read([](const std::string& s) { return s.ends_with("GET /late "); }).starts_with("HTTP/1.1 200"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // Drops the first answer, so that the check below sees the start of the new one.
  page.clear();
  page.send("GET /again HTTP/1.1\r\nX-Token: yes\r\n\r\n");
  EXPECT_TRUE(
      page.read([](const std::string& s) { return s.ends_with("GET /again "); }).starts_with("HTTP/1.1 200"));
  // The oldest strangers went first.
  EXPECT_TRUE(flood.front()->read_to_close(1s).empty());
  // The read above had to come back empty: a stranger that makes room is closed without any
  // status, unlike the extra client of the previous test, which got a 503.
  EXPECT_TRUE(flood.front()->closed());
}

// A large answer goes out whole and in order, and a slow reader of it holds up no one else.
TEST_F(HttpServerTest, LargeAnswersGoOutWholeWhileOthersAreServed) {
  std::string big(48u << 20, '\0');
  // Marks the start of each 4096-byte block with its number modulo 256, so that lost, shifted or
  // swapped blocks show up in the comparison.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  start(Limits{}, [&](std::shared_ptr<Exchange> ex) {
    Response r;
    r.body = ex->request().path == "/big" ? big : "small";
    ex->respond(std::move(r));
  });
  Socket slow(port);
  slow.send("GET /big HTTP/1.1\r\n\r\n");
  // The slow reader takes a little, then nothing for a while.
  slow.read([](const std::string& s) { return s.size() > 1000; });
  // The big answer is still unfinished during these five rounds, and each small one must be
  // complete within a second.
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    Socket other(port);
    other.send("GET /small HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(other.read([](const std::string& s) { return s.ends_with("small"); }).ends_with("small"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  }
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) +
                           "\r\nConnection: keep-alive\r\n\r\n";
  auto got = slow.read([&](const std::string& s) { return s.size() >= head.size() + big.size(); }, 60s);
  // Stops the test on a wrong size, because the comparisons below take positions from it and would
  // throw on a text shorter than the head.
  ASSERT_EQ(got.size(), head.size() + big.size());
  EXPECT_EQ(got.substr(0, head.size()), head);
  // A plain true or false, so that a failure does not print 48 MiB twice.
  EXPECT_TRUE(got.compare(head.size(), big.size(), big) == 0);
}

// Sending a large answer takes time in proportion to its size: beside the same bytes written
// through a loopback socket by a plain loop, read the same way, it takes a small multiple.
TEST_F(HttpServerTest, ALargeAnswerGoesOutInTimeLikeAPlainSocketWrite) {
  const std::string big(256u << 20, 'x');
  const std::size_t quarter = big.size() / 4;
  start(Limits{}, [&](std::shared_ptr<Exchange> ex) {
    Response r;
    r.body = ex->request().path == "/quarter" ? big.substr(0, quarter) : big;
    ex->respond(std::move(r));
  });
  // Reads `n` bytes as they come, keeping none.
  auto drain = [](int fd, std::size_t n) {
    std::string buf(1u << 20, '\0');
    std::size_t got = 0;
    while (got < n) {
      auto r = ::recv(fd, buf.data(), buf.size(), 0);
      // A close or an error ends the loop, and the caller sees it as a count below n.
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  };
  auto connect_to = [](int p) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(p));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  // Has to match the server's head byte for byte, because drain counts the head together with the
  // body.
  auto head_of = [](std::size_t n) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\nConnection: keep-alive\r\n\r\n";
  };

  // The peer: a listening socket of the test and a thread that writes the bytes into it.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind picks a free one and getsockname reads it back in network byte
  // order.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  auto plain = std::chrono::steady_clock::duration::max();
  for (int round = 0; round < 2; ++round) {
    // The connection can be made before accept4 is called, as the kernel completes it in the
    // listen queue; one thread is enough for both ends.
    int reader = connect_to(ntohs(a.sin_port));
    int writer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const auto t0 = std::chrono::steady_clock::now();
    // A blocking send stops once the socket buffers are full, so the writing needs its own thread
    // while this one reads.
    std::thread w([&] {
      for (std::size_t done = 0; done < big.size();) {
        // A send may take fewer bytes than offered, so the loop goes on from what was accepted.
        auto n = ::send(writer, big.data() + done, std::min<std::size_t>(1u << 20, big.size() - done),
                        MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    });
    EXPECT_EQ(drain(reader, big.size()), big.size());
    w.join();
    // The faster of two rounds counts, which keeps a passing load on the machine out of the
    // figure.
    plain = std::min(plain, std::chrono::steady_clock::now() - t0);
    ::close(reader);
    ::close(writer);
  }
  ::close(listener);

  auto serve = [&](const std::string& target, std::size_t n) {
    auto best = std::chrono::steady_clock::duration::max();
    for (int round = 0; round < 2; ++round) {
      int fd = connect_to(port);
      const std::string req = "GET " + target + " HTTP/1.1\r\n\r\n";
      EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
      // The request is already out, so this measures the making of the answer as well as its
      // sending.
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(drain(fd, head_of(n).size() + n), head_of(n).size() + n);
      best = std::min(best, std::chrono::steady_clock::now() - t0);
      ::close(fd);
    }
    return best;
  };
  // Both sizes are timed in the same run, so the speed of the machine largely cancels out. If the
  // quarter takes 100 ms, the limit for the whole is 1300 ms: linear cost gives about 400 and
  // passes, square cost gives about 1600 and fails.
  const auto part = serve("/quarter", quarter);
  const auto served = serve("/big", big.size());
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("256 MiB: served in %lld ms (64 MiB in %lld ms), plain socket write %lld ms\n",
              static_cast<long long>(ms(served)), static_cast<long long>(ms(part)),
              static_cast<long long>(ms(plain)));
  // Linear: four times the bytes take about four times as long (sixteen when the cost is square).
  EXPECT_LT(served, 8 * part + 500ms);
}

// A file answer is read as it goes out: its bytes arrive whole and in order with the next
// answer, a reader that stops taking them holds back the reading (not the whole file in memory),
// and a file that shrinks after it was opened cuts the connection instead of sending a short body
// as if it were whole.
TEST_F(HttpServerTest, FilesGoOutAsTheyAreReadAndAShortFileCutsTheConnection) {
  // The process number keeps test runs at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("http_file_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, std::size_t n) {
    std::string bytes(n, '\0');
    // The added 1 makes the first mark differ from the zeros around it.
    for (std::size_t i = 0; i < n; i += 4096) bytes[i] = static_cast<char>(i / 4096 + 1);
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // request can open it.
    std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(n));
    return bytes;
  };
  const std::string whole = write("whole", 24u << 20);
  write("big", 96u << 20);
  write("shrinks", 8u << 20);
  write("empty", 0);
  start(Limits{}, [&](std::shared_ptr<Exchange> ex) {
    const auto& path = ex->request().path;
    if (path == "/next") {
      Response r;
      r.body = "next";
      return ex->respond(std::move(r));
    }
    auto file = keldrin::open_answer_file((dir / path.substr(1)).string());
    ASSERT_TRUE(file) << file.error();
    // The cut comes between opening and sending: the answer has been given an 8 MiB file, and just
    // 1 MiB is left to read.
    if (path == "/shrinks") std::filesystem::resize_file(dir / "shrinks", 1u << 20);
    ex->respond_file(Response{}, std::move(*file));
  });
  auto head_of = [](std::size_t n) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\nConnection: keep-alive\r\n\r\n";
  };

  Socket s(port);
  // Four requests at once: the text answer must wait for the end of the file before it, HEAD gives
  // the file's length without its bytes, and the empty file is a head with length 0.
  s.send("GET /whole HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\nHEAD /whole HTTP/1.1\r\n\r\nGET /empty HTTP/1.1\r\n\r\n");
  const std::string want = head_of(whole.size()) + whole + head_of(4) + "next" + head_of(whole.size()) + head_of(0);
  auto got = s.read([&](const std::string& t) { return t.size() >= want.size(); }, 60s);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the file, then the next answers in order";
  EXPECT_FALSE(s.closed());

  // Resident memory while a reader holds back a 96 MiB file: a few megabytes read ahead at most.
  auto resident = [] {
    std::ifstream statm("/proc/self/statm");
    long size = 0, pages = 0;
    // The second number in statm is the count of resident pages. Server and client share this
    // process, so its growth includes what the server has read ahead.
    statm >> size >> pages;
    return pages * ::sysconf(_SC_PAGESIZE);
  };
  Socket slow(port);
  // Taken after the 24 MiB strings of the first part exist, so that only the growth caused by this
  // answer is measured.
  const long before = resident();
  slow.send("GET /big HTTP/1.1\r\n\r\n");
  slow.read([](const std::string& t) { return t.size() > 1000; });
  // Gives the server time to read further if nothing held it back; the whole file would add 96
  // MiB, three times the limit below.
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(resident() - before, 32l << 20) << "the file was read ahead of its reader";
  // The text includes the head, so this can stop slightly before the last byte of the file; what
  // matters here is that the sending resumes.
  auto rest = slow.read([](const std::string& t) { return t.size() >= (96u << 20); }, 60s);
  EXPECT_GE(rest.size(), 96u << 20);

  Socket cut(port);
  cut.send("GET /shrinks HTTP/1.1\r\n\r\n");
  // The head still promises 8 MiB. The client can tell that the file is incomplete because the
  // connection closes after 1 MiB of body.
  auto part = cut.read_to_close();
  EXPECT_TRUE(cut.closed());
  EXPECT_EQ(part.substr(0, head_of(8u << 20).size()), head_of(8u << 20));
  EXPECT_EQ(part.size(), head_of(8u << 20).size() + (1u << 20)) << "what the file still holds, then the cut";
  std::filesystem::remove_all(dir);
}

}  // namespace

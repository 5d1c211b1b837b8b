#include "host/web/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <variant>

#include "core/error.h"
#include "core/http.h"
#include "core/json.h"

namespace keldrin::host::web {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kListenId = 0;
constexpr std::uint64_t kWakeId = 1;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether any of the comma-separated tokens of the header equals `token`.
bool has_token(const std::string* header, std::string_view token) {
  if (!header) return false;
  std::string_view all = *header;
  while (!all.empty()) {
    auto comma = all.find(',');
    if (iequals(trim(all.substr(0, comma)), token)) return true;
    all = comma == std::string_view::npos ? std::string_view() : all.substr(comma + 1);
  }
  return false;
}

struct Head {
  Request req;
  std::size_t length = 0;  // of the body
  bool keep_alive = true;
  bool expects_continue = false;
};

// Parses the request line and the headers (without the blank line); an answer status on error.
std::variant<Head, int> parse_head(std::string_view text) {
  Head h;
  auto eol = text.find('\n');
  auto line = trim(text.substr(0, eol));
  text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return 400;
  h.req.method = line.substr(0, sp1);
  auto target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  auto version = line.substr(sp2 + 1);
  if (h.req.method.empty() || target.empty() || target.front() != '/') return 400;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return version.starts_with("HTTP/") ? 505 : 400;

  auto q = target.find('?');
  auto path = decode(target.substr(0, q), false);
  if (!path) return 400;
  h.req.path = std::move(*path);
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      auto part = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (part.empty()) continue;
      auto eq = part.find('=');
      auto k = decode(part.substr(0, eq), true);
      auto v = decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
      if (!k || !v) return 400;
      h.req.params.emplace_back(std::move(*k), std::move(*v));
    }
  }

  while (!text.empty()) {
    eol = text.find('\n');
    auto raw = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.empty()) continue;
    // Folded lines are obsolete and a classic way of smuggling a header past a check.
    if (raw.front() == ' ' || raw.front() == '\t') return 400;
    auto colon = raw.find(':');
    if (colon == std::string_view::npos || colon == 0) return 400;
    auto name = raw.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return 400;
    std::string lname(name);
    std::transform(lname.begin(), lname.end(), lname.begin(), lower);
    h.req.headers.emplace_back(std::move(lname), std::string(trim(raw.substr(colon + 1))));
  }

  if (h.req.header("transfer-encoding")) return 411;
  bool seen_length = false;
  for (auto& [k, v] : h.req.headers) {
    if (k != "content-length") continue;
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return 400;
    if (seen_length && n != h.length) return 400;
    seen_length = true;
    h.length = n;
  }
  auto conn = h.req.header("connection");
  h.keep_alive = version == "HTTP/1.1" ? !has_token(conn, "close") : has_token(conn, "keep-alive");
  h.expects_continue = has_token(h.req.header("expect"), "100-continue");
  return h;
}

// The status line and headers; the body goes out after them as its own piece.
std::string serialize_head(const Response& r, bool keep_alive, bool stream, std::uint64_t length) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, status_text(r.status));
  if (!r.type.empty()) out += fmt::format("Content-Type: {}\r\n", r.type);
  for (auto& [k, v] : r.headers) out += fmt::format("{}: {}\r\n", k, v);
  if (stream) {
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    out += fmt::format("Content-Length: {}\r\n", length);
  }
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return out;
}
std::string serialize_head(const Response& r, bool keep_alive, bool stream) {
  return serialize_head(r, keep_alive, stream, r.body.size());
}

std::string serialize(const Response& r, bool keep_alive, bool head_only, bool stream) {
  std::string out = serialize_head(r, keep_alive, stream);
  if (!head_only && !stream) out += r.body;
  return out;
}

std::string chunk(std::string_view text) { return fmt::format("{:x}\r\n{}\r\n", text.size(), text); }

Response plain(int status, std::string text) {
  Response r;
  r.status = status;
  r.type = "application/json";
  r.body = dump(Json(std::move(text)));
  return r;
}

}  // namespace

const std::string* Request::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}
const std::string* Request::param(std::string_view name) const {
  for (auto& [k, v] : params)
    if (k == name) return &v;
  return nullptr;
}

std::string status_text(int status) {
  auto phrase = http::reason_phrase(status);
  return phrase.empty() ? "Status" : std::string(phrase);
}

// The serving thread's state. Exchanges hold it too, so an answer given after the server has
// gone finds a stopped loop instead of freed memory.
class Loop {
 public:
  explicit Loop(Limits limits) : limits_(limits) {}
  ~Loop() {
    for (int fd : {listen_fd_, wake_fd_, epoll_fd_})
      if (fd >= 0) ::close(fd);
  }

  Result<int> bind(int port);
  void run(Server::Gate gate, Server::Handler handler);
  void stop() {
    {
      std::lock_guard l(mu_);
      stopped_ = true;
    }
    wake();
  }

  // From any thread: bytes for a connection, queued for the serving thread.
  enum class Kind { answer, stream_head, chunk, file_head, file_piece, file_end, abort };
  void post(std::uint64_t conn, Kind kind, std::string bytes, std::string body = {}) {
    {
      std::lock_guard l(mu_);
      if (stopped_) return;
      posted_.push_back({conn, kind, std::move(bytes), std::move(body)});
    }
    wake();
  }
  bool stopped() {
    std::lock_guard l(mu_);
    return stopped_;
  }

 private:
  enum class State { reading, waiting, streaming };
  struct Conn {
    int fd = -1;
    std::string in;
    // What goes out, in pieces taken over whole: a large answer is sent from where it lies, and
    // what has gone is dropped a piece at a time, never by moving what is left.
    std::deque<std::string> out;
    std::size_t out_sent = 0;  // of the front piece
    std::size_t out_left = 0;  // over all pieces
    bool trusted = false;      // a request of it passed the gate
    bool sending_file = false;  // an answer's body is still being read from its file
    std::size_t ahead = 0;      // bytes queued before that answer's head
    State state = State::reading;
    std::optional<Head> head;  // parsed, body still arriving
    std::size_t head_size = 0;
    std::size_t reserved = 0;  // of the body budget
    Clock::time_point deadline;
    Clock::time_point last_out;
    bool close_after_write = false;
    bool keep_alive = true;
    bool peer_done = false;  // the peer sends no more
    std::uint32_t events = 0;
    bool registered = false;
    std::shared_ptr<Exchange> exchange;
  };
  struct Posted {
    std::uint64_t conn;
    Kind kind;
    std::string bytes;
    std::string body;  // an answer's body, after `bytes`
  };

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }
  void accept_all();
  void on_readable(std::uint64_t id, Conn& c, std::uint32_t events);
  void process(std::uint64_t id, Conn& c);
  void flush(std::uint64_t id, Conn& c);
  void refuse(std::uint64_t id, Conn& c, int status, std::string text);
  void close(std::uint64_t id);
  void watch(std::uint64_t id, Conn& c);
  void deliver(std::deque<Posted> posted);
  // After an answer's last byte is queued: the next request, or closing once it has gone out.
  void end_answer(std::uint64_t id, Conn& c, Clock::time_point now);
  void sweep();
  // Adds to what goes out; a write stall is timed from when output starts waiting.
  void append(Conn& c, std::string bytes) {
    if (bytes.empty()) return;
    if (c.out_left == 0) c.last_out = Clock::now();
    c.out_left += bytes.size();
    c.out.push_back(std::move(bytes));
  }
  // Makes room for one more connection by closing the oldest that never showed the token; false
  // when every connection has.
  bool evict_stranger();
  void pause_accepting();

  Limits limits_;
  int listen_fd_ = -1, wake_fd_ = -1, epoll_fd_ = -1;
  std::mutex mu_;
  bool stopped_ = false;
  std::deque<Posted> posted_;
  // Touched by the serving thread only.
  std::unordered_map<std::uint64_t, Conn> conns_;
  std::uint64_t next_id_ = 2;
  std::size_t budget_used_ = 0;
  std::size_t max_connections_ = 0;
  std::optional<Clock::time_point> accept_paused_until_;
  Server::Gate gate_;
  Server::Handler handler_;
  std::shared_ptr<Loop> self_;
  friend class Server;
};

Exchange::Exchange(std::shared_ptr<Loop> loop, std::uint64_t conn, Request req, bool keep_alive)
    : loop_(std::move(loop)), conn_(conn), req_(std::move(req)), keep_alive_(keep_alive) {}

void Exchange::respond(Response r) {
  std::string head = serialize_head(r, keep_alive_, false);
  loop_->post(conn_, Loop::Kind::answer, std::move(head),
              req_.method == "HEAD" ? std::string() : std::move(r.body));
}
void Exchange::start_stream(Response head) {
  loop_->post(conn_, Loop::Kind::stream_head, serialize(head, true, false, true));
}
void Exchange::respond_file(Response r, std::shared_ptr<const OpenFile> file) {
  std::string head = serialize_head(r, keep_alive_, false, file->size());
  if (req_.method == "HEAD" || file->size() == 0) return loop_->post(conn_, Loop::Kind::answer, std::move(head));
  const std::uint64_t head_size = head.size();
  loop_->post(conn_, Loop::Kind::file_head, std::move(head));
  try {
    std::thread([self = shared_from_this(), file = std::move(file), head_size] { self->pump(file, head_size); })
        .detach();
  } catch (const std::system_error&) {
    loop_->post(conn_, Loop::Kind::abort, {});
  }
}

void Exchange::pump(std::shared_ptr<const OpenFile> file, std::uint64_t head_size) {
  constexpr std::size_t piece = 1u << 20;
  // Enough ahead that the socket never waits for the disk, little enough to cost nothing.
  constexpr std::uint64_t window = 4u << 20;
  std::uint64_t posted = head_size;
  for (std::uint64_t at = 0; at < file->size();) {
    {
      std::unique_lock l(sent_mu_);
      while (!closed_.load() && posted - sent_ > window && !loop_->stopped())
        sent_cv_.wait_for(l, std::chrono::milliseconds(100));
    }
    if (closed_.load() || loop_->stopped()) return;
    std::string part;
    auto st = file->read_at(at, static_cast<std::size_t>(std::min<std::uint64_t>(piece, file->size() - at)), part);
    if (!st || part.empty()) {
      // The length is promised already: cutting the connection is how a reader learns the body
      // is short.
      loop_->post(conn_, Loop::Kind::abort, {});
      return;
    }
    at += part.size();
    posted += part.size();
    loop_->post(conn_, Loop::Kind::file_piece, std::move(part));
  }
  loop_->post(conn_, Loop::Kind::file_end, {});
}

void Exchange::credit(std::size_t n) {
  {
    std::lock_guard l(sent_mu_);
    sent_ += n;
  }
  sent_cv_.notify_all();
}

bool Exchange::send(std::string_view text) {
  if (closed_.load()) return false;
  loop_->post(conn_, Loop::Kind::chunk, chunk(text));
  return true;
}

Result<int> Loop::bind(int port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return fail(errno_text(errno));
  int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail(errno_text(errno));
  if (::listen(listen_fd_, 512) != 0) return fail(errno_text(errno));
  // Well below the open-file limit: connections must never take the handles that files, the
  // database and child programs need.
  max_connections_ = limits_.max_connections;
  if (rlimit nofile{}; ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
    const std::size_t soft = nofile.rlim_cur;
    max_connections_ = std::min(max_connections_, soft > 512 ? soft - 256 : soft / 2);
  }
  socklen_t len = sizeof a;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return fail(errno_text(errno));
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (wake_fd_ < 0 || epoll_fd_ < 0) return fail(errno_text(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenId;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
  ev.data.u64 = kWakeId;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  return static_cast<int>(ntohs(a.sin_port));
}

void Loop::run(Server::Gate gate, Server::Handler handler) {
  gate_ = std::move(gate);
  handler_ = std::move(handler);
  epoll_event events[128];
  auto next_sweep = Clock::now();
  for (;;) {
    int n = ::epoll_wait(epoll_fd_, events, 128, 250);
    {
      std::lock_guard l(mu_);
      if (stopped_) break;
    }
    for (int i = 0; i < n; ++i) {
      auto id = events[i].data.u64;
      if (id == kListenId) {
        accept_all();
      } else if (id == kWakeId) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(wake_fd_, &v, sizeof v);
        std::deque<Posted> posted;
        {
          std::lock_guard l(mu_);
          posted.swap(posted_);
        }
        deliver(std::move(posted));
      } else {
        auto it = conns_.find(id);
        if (it == conns_.end()) continue;
        auto ev = events[i].events;
        if (ev & (EPOLLERR | EPOLLHUP)) {
          close(id);
          continue;
        }
        if (ev & EPOLLOUT) {
          flush(id, it->second);
          it = conns_.find(id);
          if (it == conns_.end()) continue;
          // Requests that arrived while a long answer went out.
          if (it->second.state == State::reading && it->second.out_left == 0 && !it->second.in.empty())
            process(id, it->second);
          it = conns_.find(id);
          if (it == conns_.end()) continue;
        }
        if (ev & (EPOLLIN | EPOLLRDHUP)) on_readable(id, it->second, ev);
      }
    }
    if (accept_paused_until_ && Clock::now() >= *accept_paused_until_) {
      accept_paused_until_.reset();
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenId;
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev);
    }
    if (Clock::now() >= next_sweep) {
      sweep();
      next_sweep = Clock::now() + std::chrono::milliseconds(100);
    }
  }
  std::vector<std::uint64_t> ids;
  for (auto& [id, c] : conns_) ids.push_back(id);
  for (auto id : ids) close(id);
}

void Loop::pause_accepting() {
  // Out of file handles: the pending connection stays in the backlog and the listening socket
  // stays readable, so polling it now would spin. Look again in a moment.
  epoll_event ev{};
  ev.events = 0;
  ev.data.u64 = kListenId;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev);
  accept_paused_until_ = Clock::now() + std::chrono::milliseconds(100);
}

bool Loop::evict_stranger() {
  std::optional<std::uint64_t> oldest;
  for (const auto& [id, c] : conns_)
    if (!c.trusted && (!oldest || id < *oldest)) oldest = id;
  if (!oldest) return false;
  close(*oldest);
  return true;
}

void Loop::accept_all() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pause_accepting();
      return;
    }
    // The newest connection may be the page; the oldest that never showed the token makes room.
    if (conns_.size() >= max_connections_ && !evict_stranger()) {
      static const std::string busy = serialize(plain(503, "too many connections"), false, false, false);
      [[maybe_unused]] auto n = ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL);
      ::close(fd);
      continue;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto id = next_id_++;
    Conn& c = conns_[id];
    c.fd = fd;
    c.last_out = Clock::now();
    c.deadline = c.last_out + limits_.idle_timeout;
    watch(id, c);
  }
}

void Loop::watch(std::uint64_t id, Conn& c) {
  std::uint32_t want = c.peer_done ? 0u : std::uint32_t{EPOLLRDHUP};
  // A connection waiting for its answer reads nothing more: what it sends next stays in the
  // kernel's buffer, so a client cannot make it grow here.
  if (c.state != State::waiting && !c.peer_done) want |= EPOLLIN;
  if (c.out_left > 0) want |= EPOLLOUT;
  if (c.registered && want == c.events) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = id;
  ::epoll_ctl(epoll_fd_, c.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev);
  c.registered = true;
  c.events = want;
}

void Loop::on_readable(std::uint64_t id, Conn& c, std::uint32_t events) {
  if (c.state == State::waiting) {
    // The peer has finished sending; it may still read the answer, after which the connection
    // closes.
    if (events & EPOLLRDHUP) {
      c.peer_done = true;
      c.keep_alive = false;
      watch(id, c);
    }
    return;
  }
  char buf[64 * 1024];
  bool eof = false;
  // A bounded share per wake-up, so one fast sender cannot starve the others.
  for (int round = 0; round < 16; ++round) {
    auto n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      // An event stream's reader, or a refused one, has nothing more to say that matters.
      if (c.state != State::reading) continue;
      c.in.append(buf, static_cast<std::size_t>(n));
      if (c.head ? c.in.size() >= c.head_size + c.head->length : c.in.size() > limits_.max_head) break;
      continue;
    }
    if (n == 0) eof = true;
    else if (errno == EINTR) continue;
    else if (errno != EAGAIN && errno != EWOULDBLOCK) eof = true;
    break;
  }
  if (eof) {
    if (c.state != State::reading || c.in.empty()) return close(id);
    // A request sent in full before the peer stopped sending is still answered.
    c.peer_done = true;
    watch(id, c);
    process(id, c);
    if (auto it = conns_.find(id); it != conns_.end() && it->second.state == State::reading) close(id);
    return;
  }
  if (c.state == State::reading) process(id, c);
}

void Loop::process(std::uint64_t id, Conn& c) {
  auto now = Clock::now();
  if (!c.head) {
    // Empty lines before a request are allowed.
    auto start = c.in.find_first_not_of("\r\n");
    c.in.erase(0, std::min(start, c.in.size()));
    if (c.in.empty()) return;
    auto end = c.in.find("\r\n\r\n");
    std::size_t sep = 4;
    if (auto lf = c.in.find("\n\n"); lf != std::string::npos && (end == std::string::npos || lf < end)) {
      end = lf;
      sep = 2;
    }
    if (end == std::string::npos) {
      if (c.in.size() > limits_.max_head) return refuse(id, c, 431, "the request head is too large");
      // The head's time starts with its first byte, and idling before that has its own limit.
      if (c.deadline > now + limits_.head_timeout) c.deadline = now + limits_.head_timeout;
      return;
    }
    if (end > limits_.max_head) return refuse(id, c, 431, "the request head is too large");
    auto parsed = parse_head(std::string_view(c.in).substr(0, end));
    if (auto* status = std::get_if<int>(&parsed))
      return refuse(id, c, *status, *status == 411 ? "the request body needs a Content-Length" : "bad request");
    auto& h = std::get<Head>(parsed);
    auto answer = gate_(h.req);
    c.trusted = c.trusted || !answer;
    if (answer) {
      c.keep_alive = false;
      c.close_after_write = true;
      c.state = State::waiting;
      append(c, serialize(*answer, false, h.req.method == "HEAD", false));
      return flush(id, c);
    }
    if (h.length > limits_.max_body)
      return refuse(id, c, 413,
                    fmt::format("the request body is larger than the limit of {} MiB", limits_.max_body >> 20));
    if (budget_used_ + h.length > limits_.body_budget)
      return refuse(id, c, 503, "too many requests at once: try again");
    budget_used_ += h.length;
    c.reserved = h.length;
    c.head_size = end + sep;
    c.deadline = now + limits_.body_timeout;
    if (h.expects_continue && c.in.size() < c.head_size + h.length) {
      append(c, "HTTP/1.1 100 Continue\r\n\r\n");
      flush(id, c);
      if (!conns_.count(id)) return;
    }
    c.head = std::move(h);
  }
  if (c.in.size() < c.head_size + c.head->length) return;

  Head h = std::move(*c.head);
  c.head.reset();
  h.req.body = c.in.substr(c.head_size, h.length);
  c.in.erase(0, c.head_size + h.length);
  c.head_size = 0;
  c.keep_alive = h.keep_alive && !c.peer_done;
  c.state = State::waiting;
  watch(id, c);
  c.exchange = std::make_shared<Exchange>(self_, id, std::move(h.req), c.keep_alive);
  auto ex = c.exchange;
  handler_(std::move(ex));
}

void Loop::refuse(std::uint64_t id, Conn& c, int status, std::string text) {
  c.state = State::waiting;
  c.close_after_write = true;
  c.keep_alive = false;
  append(c, serialize(plain(status, std::move(text)), false, false, false));
  flush(id, c);
}

void Loop::flush(std::uint64_t id, Conn& c) {
  auto now = Clock::now();
  // A bounded share per call, so one fast reader of a large answer cannot hold up the others.
  std::size_t share = 8u << 20;
  while (c.out_left > 0 && share > 0) {
    iovec iov[64];
    int n_iov = 0;
    std::size_t offset = c.out_sent;
    for (auto it = c.out.begin(); it != c.out.end() && n_iov < 64; ++it, offset = 0) {
      iov[n_iov].iov_base = it->data() + offset;
      iov[n_iov].iov_len = std::min(it->size() - offset, share);
      ++n_iov;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(n_iov);
    auto n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL);
    if (n > 0) {
      auto sent = static_cast<std::size_t>(n);
      c.out_left -= sent;
      if (c.sending_file && c.exchange) {
        const std::size_t before = std::min(c.ahead, sent);
        c.ahead -= before;
        if (sent > before) c.exchange->credit(sent - before);
      }
      share -= std::min(share, sent);
      c.last_out = now;
      while (sent > 0) {
        const std::size_t rest = c.out.front().size() - c.out_sent;
        if (sent < rest) {
          c.out_sent += sent;
          break;
        }
        sent -= rest;
        c.out.pop_front();
        c.out_sent = 0;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return close(id);
  }
  if (c.out_left == 0) {
    c.out.clear();
    c.out_sent = 0;
    if (c.close_after_write) {
      // The refused body may still be arriving; closing at once could reset the connection
      // before the client has read the answer.
      ::shutdown(c.fd, SHUT_WR);
      c.deadline = now + std::chrono::milliseconds(500);
      c.state = State::streaming;  // reads and drops what comes until the peer closes
      watch(id, c);
      return;
    }
  }
  watch(id, c);
}

void Loop::deliver(std::deque<Posted> posted) {
  for (auto& p : posted) {
    auto it = conns_.find(p.conn);
    if (it == conns_.end()) continue;
    Conn& c = it->second;
    auto now = Clock::now();
    switch (p.kind) {
      case Kind::answer:
        if (c.state != State::waiting || c.close_after_write || c.sending_file) continue;
        budget_used_ -= c.reserved;
        c.reserved = 0;
        append(c, std::move(p.bytes));
        append(c, std::move(p.body));
        end_answer(p.conn, c, now);
        break;
      case Kind::file_head:
        if (c.state != State::waiting || c.close_after_write || c.sending_file) continue;
        budget_used_ -= c.reserved;
        c.reserved = 0;
        c.sending_file = true;
        c.ahead = c.out_left;
        append(c, std::move(p.bytes));
        flush(p.conn, c);
        break;
      case Kind::file_piece:
        if (!c.sending_file) continue;
        append(c, std::move(p.bytes));
        flush(p.conn, c);
        break;
      case Kind::file_end:
        if (!c.sending_file) continue;
        c.sending_file = false;
        end_answer(p.conn, c, now);
        break;
      case Kind::abort:
        close(p.conn);
        break;
      case Kind::stream_head:
        if (c.state != State::waiting || c.close_after_write) continue;
        budget_used_ -= c.reserved;
        c.reserved = 0;
        c.state = State::streaming;
        append(c, std::move(p.bytes));
        flush(p.conn, c);
        break;
      case Kind::chunk:
        if (c.state != State::streaming || c.close_after_write) continue;
        if (c.out_left > limits_.stream_backlog) {
          close(p.conn);
          continue;
        }
        append(c, std::move(p.bytes));
        flush(p.conn, c);
        break;
    }
  }
}

void Loop::end_answer(std::uint64_t id, Conn& c, Clock::time_point now) {
  c.exchange.reset();
  if (c.keep_alive && !c.peer_done) {
    c.state = State::reading;
    c.deadline = now + limits_.idle_timeout;
  } else {
    c.close_after_write = true;
  }
  flush(id, c);
  if (conns_.count(id) && c.state == State::reading) process(id, c);
}

void Loop::sweep() {
  auto now = Clock::now();
  std::vector<std::uint64_t> expired, pings;
  for (auto& [id, c] : conns_) {
    if (c.out_left > 0) {
      if (now - c.last_out > limits_.write_timeout) expired.push_back(id);
    } else if (c.close_after_write || c.state == State::reading) {
      if (now >= c.deadline) expired.push_back(id);
    } else if (c.state == State::streaming && now - c.last_out >= limits_.ping_interval) {
      pings.push_back(id);
    }
  }
  for (auto id : expired) close(id);
  // A comment now and then finds the connections whose page is gone.
  for (auto id : pings) {
    Conn& c = conns_.at(id);
    append(c, chunk(": ping\n\n"));
    flush(id, c);
  }
}

void Loop::close(std::uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  budget_used_ -= c.reserved;
  if (c.exchange) {
    c.exchange->closed_.store(true);
    c.exchange->credit(0);  // wakes a file's reader, which then stops
  }
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
  ::close(c.fd);
  conns_.erase(it);
}

Server::Server(Limits limits) : loop_(std::make_shared<Loop>(limits)) { loop_->self_ = loop_; }
Server::~Server() {
  stop();
  loop_->self_.reset();
}
Result<int> Server::bind(int port) { return loop_->bind(port); }
void Server::run(Gate gate, Handler handler) {
  loop_->run(std::move(gate), std::move(handler));
  loop_->self_.reset();
}
void Server::stop() { loop_->stop(); }

}  // namespace keldrin::host::web

#pragma once
// What the benchmarks share for the libraries they build: a fresh temporary folder, and a library
// opened in it the way the program opens its own, with the steps the wiring hands in at start-up
// (the open sequence, the scan's work after its commit).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "host/app.h"
#include "library/library.h"
#include "shell/wiring.h"

extern char** environ;

namespace bench {

// A new, empty folder under the temporary directory; the caller removes it. Ends the program when
// none can be made.
inline std::filesystem::path temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "keldrin-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

// An application handle that drops its events and has no windows, dialogs, tray or shortcuts.
class QuietApp : public keldrin::host::App {
 public:
  explicit QuietApp(std::filesystem::path d) : dir_(std::move(d)) {}
  void emit_text(std::optional<std::string_view>, std::string_view, std::string) override {}
  const std::filesystem::path& data_dir() const override { return dir_; }
  void post_main(std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return true; }
  std::shared_ptr<keldrin::host::Window> window(std::string_view) override { return nullptr; }
  keldrin::Result<std::shared_ptr<keldrin::host::Window>> create_window(const keldrin::host::WindowSpec&) override {
    return keldrin::fail("no windows");
  }
  keldrin::Result<std::vector<std::string>> pick(const keldrin::host::DialogSpec&) override {
    return keldrin::fail("no dialogs");
  }
  keldrin::Result<std::shared_ptr<keldrin::host::Tray>> create_tray(const keldrin::host::TraySpec&,
                                                                    std::function<void(const std::string&)>) override {
    return keldrin::fail("no tray");
  }
  keldrin::Status register_shortcut(std::string_view, std::function<void()>) override {
    return keldrin::fail("no shortcuts");
  }
  void exit(int) override {}

 private:
  std::filesystem::path dir_;
};

// A text as an SQL literal, for the scripts the sqlite3 shell runs beside the program.
inline std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Runs the sqlite3 shell on a database with a script file as its standard input, output thrown
// away; false when it cannot run or fails.
inline bool sqlite3_script(const std::filesystem::path& db, const std::filesystem::path& script) {
  std::string prog = "sqlite3", path = db.string(), bail = "-bail";
  std::vector<char*> argv{prog.data(), bail.data(), path.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, script.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// CPU time, user and system, of this process or of its waited-for children, in milliseconds: a
// peer's own work apart from the disk waits its wall time shares with ours.
inline double cpu_ms(int who) {
  rusage r{};
  ::getrusage(who, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

// Library::open after the program's start-up wiring.
inline keldrin::Result<std::shared_ptr<keldrin::Library>> open_library(const std::filesystem::path& data_dir) {
  keldrin::shell::wire_library();
  return keldrin::Library::open(data_dir);
}

// Runs a program found on PATH with its input and output on /dev/null (standard error kept) and
// waits; true when it exits with 0. `used`, when given, receives the child's resource use.
inline bool run_quiet(std::vector<std::string> args, rusage* used = nullptr) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage own{};
  return rc == 0 && ::wait4(pid, &status, 0, used ? used : &own) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A library opened in a fresh temporary folder, which goes with it.
struct TempLibrary {
  std::filesystem::path dir = temp_dir();
  std::shared_ptr<keldrin::Library> lib;

  TempLibrary() {
    auto l = open_library(dir / "data");
    if (!l) throw std::runtime_error(l.error());
    lib = *l;
  }
  ~TempLibrary() { std::filesystem::remove_all(dir); }
  std::filesystem::path db() const { return dir / "data" / "library.db"; }
};

// keldrin-web (built beside this program) on a home folder whose library lies in
// data/<bundle id>/, asked as the pages ask: HTTP with the token header.
class WebHost {
 public:
  explicit WebHost(const std::filesystem::path& home) {
    auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "keldrin-web";
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string_view v = *e;
      if (!v.starts_with("HOME=") && !v.starts_with("XDG_DATA_HOME=") && !v.starts_with("XDG_CONFIG_HOME="))
        envs.emplace_back(v);
    }
    envs.push_back("HOME=" + home.string());
    envs.push_back("XDG_DATA_HOME=" + (home / "data").string());
    envs.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = bin.string();
    std::vector<char*> argv{path.data(), nullptr};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      auto n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    std::smatch m;
    static const std::regex re(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))");
    if (std::regex_search(line, m, re)) port_ = std::stoi(m[1]), token_ = m[2];
  }
  ~WebHost() {
    if (pid_ > 0) ::kill(pid_, SIGTERM), ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return port_ > 0; }
  // A client that sends the token with every request.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    c.set_default_headers({{"X-Keldrin-Token", token_}});
    return c;
  }
  // The size of a command's answer, read as it arrives without being kept (a client holding tens of
  // megabytes would time its own memory); 0 on any failure.
  std::size_t call_size(const std::string& command, const std::string& args = "{}") const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    httplib::Request req;
    req.method = "POST";
    req.path = "/ipc/" + command;
    req.headers = {{"X-Keldrin-Token", token_}, {"Accept-Encoding", "identity"}};
    req.body = args;
    req.set_header("Content-Type", "application/json");
    std::size_t bytes = 0;
    req.content_receiver = [&](const char*, std::size_t n, std::uint64_t, std::uint64_t) {
      bytes += n;
      return true;
    };
    auto r = c.send(req);
    return r && r->status == 200 ? bytes : 0;
  }
  // The same size, read as curl reads a body: one plain connection, large reads into one buffer,
  // nothing parsed but the head. httplib's client reads 4 KiB at a time through its own stream,
  // which for an answer of hundreds of megabytes times the client rather than the server.
  std::size_t fetch_size(const std::string& command, const std::string& args = "{}") const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::size_t body = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string req = "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\nX-Keldrin-Token: " + token_ +
                              "\r\nContent-Type: application/json\r\nAccept-Encoding: identity\r\n"
                              "Connection: close\r\nContent-Length: " + std::to_string(args.size()) + "\r\n\r\n" + args;
      std::size_t sent = 0;
      while (sent < req.size()) {
        const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      static thread_local std::vector<char> buf(1 << 20);
      std::string head;
      std::size_t want = 0;
      bool in_body = false, ok = false;
      for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        std::size_t got = static_cast<std::size_t>(n);
        if (!in_body) {
          head.append(buf.data(), got);
          const auto end = head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          if (!head.starts_with("HTTP/1.1 200")) break;
          std::string lower = head.substr(0, end);
          for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          const auto at = lower.find("\r\ncontent-length:");
          if (at == std::string::npos) break;  // only a sized answer is counted
          want = std::stoull(lower.substr(at + 17));
          got = head.size() - (end + 4);
          in_body = true;
        }
        body += got;
        if (body >= want) {
          ok = body == want;
          break;
        }
      }
      if (!ok && !(in_body && want == 0)) body = 0;
    }
    ::close(fd);
    return body;
  }
  // A command's answer; empty on any failure.
  std::string call(const std::string& command, const std::string& args = "{}") const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    httplib::Headers h{{"X-Keldrin-Token", token_}, {"Accept-Encoding", "identity"}};
    auto r = c.Post("/ipc/" + command, h, args, "application/json");
    return r && r->status == 200 ? r->body : std::string();
  }
  // The server's peak resident memory, in megabytes.
  double peak_mb() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
};

}  // namespace bench

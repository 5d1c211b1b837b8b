#pragma once
// Starts the real keldrin-web on a temporary home and talks to it over loopback HTTP.
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "test_util.h"

extern char** environ;

namespace keldrin::testing {

class WebProcess {
 public:
  // Starts the program with HOME and the XDG folders inside `home` and the extra environment.
  // Waits for its announce line; `line` stays empty when the program ends without one.
  // `prefix` runs the program through another (prlimit, say), found on the PATH.
  WebProcess(const TempDir& home, std::map<std::string, std::string> env = {},
             std::vector<std::string> args = {}, std::vector<std::string> prefix = {})
      : err_path_(home.path() / fmt::format("stderr-{}.txt", ++count_)) {
    env["HOME"] = home.path().string();
    env["XDG_DATA_HOME"] = (home.path() / "data").string();
    env["XDG_CONFIG_HOME"] = (home.path() / "config").string();
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      if (!env.count(s.substr(0, s.find('=')))) envs.push_back(s);
    }
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), KELDRIN_WEB_BIN);
    args.insert(args.begin(), prefix.begin(), prefix.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    EXPECT_EQ(posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
    read_announce();
  }
  ~WebProcess() {
    stop();
    if (out_ >= 0) ::close(out_);
  }

  // Ends the program with SIGTERM and answers its exit status (-1 when killed by a signal).
  int stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait();
    }
    return status_;
  }
  // Waits for the program to end by itself.
  int wait() {
    if (pid_ > 0) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      pid_ = -1;
    }
    return status_;
  }
  std::string stderr_text() const {
    std::ifstream f(err_path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  const std::string& line() const { return line_; }
  const std::string& token() const { return token_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // A client with the token header (unless `with_token` is false).
  httplib::Client client(bool with_token = true) const {
    httplib::Client c("127.0.0.1", port_);
    // Long enough for a sanitizer build on a loaded machine; a hang still fails.
    c.set_read_timeout(120, 0);
    if (with_token) c.set_default_headers({{"X-Keldrin-Token", token_}});
    return c;
  }
  // POST /ipc/<command> with a JSON body; the status and the parsed body.
  std::pair<int, Json> ipc(const std::string& command, const Json& args = Json::object(),
                           httplib::Headers headers = {}) const {
    auto c = client();
    auto r = c.Post(("/ipc/" + command).c_str(), headers, dump(args), "application/json");
    if (!r) return {0, nullptr};
    auto body = parse_json(r->body);
    return {r->status, body ? *body : Json(r->body)};
  }

 private:
  void read_announce() {
    std::string buf;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (buf.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char tmp[256];
      auto n = ::read(out_, tmp, sizeof tmp);
      if (n <= 0) break;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    auto nl = buf.find('\n');
    if (nl == std::string::npos) return;
    line_ = buf.substr(0, nl);
    std::smatch m;
    static const std::regex re(
        R"(^keldrin-web listening on http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32})$)");
    if (std::regex_match(line_, m, re)) {
      port_ = std::stoi(m[1]);
      token_ = m[2];
    }
  }

  static inline int count_ = 0;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
  std::string line_, token_;
  int port_ = 0;
};

}  // namespace keldrin::testing

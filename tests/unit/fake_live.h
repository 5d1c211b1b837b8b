#pragma once
// Runs the stand-in Live client (tests/fakes/fake_live.cpp) on a display and drives it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace keldrin::testing {

class FakeLive {
 public:
  // `argv0` is what the process shows as its argv[0]; `args` go to the fake itself.
  FakeLive(const std::string& display, std::string argv0, std::vector<std::string> args = {},
           std::string program = KELDRIN_FAKE_LIVE) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).substr(0, 8) != "DISPLAY=") envs.push_back(*e);
    envs.push_back("DISPLAY=" + display);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), std::move(argv0));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    auto line = read_line();
    if (line.rfind("window ", 0) == 0) window_ = line.substr(7);
  }
  ~FakeLive() {
    kill();
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  // Sends one command and waits for its "ok"; false when the fake is gone.
  bool send(const std::string& command) {
    std::string line = command + "\n";
    if (in_ < 0 || ::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    return read_line() == "ok";
  }
  // Ends it at once, as a crash would, and reaps it.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Ends it without reaping it: it stays a zombie until `reap`.
  void kill_unreaped() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    }
  }
  pid_t pid() const { return pid_; }
  // The window id as "0x...", empty when the fake did not come up.
  const std::string& window() const { return window_; }

 private:
  std::string read_line() {
    std::string got;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c;
      if (::read(out_, &c, 1) != 1) break;
      if (c == '\n') return got;
      got += c;
    }
    return got;
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string window_;
};

}  // namespace keldrin::testing

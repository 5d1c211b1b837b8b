#pragma once
// A private X server for the length of one test; it picks its own free display number.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace keldrin::testing {

class Xvfb {
 public:
  Xvfb() { start(std::nullopt); }
  // A number of its own, away from the low ones the other tests' servers take: a test that stops its
  // server and then expects nothing there must not find the next test's server under that number.
  struct Apart {};
  explicit Xvfb(Apart) {
    const int base = 1000 + static_cast<int>(::getpid() % 4000);
    for (int n = base; n < base + 40 && display_.empty(); ++n) start(n);
  }
  ~Xvfb() { stop(); }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  const std::string& display() const { return display_; }

 private:
  void start(std::optional<int> number) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      std::string name = number ? ":" + std::to_string(*number) : std::string();
      if (number)
        ::execlp("Xvfb", "Xvfb", name.c_str(), "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                 "640x480x24", static_cast<char*>(nullptr));
      else
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
                 static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The server writes its number and a line feed once it accepts clients; one that can't have the
    // number asked for exits instead.
    std::string got;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') got += c;
    ::close(fds[0]);
    if (!got.empty()) {
      display_ = ":" + got;
    } else if (pid_ > 0) {
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  pid_t pid_ = -1;
  std::string display_;
};

// Points DISPLAY somewhere for the length of a scope (unset for an empty name).
class DisplayScope {
 public:
  explicit DisplayScope(const std::string& name) {
    if (const char* d = ::getenv("DISPLAY")) saved_ = d, had_ = true;
    set(name);
  }
  ~DisplayScope() {
    if (had_)
      ::setenv("DISPLAY", saved_.c_str(), 1);
    else
      ::unsetenv("DISPLAY");
  }
  void set(const std::string& name) {
    if (name.empty())
      ::unsetenv("DISPLAY");
    else
      ::setenv("DISPLAY", name.c_str(), 1);
  }

 private:
  std::string saved_;
  bool had_ = false;
};

}  // namespace keldrin::testing

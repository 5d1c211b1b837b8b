#include "platform/idle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {
// A private X server for the length of one test; it picks its own free display number.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The server writes its number and a line feed once it accepts clients.
    std::string got;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') got += c;
    ::close(fds[0]);
    if (!got.empty()) display_ = ":" + got;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};
}  // namespace

TEST(Idle, ZeroWithoutDisplayThenTheServersCounter) {
  std::string saved = ::getenv("DISPLAY") ? ::getenv("DISPLAY") : "";
  ::unsetenv("DISPLAY");
  EXPECT_EQ(keldrin::platform::idle_seconds(), 0.0);

  {
    Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", x.display().c_str(), 1);
    // A loaded machine may answer late: wait for the counter rather than for a fixed time.
    double first = 0;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         first < 1.0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(200ms);
      first = keldrin::platform::idle_seconds();
    }
    std::this_thread::sleep_for(300ms);
    double second = keldrin::platform::idle_seconds();
    EXPECT_GE(first, 1.0);
    EXPECT_GT(second, first);  // no input on the private server: the counter only grows
  }
  // The server is gone: no answer, and the process lives on.
  EXPECT_EQ(keldrin::platform::idle_seconds(), 0.0);
  Xvfb again;
  ASSERT_FALSE(again.display().empty());
  ::setenv("DISPLAY", again.display().c_str(), 1);
  double secs = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       secs == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    secs = keldrin::platform::idle_seconds();
  }
  EXPECT_GT(secs, 0.0);

  if (saved.empty())
    ::unsetenv("DISPLAY");
  else
    ::setenv("DISPLAY", saved.c_str(), 1);
}

#include "platform/idle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include "xvfb.h"

using namespace std::chrono_literals;

using keldrin::testing::Xvfb;

TEST(Idle, ZeroWithoutDisplayThenTheServersCounter) {
  std::string saved = ::getenv("DISPLAY") ? ::getenv("DISPLAY") : "";
  ::unsetenv("DISPLAY");
  EXPECT_EQ(keldrin::platform::idle_seconds(), 0.0);

  {
    Xvfb x{Xvfb::Apart{}};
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

#pragma once
// Commands against the scheduling service's stand-in: a test build whose API base is the
// stand-in, its token in the cache, and the content settings holding its ids.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "command_fixture.h"
#include "content/metricool.h"
#include "content/settings.h"
#include "fakes/metricool.h"
#include "library/settings.h"

namespace keldrin::testing {

class McTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    setup::TEST_BUILD = true;
    *content::TOKEN.lock() = mc.token;
    settings({{"tz", "Europe/Berlin"}});
  }
  void TearDown() override {
    content::TOKEN.lock()->reset();
    setup::TEST_BUILD = false;
    CommandTest::TearDown();
  }
  // The content settings: the stand-in's ids with `extra` laid over them.
  void settings(Json extra) {
    Json s = {{"user_id", "U"}, {"blog_id", "42"}};
    s.update(extra);
    auto c = lib->conn.lock();
    ASSERT_TRUE(content::put_setting(*c, "mc_api_base", Json(mc.url())));
    ASSERT_TRUE(content::put_setting(*c, "content", s));
  }

  fakes::Metricool mc;
};

// Runs `work` over and over in a child process on the library in `dir`, kills it with SIGKILL
// `after` its start, and answers whether it died of the signal.
inline bool killed_during(const std::filesystem::path& dir, const std::function<void(host::App&)>& work,
                          std::chrono::microseconds after) {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(ready[0]);
    auto lib = Library::open(dir);
    if (!lib) ::_exit(2);
    TestApp child;
    child.manage(*lib);
    if (::write(ready[1], "r", 1) != 1) ::_exit(3);
    for (;;) work(child);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool started = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (started) std::this_thread::sleep_for(after);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return started && WIFSIGNALED(status);
}

}  // namespace keldrin::testing

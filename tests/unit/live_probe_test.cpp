#include "platform/live_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <cmath>
#include <thread>

#include "core/process.h"
#include "fake_live.h"
#include "platform/idle.h"
#include "platform/x11.h"
#include "test_util.h"
#include "xvfb.h"

// Xlib last: its macros would change the names above.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

using namespace keldrin;
using namespace std::chrono_literals;
using keldrin::testing::DisplayScope;
using keldrin::testing::FakeLive;
using keldrin::testing::Xvfb;

namespace {

constexpr const char* kNightDrive = "Night Drive* [Night Drive Project] - Ableton Live 12 Suite";
constexpr const char* kWineArgv0 = R"(C:\ProgramData\Ableton\Live 12 Suite\Program\Ableton Live 12 Suite.exe)";

template <class F>
bool eventually(F f, std::chrono::seconds limit = 20s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

bool xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  auto r = process::run(args, {.timeout = 30s, .input = {}});
  return r && r->exit_code == 0;
}

TEST(LiveProbe, NamesThatMeanLive) {
  struct Case {
    std::string path;
    bool live;
  };
  const std::vector<Case> cases = {
      {"Ableton Live 12", true},
      {"/opt/Ableton Live 11 Suite", true},
      {kWineArgv0, true},
      {"/usr/bin/wine64-preloader", false},
      {"ableton live 12", false},  // the name is compared as it is written
      {"/home/u/Ableton Live 12/wine", false},  // only the base name counts
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::live::is_live_name(c.path), c.live) << c.path;
}

TEST(LiveProbe, FindsLiveByCommandNameExecutableOrArgv0AndNeverAZombie) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty());
  TempDir tmp;
  // A copy of the fake whose file name is Live's, as a native install would show its executable.
  auto exe = tmp / "Ableton Live 12 Suite";
  std::filesystem::copy_file(KELDRIN_FAKE_LIVE, exe);
  struct Case {
    std::string name;
    std::string argv0;
    std::vector<std::string> args;
    std::string program;
    bool live;
  };
  const std::vector<Case> cases = {
      {"command name set as Wine does", "wine-app", {"--comm", "Ableton Live 12"}, KELDRIN_FAKE_LIVE, true},
      {"argv[0] a Windows path", kWineArgv0, {}, KELDRIN_FAKE_LIVE, true},
      {"executable named like Live", "app", {"--comm", "wine64-preload"}, exe.string(), true},
      {"anything else", "fake_live", {}, KELDRIN_FAKE_LIVE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLive fake(x.display(), c.argv0, c.args, c.program);
    ASSERT_FALSE(fake.window().empty());
    EXPECT_EQ(platform::live::is_live_pid(fake.pid()), c.live);
    if (c.live) {
      fake.kill_unreaped();
      EXPECT_FALSE(platform::live::is_live_pid(fake.pid()));
    }
  }
  EXPECT_FALSE(platform::live::is_live_pid(0));
  EXPECT_FALSE(platform::live::is_live_pid(::getpid()));

  // The search over a process table of the test's own (other tests run stand-ins at the same time).
  TempDir proc;
  auto entry = [&](const std::string& pid, const std::string& comm, const std::string& argv0, char state) {
    auto dir = proc / pid;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "comm") << comm << "\n";
    std::ofstream(dir / "cmdline") << argv0 << '\0' << "--flag" << '\0';
    std::ofstream(dir / "stat") << pid << " (" << comm << ") " << state << " 1 1";
  };
  entry("10", "bash", "/bin/bash", 'S');
  entry("20", "Ableton Live 12", "x", 'Z');  // a zombie is no Live
  entry("self", "Ableton Live 12", "x", 'R');  // not a process id
  EXPECT_EQ(platform::live::find_live(proc.path()), std::nullopt);
  entry("30", "wine64-preload", kWineArgv0, 'S');
  EXPECT_EQ(platform::live::find_live(proc.path()), 30);

  // On a desktop, only a Live of its own display: one naming another display is passed over, one
  // naming none counts.
  std::ofstream(proc / "30" / "environ") << "HOME=/h" << '\0' << "DISPLAY=:7.0" << '\0';
  EXPECT_EQ(platform::live::find_live(proc.path(), ":7"), 30);
  EXPECT_EQ(platform::live::find_live(proc.path(), "unix:7.1"), 30);
  EXPECT_EQ(platform::live::find_live(proc.path(), ":8"), std::nullopt);
  entry("40", "Ableton Live 12", "x", 'S');
  EXPECT_EQ(platform::live::find_live(proc.path(), ":8"), 40);
}

TEST(LiveProbe, DisplayKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {":0", ":0"},   {":0.1", ":0"},   {"unix:0", ":0"}, {"localhost:10.0", "localhost:10"},
      {"", ""},       {"wayland-0", ""}, {":x", ""},       {":", ""},
  };
  for (auto [value, key] : cases) EXPECT_EQ(platform::live::display_key(value), key) << value;
}

TEST(LiveProbe, FrontmostAndTitleThroughEwmhTheInputFocusAndTheResourceExtension) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty());
  DisplayScope scope(x.display());
  ASSERT_TRUE(platform::live::display_open());

  // No window manager: nothing is in front until the input focus says so.
  FakeLive live(x.display(), kWineArgv0, {"--title", kNightDrive});
  ASSERT_FALSE(live.window().empty());
  EXPECT_EQ(platform::live::frontmost_pid(), std::nullopt);
  ASSERT_TRUE(xdotool({"windowfocus", "--sync", live.window()}));
  EXPECT_EQ(platform::live::frontmost_pid(), live.pid());
  EXPECT_EQ(platform::live::window_title(live.pid()), kNightDrive);

  // Another program takes the focus: Live is behind it and its title is still read.
  FakeLive other(x.display(), "editor", {"--title", "notes.txt - Editor"});
  ASSERT_TRUE(xdotool({"windowfocus", "--sync", other.window()}));
  EXPECT_EQ(platform::live::frontmost_pid(), other.pid());
  EXPECT_EQ(platform::live::window_title(live.pid()), kNightDrive);

  // A window manager's word wins over the input focus.
  ASSERT_TRUE(live.send("activate"));
  EXPECT_EQ(platform::live::frontmost_pid(), live.pid());
  ASSERT_TRUE(live.send("title Song A - Ableton Live 12 Suite"));
  EXPECT_EQ(platform::live::window_title(live.pid()), "Song A - Ableton Live 12 Suite");
  EXPECT_EQ(platform::live::window_title(other.pid()), std::nullopt);  // not in the client list
  live.kill();
  // The active window is gone: no pid, no error. The server drops a dead client's windows in its
  // own time, after the process is reaped.
  EXPECT_TRUE(eventually([] { return !platform::live::frontmost_pid(); }));
}

TEST(LiveProbe, AWindowWithoutItsPidOrWithALatinTitleIsStillRead) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty());
  DisplayScope scope(x.display());
  FakeLive live(x.display(), kWineArgv0, {"--no-pid", "--wm-name-only", "--title", "Café [Ré] - Ableton Live 12"});
  ASSERT_FALSE(live.window().empty());
  ASSERT_TRUE(xdotool({"windowfocus", "--sync", live.window()}));
  EXPECT_EQ(platform::live::frontmost_pid(), live.pid());  // from the X resource extension
  EXPECT_EQ(platform::live::window_title(live.pid()), "Café [Ré] - Ableton Live 12");
}

TEST(LiveProbe, WindowsAndServersThatVanishMidQueryEndNothing) {
  Xvfb x{Xvfb::Apart{}};
  ASSERT_FALSE(x.display().empty());
  DisplayScope scope(x.display());
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  std::atomic<std::int32_t> target{0};
  // A second thread asks as the detector does, on its own connection, without pause.
  std::thread asker([&] {
    while (!done) {
      if (auto pid = target.load()) {
        (void)platform::live::frontmost_pid();
        (void)platform::live::window_title(pid);
        (void)platform::idle_reading();
      }
      ++rounds;
    }
  });
  for (int i = 0; i < 5; ++i) {
    FakeLive live(x.display(), kWineArgv0, {"--title", kNightDrive});
    ASSERT_FALSE(live.window().empty());
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", live.window()}));
    ASSERT_TRUE(live.send("activate"));
    target = live.pid();
    int seen = rounds;
    ASSERT_TRUE(eventually([&] { return rounds > seen + 20; }));
    live.kill();
    seen = rounds;
    ASSERT_TRUE(eventually([&] { return rounds > seen + 20; }));
    EXPECT_EQ(platform::live::window_title(live.pid()), std::nullopt);
  }
  // The server itself goes away mid-query.
  int seen = rounds;
  x.stop();
  ASSERT_TRUE(eventually([&] { return rounds > seen + 20; }));
  done = true;
  asker.join();
  EXPECT_FALSE(platform::live::display_open());
  EXPECT_EQ(platform::live::frontmost_pid(), std::nullopt);
  EXPECT_EQ(platform::idle_reading(), std::nullopt);
}

TEST(LiveProbe, NoDisplayMeansNotTrustedAndSaysWhy) {
  DisplayScope scope("");
  const char* wayland = ::getenv("WAYLAND_DISPLAY");
  std::string saved = wayland ? wayland : "";
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_FALSE(platform::live::display_open());
  EXPECT_NE(platform::x11::why_no_display().find("Wayland session without an X display"), std::string::npos);
  ::unsetenv("WAYLAND_DISPLAY");
  EXPECT_EQ(platform::x11::why_no_display(), "there is no X display (DISPLAY is not set)");
  EXPECT_EQ(platform::live::window_title(1), std::nullopt);
  if (!saved.empty()) ::setenv("WAYLAND_DISPLAY", saved.c_str(), 1);
}

TEST(LiveProbe, IdleReadingAgreesWithTheScreensaverExtension) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty());
  DisplayScope scope(x.display());
  Display* own = XOpenDisplay(x.display().c_str());
  ASSERT_NE(own, nullptr);
  auto server_idle = [&] {
    XScreenSaverInfo info{};
    XScreenSaverQueryInfo(own, DefaultRootWindow(own), &info);
    return info.idle / 1000.0;
  };
  ASSERT_TRUE(eventually([&] { return server_idle() > 1.5; }));
  for (int round = 0; round < 2; ++round) {
    double before = server_idle();
    auto ours = platform::idle_reading();
    double after = server_idle();
    ASSERT_TRUE(ours);
    EXPECT_GE(*ours, before - 0.01);
    EXPECT_LE(*ours, after + 0.01);
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(20 + round), "20"}));
    // The server may take the move a moment after the tool returns: compare once it has.
    ASSERT_TRUE(eventually([&] { return server_idle() < 1.0; }));
  }
  double before = server_idle();
  auto ours = platform::idle_reading();
  double after = server_idle();
  ASSERT_TRUE(ours);
  EXPECT_GE(*ours, before - 0.01);
  EXPECT_LE(*ours, after + 0.01);
  EXPECT_LT(*ours, 1.5);
  XCloseDisplay(own);
}

}  // namespace

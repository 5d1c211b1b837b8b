// The Live detector and the live-time tracker in the real program: keldrin-web on a private X
// server, with the stand-in Live client in front.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "core/process.h"
#include "fake_live.h"
#include "scan_fixture.h"
#include "web_process.h"
#include "xvfb.h"

// Xlib last: its macros would change the names above.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

using namespace keldrin;
using namespace std::chrono_literals;
using keldrin::testing::FakeLive;
using keldrin::testing::WebProcess;
using keldrin::testing::Xvfb;

namespace {

constexpr const char* kWineArgv0 = R"(C:\ProgramData\Ableton\Live 12 Suite\Program\Ableton Live 12 Suite.exe)";
constexpr const char* kNightDrive = "Night Drive* [Night Drive Project] - Ableton Live 12 Suite";

template <class F>
bool eventually(F f, std::chrono::seconds limit = 30s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

// Collects the program's event stream on a thread of its own.
class EventStream {
 public:
  explicit EventStream(const WebProcess& web)
      : thread_([this, &web] {
          auto c = web.client();
          c.set_read_timeout(1, 0);
          while (!done_) {
            c.Get("/events", [&](const char* data, std::size_t n) {
              std::lock_guard l(mu_);
              text_.append(data, n);
              return !done_.load();
            });
          }
        }) {}
  ~EventStream() {
    done_ = true;
    thread_.join();
  }
  std::string text() {
    std::lock_guard l(mu_);
    return text_;
  }
  // How often "event: NAME" arrived after the first `from` characters.
  int count(const std::string& name, std::size_t from = 0) {
    auto t = text();
    int n = 0;
    for (auto at = t.find("event: " + name + "\n", from); at != std::string::npos;
         at = t.find("event: " + name + "\n", at + 1))
      ++n;
    return n;
  }

 private:
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::string text_;
  std::thread thread_;
};

bool xdotool(std::vector<std::string> args, const std::string& display) {
  args.insert(args.begin(), {"env", "DISPLAY=" + display, "xdotool"});
  auto r = process::run(args, {.timeout = 30s, .input = {}});
  return r && r->exit_code == 0;
}

TEST(LiveInTheProgram, DetectsTheSetCountsAMinuteOfWorkAndSurvivesLiveCrashing) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty());
  TempDir home;
  auto music = home / "music";
  write_set(music / "Night Drive Project" / "Night Drive.als", scanfx::set_xml(124));
  write_set(music / "Halo Project" / "Halo.als", scanfx::set_xml(90));

  WebProcess web(home, {{"DISPLAY", x.display()}});
  ASSERT_NE(web.port(), 0) << web.stderr_text();
  EventStream events(web);
  ASSERT_EQ(web.ipc("lib_add_root", {{"path", music.string()}}).first, 200);

  auto db_path = home / "data" / std::string(config::bundle_id) / "library.db";
  auto conn = db::Connection::open(db_path);
  ASSERT_TRUE(conn) << conn.error();
  std::optional<std::int64_t> song;
  ASSERT_TRUE(eventually([&] {
    auto r = conn->query_int("SELECT song_id FROM sets WHERE file_name = 'Night Drive.als'");
    return r && (song = *r).has_value();
  }));
  auto song_name = conn->query_text("SELECT name FROM songs WHERE id = ?1", *song);
  ASSERT_TRUE(song_name && *song_name);

  // Before Live: the program watches, nothing is counted. A Live on another display (another
  // desktop, another test's stand-in) is none of this desktop's.
  Xvfb elsewhere;
  ASSERT_FALSE(elsewhere.display().empty());
  FakeLive other(elsewhere.display(), kWineArgv0, {"--title", kNightDrive});
  ASSERT_FALSE(other.window().empty());
  auto state = [&] { return web.ipc("ableton_state").second; };
  ASSERT_TRUE(eventually([&] { return state()["trusted"] == true; }));
  std::this_thread::sleep_for(3s);  // a detector period with the other Live running
  EXPECT_EQ(state()["running"], false);

  FakeLive live(x.display(), kWineArgv0, {"--title", kNightDrive});
  ASSERT_FALSE(live.window().empty());
  ASSERT_TRUE(xdotool({"windowfocus", "--sync", live.window()}, x.display()));
  const auto focused_at = now_ms();
  ASSERT_TRUE(eventually([&] { return state()["song_id"] == *song; })) << state().dump();
  Json want = {{"running", true},
               {"frontmost", true},
               {"trusted", true},
               {"title", kNightDrive},
               {"set_name", "Night Drive"},
               {"project", "Night Drive Project"},
               {"unsaved", true},
               {"song_id", *song},
               {"song_name", **song_name}};
  // The focus reaches the detector a period after the song does on a loaded machine.
  EXPECT_TRUE(eventually([&] { return state() == want; })) << state().dump();

  // A minute of work with Live in front: input every 5 s.
  Display* own = XOpenDisplay(x.display().c_str());
  ASSERT_NE(own, nullptr);
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(30 + i % 2), "30"}, x.display()));
    if (i == 6) {
      // The idle seconds the pages get are the screensaver extension's.
      XScreenSaverInfo info{};
      XScreenSaverQueryInfo(own, DefaultRootWindow(own), &info);
      auto [status, secs] = web.ipc("idle_secs");
      ASSERT_EQ(status, 200);
      EXPECT_NEAR(secs.get<double>(), info.idle / 1000.0, 1.0);
    }
    std::this_thread::sleep_for(5s);
  }
  XCloseDisplay(own);
  const auto ended_at = now_ms();
  auto today = web.ipc("live_today").second;
  EXPECT_EQ(today["live"], true);
  auto st = conn->prepare("SELECT song_id, ended_at - started_at FROM live_time");
  ASSERT_TRUE(st);
  std::vector<std::pair<std::int64_t, std::int64_t>> rows;
  while (*st->step()) rows.emplace_back(st->int64(0), st->int64(1));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, *song);
  // From the first tick that saw Live in front (within one detector and one tracker period of the
  // focus) to the latest tick.
  EXPECT_LE(rows[0].second, ended_at - focused_at + 5'000);
  EXPECT_GE(rows[0].second, ended_at - focused_at - 15'000);
  EXPECT_NEAR(today["secs"].get<double>(), rows[0].second / 1000.0, 6.0);
  auto watched = conn->query_int("SELECT COUNT(*) FROM live_watch");
  EXPECT_EQ(*watched, std::optional<std::int64_t>(1));

  // A new set in Live: exactly one event, with no set and the title kept.
  std::size_t mark = events.text().size();
  ASSERT_TRUE(live.send("title Untitled - Ableton Live 12 Suite"));
  ASSERT_TRUE(eventually([&] { return state()["title"] == "Untitled - Ableton Live 12 Suite"; }));
  std::this_thread::sleep_for(5s);  // two more detector periods: no further event may come
  EXPECT_EQ(events.count("ableton", mark), 1) << events.text().substr(mark);
  auto now_state = state();
  EXPECT_EQ(now_state["set_name"], nullptr);
  EXPECT_EQ(now_state["project"], nullptr);
  EXPECT_EQ(now_state["unsaved"], false);
  EXPECT_EQ(now_state["song_id"], nullptr);

  // Live crashes while the program asks about its window: the program goes on.
  live.kill();
  ASSERT_TRUE(eventually([&] { return state()["running"] == false; }));
  EXPECT_EQ(::kill(web.pid(), 0), 0);
  EXPECT_EQ(state()["title"], nullptr);
  EXPECT_EQ(web.stderr_text().find("live time:"), std::string::npos) << web.stderr_text();
}

}  // namespace

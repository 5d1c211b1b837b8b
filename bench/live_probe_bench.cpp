// One Live detector tick (the /proc search, the frontmost window, the title, the title rules and the
// song match in a library of 5,000 sets) with the stand-in Live client in front on a private X
// server. Beside it, the same question asked the usual way from a shell: `xdotool getactivewindow
// getwindowname` plus the same /proc search.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "../tests/unit/fake_live.h"
#include "../tests/unit/xvfb.h"
#include "core/process.h"
#include "fixture.h"
#include "library/library.h"
#include "platform/live_probe.h"
#include "sessions/ableton.h"

using namespace keldrin;

namespace {

struct Scene {
  keldrin::testing::Xvfb x;
  std::filesystem::path dir;
  std::shared_ptr<Library> lib;
  std::unique_ptr<keldrin::testing::FakeLive> live;
  bool ready = false;

  Scene() {
    if (x.display().empty()) return;
    ::setenv("DISPLAY", x.display().c_str(), 1);
    dir = bench::temp_dir();
    auto l = bench::open_library(dir);
    if (!l) return;
    lib = *l;
    {
      auto c = lib->conn.lock();
      (void)c->exec("BEGIN");
      for (int i = 0; i < 5000; ++i) {
        auto name = "Song " + std::to_string(i);
        (void)c->execute("INSERT INTO songs(id, name, folder, group_key, created_at) VALUES(?1, ?2, ?3, ?4, 0)",
                         std::int64_t{i + 1}, name, "/m/" + name, "song " + std::to_string(i));
        (void)c->execute(
            "INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, size, first_seen) "
            "VALUES(?1, ?2, ?3, ?4, ?5, ?6, 0, 1, 0)",
            "/m/" + name + "/" + name + " Project/" + name + ".als", std::int64_t{i + 1},
            "/m/" + name + "/" + name + " Project", name + ".als", "song " + std::to_string(i), std::int64_t{i});
      }
      (void)c->exec("COMMIT");
    }
    live = std::make_unique<keldrin::testing::FakeLive>(
        x.display(), R"(C:\ProgramData\Ableton\Live 12 Suite\Program\Ableton Live 12 Suite.exe)",
        std::vector<std::string>{"--title", "Song 4711* [Song 4711 Project] - Ableton Live 12 Suite"});
    // xdotool's getactivewindow needs a window manager's word; the fake gives it.
    ready = !live->window().empty() && live->send("activate");
  }
  ~Scene() {
    live.reset();
    lib.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

void BM_DetectorTick(benchmark::State& state) {
  auto& s = scene();
  if (!s.ready) return state.SkipWithError("no X server or stand-in Live");
  for (auto _ : state) {
    auto st = ableton::read_state(ableton::system_probe(), s.lib.get());
    if (st.song_id != 4712) return state.SkipWithError("the song was not matched");
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_DetectorTick)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_XdotoolAndProcessScan(benchmark::State& state) {
  auto& s = scene();
  if (!s.ready) return state.SkipWithError("no X server or stand-in Live");
  for (auto _ : state) {
    auto pid = platform::live::find_live();
    auto r = process::run({"xdotool", "getactivewindow", "getwindowname"});
    if (!pid || !r || r->exit_code != 0) return state.SkipWithError("xdotool failed");
    benchmark::DoNotOptimize(r->out);
  }
}
BENCHMARK(BM_XdotoolAndProcessScan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// From a pull file moved into the sync folder to the "artist-changed" event on /events of
// keldrin-web, whose watch waits for 800 ms of quiet before it reads. Beside it, in the same run,
// `inotifywait -e moved_to` on another folder: the bare notice of the same move. The figure to
// watch is ours minus the peer, against the 800 ms of quiet plus 200 ms.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "core/config.h"
#include "core/db.h"
#include "fixture.h"

namespace fs = std::filesystem;
using namespace keldrin;
using Clock = std::chrono::steady_clock;

namespace {

// Measures how long a file move takes to show up as an event from the web host, and as a line from
// inotifywait. Both benchmarks share one fixture, which switches sync on in the database, starts
// the host and keeps a reader thread on its event stream. The reader counts events in an atomic,
// and the first benchmark polls that count after each move. Files are written in a staging folder
// and then renamed, so only the move and what follows it are timed.
struct Fixture {
  fs::path home = bench::temp_dir();
  fs::path data = home / "data" / std::string(config::bundle_id);
  fs::path staging = home / "staging";
  std::atomic<int> events{0};
  std::unique_ptr<bench::WebHost> web;
  std::thread reader;

  Fixture() {
    fs::create_directories(staging);
    {
      // The inner scope drops the lock and this library handle before the host starts, with the
      // setting already stored.
      auto opened = bench::open_library(data);
      if (!opened) std::abort();
      auto c = (*opened)->conn.lock();
      (void)c->exec("INSERT INTO settings(key, value) VALUES('tavolin_sync', 'true') "
                    "ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    }
    web = std::make_unique<bench::WebHost>(home);
    if (!web->ready()) return;
    reader = std::thread([this] {
      auto c = web->client();
      std::string got;
      c.Get("/events", [&](const char* d, std::size_t n) {
        // Text is collected across chunks, since an event name may arrive split between two of
        // them.
        got.append(d, n);
        for (auto at = got.find("event: artist-changed"); at != std::string::npos; at = got.find("event: artist-changed")) {
          ++events;
          // Cutting one character past the match start is enough to stop the same event from being
          // counted twice, and keeps what follows it.
          got.erase(0, at + 1);
        }
        return !stopping;
      });
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the watch and the stream settle
    // Events that arrived while settling must not count for the first move.
    events = 0;
  }
  ~Fixture() {
    stopping = true;
    // The reader's callback checks stopping only when data arrives, so the host is let go before
    // the join.
    web.reset();
    if (reader.joinable()) reader.join();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  std::atomic<bool> stopping{false};
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

fs::path staged(const fs::path& folder, int n) {
  fs::path p = folder / ("pull-" + std::to_string(n) + ".json");
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // moved. The number makes both name and content new each time.
  std::ofstream(p) << R"({"days":[{"id":"2026-01-01","data":{"reels":)" << n << R"(},"updatedAt":"2026-01-01T10:00:00Z"}]})";
  return p;
}

void BM_MoveToEvent(benchmark::State& state) {
  auto& f = fixture();
  if (!f.web->ready()) return state.SkipWithError("keldrin-web did not start");
  const fs::path sync = f.data / "sync";
  int n = 0;
  for (auto _ : state) {
    const fs::path from = staged(f.staging, ++n);
    // Read before the move, so a quick event can't be missed.
    const int before = f.events;
    const auto t0 = Clock::now();
    fs::rename(from, sync / from.filename());
    while (f.events == before && Clock::now() - t0 < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (f.events == before) {
      state.SkipWithError("no event");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

void BM_Inotifywait(benchmark::State& state) {
  auto& f = fixture();
  const fs::path watched = f.home / "watched";
  fs::create_directories(watched);
  FILE* p = ::popen(("inotifywait -m -q -e moved_to " + watched.string()).c_str(), "r");
  if (!p) return state.SkipWithError("inotifywait did not start (package inotify-tools)");
  // fgets below has no time limit, so the watch needs to be in place before the first move.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  char line[4096];
  // Numbers start at 1001 here, apart from the 1 to 10 of the other benchmark.
  int n = 1000;
  for (auto _ : state) {
    const fs::path from = staged(f.staging, ++n);
    const auto t0 = Clock::now();
    fs::rename(from, watched / from.filename());
    if (!std::fgets(line, sizeof line, p)) {
      state.SkipWithError("inotifywait said nothing (package inotify-tools)");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  // With -m inotifywait runs until it is killed, and pclose waits for its child to end, so the
  // kill has to come between the two.
  std::fflush(nullptr);
  (void)std::system(("pkill -f 'inotifywait -m -q -e moved_to " + watched.string() + "'").c_str());
  ::pclose(p);
}

BENCHMARK(BM_MoveToEvent)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_Inotifywait)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

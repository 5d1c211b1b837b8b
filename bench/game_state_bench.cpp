// The game state over a long history: 100,000 activity events over two years and 500 songs.
// Beside it, on the same database file, the sqlite3 shell reading the whole log in time order.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "core/clock.h"
#include "core/memory.h"
#include "fixture.h"
#include "game/log.h"
#include "game/state.h"
#include "library/library.h"

extern char** environ;

constexpr int kEvents = 100'000;

using namespace keldrin;

namespace {

constexpr int kSongs = 500;
constexpr std::int64_t kDayMs = 86'400'000;

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<Library> lib;

  explicit Fixture(int events = kEvents) {
    dir = bench::temp_dir();
    lib = *bench::open_library(dir / "data");
    auto c = lib->conn.lock();
    (void)c->exec("BEGIN");
    const std::int64_t now = keldrin::now_ms();
    const std::int64_t start = now - 730 * kDayMs;
    auto song = *c->prepare(
        "INSERT INTO songs(id, name, folder, group_key, created_at, stage) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    auto set = *c->prepare(
        "INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, size, first_seen) "
        "VALUES(?1, ?2, '/m', 'x.als', 'k', ?3, 0, 1, 0)");
    const char* stages[] = {"Idea", "Sketch / Drop", "Arrangement", "Mixdown", "Master", "Ready"};
    for (int i = 1; i <= kSongs; ++i) {
      std::string name = "Song " + std::to_string(i);
      (void)song.bind_all(std::int64_t{i}, name, "/m/" + name, name, start + std::int64_t{i} * 1000, stages[i % 6]);
      (void)song.run();
      song.reset();
      (void)set.bind_all("/m/" + name + ".als", std::int64_t{i}, now - (i % 120) * kDayMs);
      (void)set.run();
      set.reset();
    }
    auto ev = *c->prepare("INSERT INTO events(id, type, at, song_id, xp, data) VALUES(?1, ?2, ?3, ?4, 0, ?5)");
    for (int i = 0; i < events; ++i) {
      const std::int64_t at = start + std::int64_t{i} * (730 * kDayMs / events);
      const std::int64_t s = i % kSongs + 1;
      std::string type, data;
      switch (i % 10) {
        case 0: case 1: case 2:
          type = "session_ended", data = R"({"minutes":)" + std::to_string(10 + i % 50) + R"(,"preset":"Deep work"})";
          break;
        case 3: case 4:
          type = "save_time", data = R"({"minutes":)" + std::to_string(5 + i % 30) + "}";
          break;
        case 5: type = "set_saved", data = R"({"new_version":true,"file":"x.als"})"; break;
        case 6: type = "bounce_added", data = R"({"file":"b.wav","history":false})"; break;
        case 7: type = "stage_advanced", data = R"({"from":"Idea","to":"Mixdown"})"; break;
        case 8: type = "note_cleared", data = R"({"text":"fix the hats"})"; break;
        default: type = i % 20 == 9 ? "song_finished" : "task_done", data = "{}"; break;
      }
      (void)ev.bind_all("e" + std::to_string(i), type, at, s, data);
      (void)ev.run();
      ev.reset();
    }
    (void)c->exec("COMMIT; ANALYZE; PRAGMA wal_checkpoint(TRUNCATE)");
    // The first evaluation draws the periods and hands out the awards; the runs below measure
    // the steady state a page sees on every later request.
    (void)game::evaluate(*c, lib->events_path);
  }
  ~Fixture() {
    lib.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

Fixture& fixture_of(int events) {
  static std::map<int, std::unique_ptr<Fixture>> all;
  auto& f = all[events];
  if (!f) f = std::make_unique<Fixture>(events);
  return *f;
}

double cpu_ms(const rusage& r) {
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

void BM_GameState(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto c = f.lib->conn.lock();
    auto r = game::evaluate(*c, f.lib->events_path);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GameState)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// One load of the log with its marks, the unit the evaluation is built from.
void BM_LoadEvents(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto c = f.lib->conn.lock();
    auto r = game::load_events(*c);
    if (!r || r->size() < static_cast<std::size_t>(kEvents)) state.SkipWithError("short log");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LoadEvents)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The peer: the sqlite3 shell, started afresh, reading the whole log in time order to /dev/null.
void BM_Sqlite3ReadLog(benchmark::State& state) {
  auto& f = fixture();
  std::string db = (f.dir / "data" / "library.db").string();
  std::string sql = "SELECT id,type,at,song_id,data FROM events ORDER BY at";
  std::string prog = "sqlite3";
  double child_cpu_ms = 0;
  for (auto _ : state) {
    rusage used{};
    if (!bench::run_quiet({prog, db, sql}, &used)) {
      state.SkipWithError("sqlite3 failed (package sqlite3)");
      break;
    }
    child_cpu_ms += cpu_ms(used);
  }
  state.counters["cpu_ms"] = benchmark::Counter(child_cpu_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Sqlite3ReadLog)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The game state as the command keeps it: its log and its last answer stay between calls. The
// first call (log loaded afresh, nothing kept) and an unchanged second call, each beside the sqlite3 shell reading the
// whole log in time order, alternating, at 100,000 and 1,600,000 events; ratios of medians. The
// shell prints its rows to /dev/null; it parses no data and scores nothing, which we do.
double wall_ms(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double sqlite3_log_ms(const Fixture& f) {
  std::string db = (f.dir / "data" / "library.db").string();
  std::string sql = "SELECT id,type,at,song_id,data FROM events ORDER BY at";
  std::string prog = "sqlite3";
  std::vector<char*> argv{prog.data(), db.data(), sql.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const auto t = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return wall_ms(t);
}

// Bytes malloc hands out, the large blocks it maps on their own included.
std::size_t malloc_in_use() {
  const auto m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

std::int64_t rss_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  return 0;
}

void BM_GameStateKept(benchmark::State& state) {
  // As both programs run: freed memory stays for the next large answer.
  memory::keep_freed_memory();
  const int events = static_cast<int>(state.range(0));
  auto& f = fixture_of(events);
  std::vector<double> first, second, peer;
  std::int64_t log_kb = 0;
  {
    auto c = f.lib->conn.lock();
    auto kb = c->query_int(
        "SELECT SUM(pgsize) / 1024 FROM dbstat WHERE name IN (SELECT name FROM sqlite_schema WHERE tbl_name = 'events')");
    log_kb = kb ? kb->value_or(0) : 0;
  }
  std::int64_t grown_kb = 0;
  std::size_t held = 0;
  const int rounds = events > 1'000'000 ? 3 : 7;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      const bool peer_first = r % 2;
      if (peer_first) peer.push_back(sqlite3_log_ms(f));
      {
        auto c = f.lib->conn.lock();
        const std::int64_t before = rss_kb();
        const std::size_t in_use = malloc_in_use();
        auto kept = std::make_unique<game::KeptState>(*c, *f.lib);
        auto t = std::chrono::steady_clock::now();
        auto a = kept->evaluate(f.lib->events_path);
        first.push_back(wall_ms(t));
        grown_kb = std::max(grown_kb, rss_kb() - before);
        held = std::max(held, malloc_in_use() - in_use);
        t = std::chrono::steady_clock::now();
        auto b = kept->evaluate(f.lib->events_path);
        second.push_back(wall_ms(t));
        if (!a || !b) return state.SkipWithError("no game state");
        if (*a != *b) return state.SkipWithError("the second answer differs from the first");
      }
      if (!peer_first) peer.push_back(sqlite3_log_ms(f));
      if (peer.back() < 0) return state.SkipWithError("sqlite3 failed (package sqlite3)");
    }
  }
  const double p = median(peer);
  state.counters["first_ms"] = median(first);
  state.counters["second_ms"] = median(second);
  state.counters["sqlite3_ms"] = p;
  state.counters["first_ratio"] = median(first) / p;
  state.counters["second_ratio"] = median(second) / p;
  state.counters["log_MB"] = log_kb / 1024.0;
  state.counters["rss_growth_MB"] = grown_kb / 1024.0;
  // What the kept state holds after its first call (the loaded log and the answer), to the log.
  state.counters["held_MB"] = held / 1048576.0;
  state.counters["held_ratio"] = log_kb > 0 ? held / 1024.0 / log_kb : 0;
}
BENCHMARK(BM_GameStateKept)->Arg(100'000)->Arg(1'600'000)->Iterations(1)->Unit(benchmark::kSecond);

// How long the kept state holds the library's lock beside the whole call, as the command calls it:
// the first call (the whole log is new), then calls after a few rows came in (what the page sees
// after a bounce or a task), each timed from the lock taken to the answer. Held: from the start to
// the lock let go plus from the lock taken again to the end (all of it when the call worked the
// state out under the lock). Ratios of medians.
void BM_GameStateLockHeld(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  auto& f = fixture_of(events);
  using Clock = std::chrono::steady_clock;
  std::vector<double> whole, held, first_whole, first_held;
  int split_calls = 0, calls = 0;
  static int batch = 0;
  for (auto _ : state) {
    std::unique_ptr<game::KeptState> kept;
    {
      auto c = f.lib->conn.lock();
      kept = std::make_unique<game::KeptState>(*c, *f.lib);
    }
    Clock::time_point let_go, taken;
    bool split = false;
    kept->on_phase([&](game::KeptState::Phase p) {
      if (p == game::KeptState::Phase::compute) {
        let_go = Clock::now();
        split = true;
      } else {
        taken = Clock::now();
      }
    });
    auto call = [&](std::vector<double>& w, std::vector<double>& h) {
      split = false;
      auto c = f.lib->conn.lock();
      const auto t0 = Clock::now();
      auto r = kept->evaluate(c, f.lib->events_path);
      const auto t1 = Clock::now();
      if (!r) return false;
      auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
      w.push_back(ms(t1 - t0));
      h.push_back(split ? ms(let_go - t0) + ms(t1 - taken) : ms(t1 - t0));
      return true;
    };
    if (!call(first_whole, first_held)) return state.SkipWithError("no game state");
    for (int r = 0; r < 7; ++r) {
      {
        auto c = f.lib->conn.lock();
        const std::int64_t at = keldrin::now_ms() - 3 * kDayMs;
        for (int i = 0; i < 3; ++i) {
          const std::string id = "lock-" + std::to_string(batch) + "-" + std::to_string(i);
          (void)c->execute("INSERT INTO events(id, type, at, song_id, xp, data) VALUES(?1, ?2, ?3, 1, 0, ?4)", id,
                           i == 2 ? "task_done" : "bounce_added", at + i,
                           i == 2 ? "{}" : R"({"file":"b.wav","history":true})");
        }
        ++batch;
      }
      if (!call(whole, held)) return state.SkipWithError("no game state");
      ++calls;
      split_calls += split;
    }
  }
  state.counters["first_ms"] = median(first_whole);
  state.counters["first_held_ms"] = median(first_held);
  state.counters["first_held_ratio"] = median(first_held) / median(first_whole);
  state.counters["after_rows_ms"] = median(whole);
  state.counters["after_rows_held_ms"] = median(held);
  state.counters["after_rows_held_ratio"] = median(held) / median(whole);
  // Calls that worked the state out with the lock let go (the others had an award to write).
  state.counters["split_calls"] = calls > 0 ? static_cast<double>(split_calls) / calls : 0;
}
BENCHMARK(BM_GameStateLockHeld)->Arg(100'000)->Arg(1'600'000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// The song list over HTTP as the library grows (5,000, 20,000 and 80,000 songs, four sets each,
// with sessions, tasks, notes and analysed exports), each answer beside the sqlite3 shell running
// the list's own queries on the same file: the two alternate within one run, each round starting
// with the other one, and the ratio is of their medians. The shell writes its rows to /dev/null
// as text; it builds no JSON and sends nothing, which our answer does. Our client reads the
// answer as curl does (large reads into one buffer) and counts its bytes, keeping none of them.
// "After a change" writes one song's notes from another connection before each of our answers
// (the same length each time, so every answer has the same size); "unchanged" writes nothing,
// and fails when the file's data version moved while it was measured.
// Then: an idle keldrin-web watched from another connection for 60 s (`PRAGMA data_version`).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "bounces/analysis.h"
#include "fixture.h"
#include "library/library.h"
#include "library/songs.h"
#include "core/config.h"

extern char** environ;

using namespace keldrin;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Fixture {
  std::filesystem::path dir;  // the home folder; the library lies where keldrin-web looks for it
  std::filesystem::path db;
  std::shared_ptr<Library> lib;

  explicit Fixture(int songs) {
    dir = bench::temp_dir();
    auto data_dir = dir / "data" / std::string(config::bundle_id);
    lib = *bench::open_library(data_dir);
    db = data_dir / "library.db";
    auto c = lib->conn.lock();
    (void)c->exec("BEGIN");
    auto song = *c->prepare(
        "INSERT INTO songs(id, name, folder, group_key, created_at, tags, genre, stage) "
        "VALUES(?1, ?2, ?3, ?4, ?5, '[\"dark\",\"club\"]', 'House', 'Mixdown')");
    for (int i = 1; i <= songs; ++i) {
      std::string name = "Song " + std::to_string(i);
      (void)song.bind_all(std::int64_t{i}, name, "/music/" + name, name, std::int64_t{1'700'000'000'000} + i);
      (void)song.run();
      song.reset();
    }
    auto set = *c->prepare(
        "INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, size, backups, info, "
        "parser_version, first_seen) VALUES(?1, ?2, ?3, ?4, 'k', ?5, ?6, 123456, 3, ?7, 1, 0)");
    for (int i = 0; i < songs * 4; ++i) {
      int song_id = i % songs + 1;
      std::string file = "Song " + std::to_string(song_id) + " " + std::to_string(i / songs + 1) + ".als";
      std::string folder = "/music/Song " + std::to_string(song_id) + " Project";
      std::string info =
          R"({"live_version":"Ableton Live 12.1.5","bpm":)" + std::to_string(90 + i % 60) +
          R"(.5,"audio_tracks":8,"midi_tracks":12,"return_tracks":2,"group_tracks":3,"length_beats":384.0,)"
          R"("locators":[{"time":0.0,"name":"Intro"},{"time":64.0,"name":"Drop"},{"time":192.0,"name":"Break"}],)"
          R"("plugins":["Ember EQ","Glasswing","Pro Verb","Saturn Drive","Serum X"],"key":"D# Minor"})";
      (void)set.bind_all(folder + "/" + file, std::int64_t{song_id}, folder, file,
                         std::int64_t{1'700'000'000'000} + i * 1000, std::int64_t{1'690'000'000'000}, info);
      (void)set.run();
      set.reset();
    }
    (void)c->exec(fmt::format(R"sql(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0} * 10)
      INSERT INTO sessions(id, song_id, started_at, ended_at, active_ms) SELECT 's' || i, i % {0} + 1, i, i + 60000, 60000 FROM n;
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0} * 4)
      INSERT INTO tasks(song_id, text, done, created_at) SELECT i % {0} + 1, 'task', i % 3 = 0, i FROM n;
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0} * 2)
      INSERT INTO notes(song_id, text, done, created_at) SELECT i % {0} + 1, 'note', i % 2, i FROM n;
      -- Exports named after their sets, already matched and analysed: the bounce scan at start and
      -- the loudness worker have nothing to write while we measure.
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0} * 2),
        b(i, song, k) AS (SELECT i, i % {0} + 1, (i - 1) / {0} + 1 FROM n)
      INSERT INTO bounces(path, song_id, set_path, file_name, mtime, size, first_seen, analyzed_v)
        SELECT '/bounces/Song ' || song || ' ' || k || '.wav', song,
               '/music/Song ' || song || ' Project/Song ' || song || ' ' || k || '.als',
               'Song ' || song || ' ' || k || '.wav', i, 1000, 0, {1} FROM b;
      -- A root that is not there keeps its sets through keldrin-web's scan at start.
      INSERT INTO roots(path, added_at) VALUES ('/music', 0);
      COMMIT; ANALYZE;
    )sql",
                              songs, bounces::ANALYSIS_VERSION));
    (void)c->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  ~Fixture() {
    lib.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // A change the page would reload after, from this program's connection: one song's notes,
  // between two texts of one length.
  void touch() {
    (void)lib->conn.lock()->exec("UPDATE songs SET notes = CASE notes WHEN 'a' THEN 'b' ELSE 'a' END WHERE id = 1");
  }
  // Moves with every commit of another connection (keldrin-web's).
  std::int64_t data_version() const {
    auto v = lib->conn.lock()->query_int("PRAGMA data_version");
    return v ? v->value_or(-1) : -1;
  }
};

// The sqlite3 shell, started afresh, running the list's two queries: its wall time, or < 0.
double sqlite3_ms(const Fixture& f) {
  std::string db = f.db.string();
  std::string sql = library::list_queries();
  std::string prog = "sqlite3";
  std::vector<char*> argv{prog.data(), db.data(), sql.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const auto t = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ms_since(t);
}

// Ours and the peer in alternating rounds; `changed` touches a song before each of our answers.
void alternate(benchmark::State& state, Fixture& f, const bench::WebHost& w, bool changed, int rounds,
               int songs) {
  std::vector<double> ours, peer;
  if (changed) f.touch();
  const std::size_t bytes = w.call_size("lib_list");
  if (!bytes) return state.SkipWithError("no answer");
  const std::int64_t version = f.data_version();
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      for (int side = 0; side < 2; ++side) {
        if ((side + r) % 2 == 0) {
          if (changed) f.touch();
          const auto t = Clock::now();
          if (std::size_t got = w.fetch_size("lib_list"); got != bytes) {
            static std::string why;
            why = fmt::format("an answer of {} bytes, {} before", got, bytes);
            return state.SkipWithError(why.c_str());
          }
          ours.push_back(ms_since(t));
        } else {
          double ms = sqlite3_ms(f);
          if (ms < 0) return state.SkipWithError("sqlite3 failed (package sqlite3)");
          peer.push_back(ms);
        }
      }
    }
  }
  if (!changed && f.data_version() != version) return state.SkipWithError("the database changed while measured");
  const double o = median(ours), p = median(peer);
  state.counters["us_per_song"] = o * 1e3 / songs;
  state.counters["ours_ms"] = o;
  state.counters["sqlite3_ms"] = p;
  state.counters["ratio"] = p > 0 ? o / p : 0;
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}

struct Scale {
  std::unique_ptr<Fixture> f;
  std::unique_ptr<bench::WebHost> w;
  bool ready = false;
};

// keldrin-web scans its roots at start, writing to the library; it is measured after that.
bool settled(const bench::WebHost& w) {
  for (int i = 0; w.ready() && i < 1200; ++i) {
    if (w.call("lib_state").find("\"scanning\":false") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

Scale& scale(int songs) {
  static std::map<int, Scale> all;
  Scale& s = all[songs];
  if (!s.f) {
    s.f = std::make_unique<Fixture>(songs);
    s.w = std::make_unique<bench::WebHost>(s.f->dir);
    s.ready = settled(*s.w);
  }
  return s;
}

int rounds_for(int songs) { return songs >= 80'000 ? 3 : songs >= 20'000 ? 5 : 9; }

void BM_ListHttp_AfterChange(benchmark::State& state) {
  const int songs = static_cast<int>(state.range(0));
  auto& s = scale(songs);
  if (!s.ready) return state.SkipWithError("keldrin-web did not start");
  alternate(state, *s.f, *s.w, true, rounds_for(songs), songs);
}
BENCHMARK(BM_ListHttp_AfterChange)->Arg(5'000)->Arg(20'000)->Arg(80'000)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ListHttp_Unchanged(benchmark::State& state) {
  const int songs = static_cast<int>(state.range(0));
  auto& s = scale(songs);
  if (!s.ready) return state.SkipWithError("keldrin-web did not start");
  alternate(state, *s.f, *s.w, false, rounds_for(songs), songs);
}
BENCHMARK(BM_ListHttp_Unchanged)->Arg(5'000)->Arg(20'000)->Arg(80'000)->Iterations(1)->Unit(benchmark::kSecond);

// An idle program: commits to its database seen from another connection over 60 s, after the
// first 10 s of its life (the scan at start and the first tracker tick) have passed.
void BM_IdleWrites(benchmark::State& state) {
  auto& s = scale(5'000);
  if (!s.ready) return state.SkipWithError("keldrin-web did not start");
  auto other = db::Connection::open(s.f->db);
  if (!other) return state.SkipWithError("no connection");
  int commits = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    auto seen = other->query_int("PRAGMA data_version")->value_or(-1);
    for (int i = 0; i < 60; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      auto v = other->query_int("PRAGMA data_version")->value_or(-1);
      if (v != seen) ++commits, seen = v;
    }
  }
  state.counters["commits_in_60s"] = commits;
}
BENCHMARK(BM_IdleWrites)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

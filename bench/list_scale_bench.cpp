// The song list over HTTP as the library grows (5,000, 20,000 and 80,000 songs, four sets each,
// with sessions, tasks, notes and analysed exports), each answer beside the sqlite3 shell running
// the list's own queries on the same file: the two alternate within one run, each round starting
// with the other one, and the ratio is of their medians. The shell writes its rows to /dev/null
// as text; it builds no JSON and sends nothing, which our answer does.
// Then: an idle keldrin-web watched from another connection for 60 s (`PRAGMA data_version`).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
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
    std::string tmpl = (std::filesystem::temp_directory_path() / "keldrin-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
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
      -- Exports already analysed: the loudness worker has nothing to write while we measure.
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0} * 2)
      INSERT INTO bounces(path, song_id, file_name, mtime, size, first_seen, analyzed_v)
        SELECT '/bounces/b' || i || '.wav', i % {0} + 1, 'b' || i || '.wav', i, 1000, 0, {1} FROM n;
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
  // A change the page would reload after, from this program's connection: one song's notes.
  void touch() {
    static int n = 0;
    (void)lib->conn.lock()->execute("UPDATE songs SET notes = ?1 WHERE id = 1", std::to_string(++n));
  }
};

// keldrin-web (built beside this program) on the fixture's home folder, as the page talks to it.
class WebHost {
 public:
  explicit WebHost(const Fixture& f) {
    auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "keldrin-web";
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string_view v = *e;
      if (!v.starts_with("HOME=") && !v.starts_with("XDG_DATA_HOME=") && !v.starts_with("XDG_CONFIG_HOME="))
        envs.emplace_back(v);
    }
    envs.push_back("HOME=" + f.dir.string());
    envs.push_back("XDG_DATA_HOME=" + (f.dir / "data").string());
    envs.push_back("XDG_CONFIG_HOME=" + (f.dir / "config").string());
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = bin.string();
    std::vector<char*> argv{path.data(), nullptr};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    std::string line;
    auto until = Clock::now() + std::chrono::seconds(120);
    while (line.find('\n') == std::string::npos && Clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      auto n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    std::smatch m;
    static const std::regex re(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))");
    if (std::regex_search(line, m, re)) port_ = std::stoi(m[1]), token_ = m[2];
    // The scan at start writes to the library; measure after it.
    for (int i = 0; ready() && i < 1200; ++i) {
      auto r = call("lib_state");
      if (r && r->body.find("\"scanning\":false") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~WebHost() {
    if (pid_ > 0) ::kill(pid_, SIGTERM), ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return port_ > 0; }
  // One call on a fresh connection, uncompressed: the size of the answer, 0 on any failure.
  size_t list() const {
    auto r = call("lib_list");
    return r && r->status == 200 ? r->body.size() : 0;
  }
  httplib::Result call(const std::string& command) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(300, 0);
    httplib::Headers h{{"X-Keldrin-Token", token_}, {"Accept-Encoding", "identity"}};
    return c.Post("/ipc/" + command, h, "{}", "application/json");
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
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
void alternate(benchmark::State& state, Fixture& f, WebHost& w, bool changed, int rounds) {
  std::vector<double> ours, peer;
  size_t bytes = w.list();
  if (!bytes) return state.SkipWithError("no answer");
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      for (int side = 0; side < 2; ++side) {
        if ((side + r) % 2 == 0) {
          if (changed) f.touch();
          const auto t = Clock::now();
          if (w.list() != bytes) return state.SkipWithError("wrong answer");
          ours.push_back(ms_since(t));
        } else {
          double ms = sqlite3_ms(f);
          if (ms < 0) return state.SkipWithError("sqlite3 failed (package sqlite3)");
          peer.push_back(ms);
        }
      }
    }
  }
  const double o = median(ours), p = median(peer);
  state.counters["ours_ms"] = o;
  state.counters["sqlite3_ms"] = p;
  state.counters["ratio"] = p > 0 ? o / p : 0;
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}

struct Scale {
  std::unique_ptr<Fixture> f;
  std::unique_ptr<WebHost> w;
};

Scale& scale(int songs) {
  static std::map<int, Scale> all;
  Scale& s = all[songs];
  if (!s.f) {
    s.f = std::make_unique<Fixture>(songs);
    s.w = std::make_unique<WebHost>(*s.f);
  }
  return s;
}

int rounds_for(int songs) { return songs >= 80'000 ? 3 : songs >= 20'000 ? 5 : 9; }

void BM_ListHttp_AfterChange(benchmark::State& state) {
  const int songs = static_cast<int>(state.range(0));
  auto& s = scale(songs);
  if (!s.w->ready()) return state.SkipWithError("keldrin-web did not start");
  alternate(state, *s.f, *s.w, true, rounds_for(songs));
}
BENCHMARK(BM_ListHttp_AfterChange)->Arg(5'000)->Arg(20'000)->Arg(80'000)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ListHttp_Unchanged(benchmark::State& state) {
  const int songs = static_cast<int>(state.range(0));
  auto& s = scale(songs);
  if (!s.w->ready()) return state.SkipWithError("keldrin-web did not start");
  alternate(state, *s.f, *s.w, false, rounds_for(songs));
}
BENCHMARK(BM_ListHttp_Unchanged)->Arg(5'000)->Arg(20'000)->Arg(80'000)->Iterations(1)->Unit(benchmark::kSecond);

// An idle program: commits to its database seen from another connection over 60 s, after the
// first 10 s of its life (the scan at start and the first tracker tick) have passed.
void BM_IdleWrites(benchmark::State& state) {
  auto& s = scale(5'000);
  if (!s.w->ready()) return state.SkipWithError("keldrin-web did not start");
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

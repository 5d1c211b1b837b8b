// The song list over a large library: 5,000 songs, 20,000 sets with parsed contents, and the
// sessions, tasks, notes and exports of an active user. Beside it, on the same database file, the
// sqlite3 shell running the list's own queries, and the whole answer over HTTP from keldrin-web.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/config.h"
#include "fixture.h"
#include "host/dispatch.h"
#include "library/library.h"
#include "library/songs.h"

extern char** environ;

using namespace keldrin;

namespace {

constexpr int kSongs = 5000;
constexpr int kSets = 20000;

struct Fixture {
  std::filesystem::path dir;  // the home folder; the library lies where keldrin-web looks for it
  std::filesystem::path data_dir;
  std::shared_ptr<Library> lib;

  Fixture() {
    dir = bench::temp_dir();
    data_dir = dir / "data" / std::string(config::bundle_id);
    lib = *bench::open_library(data_dir);
    auto c = lib->conn.lock();
    (void)c->exec("BEGIN");
    auto song = *c->prepare(
        "INSERT INTO songs(id, name, folder, group_key, created_at, tags, genre, stage) "
        "VALUES(?1, ?2, ?3, ?4, ?5, '[\"dark\",\"club\"]', 'House', 'Mixdown')");
    for (int i = 1; i <= kSongs; ++i) {
      std::string name = "Song " + std::to_string(i);
      (void)song.bind_all(std::int64_t{i}, name, "/music/" + name, name, std::int64_t{1'700'000'000'000} + i);
      (void)song.run();
      song.reset();
    }
    auto set = *c->prepare(
        "INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, size, backups, info, "
        "parser_version, first_seen) VALUES(?1, ?2, ?3, ?4, 'k', ?5, ?6, 123456, 3, ?7, 1, 0)");
    for (int i = 0; i < kSets; ++i) {
      int song_id = i % kSongs + 1;
      std::string file = "Song " + std::to_string(song_id) + " " + std::to_string(i / kSongs + 1) + ".als";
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
    (void)c->exec(R"sql(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)
      INSERT INTO sessions(id, song_id, started_at, ended_at, active_ms) SELECT 's' || i, i % 5000 + 1, i, i + 60000, 60000 FROM n;
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
      INSERT INTO tasks(song_id, text, done, created_at) SELECT i % 5000 + 1, 'task', i % 3 = 0, i FROM n;
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
      INSERT INTO notes(song_id, text, done, created_at) SELECT i % 5000 + 1, 'note', i % 2, i FROM n;
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
      -- Already analysed: a loudness worker writing its results would rebuild the "unchanged" list.
      INSERT INTO bounces(path, song_id, file_name, mtime, size, first_seen, analyzed_v)
        SELECT '/bounces/b' || i || '.wav', i % 5000 + 1, 'b' || i || '.wav', i, 1000, 0, 1 FROM n;
      -- A root that is not there keeps its sets through keldrin-web's scan at start.
      INSERT INTO roots(path, added_at) VALUES ('/music', 0);
      COMMIT; ANALYZE;
    )sql");
    (void)c->exec("PRAGMA wal_checkpoint(TRUNCATE)");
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

// The records as the back end builds them.
void BM_LibList(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto r = library::lib_list(*f.lib);
    if (!r || r->size() != kSongs) state.SkipWithError("wrong list");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LibList)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The answer written from the records, as the command answered before it kept its text.
void BM_LibListAnswer(benchmark::State& state) {
  auto& f = fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    auto a = shell::detail::answer(library::lib_list(*f.lib));
    if (!a) state.SkipWithError("no answer");
    std::string text = std::move(*a).text();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_LibListAnswer)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Processor time, which a machine shared with other work disturbs less than the time on the clock.
double cpu_ms(const rusage& r) {
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}
double own_cpu_ms() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return cpu_ms(r);
}

// A change the page would reload after: one song's notes, so the next answer is built again.
void touch(Library& lib) {
  static int n = 0;
  (void)lib.conn.lock()->execute("UPDATE songs SET notes = ?1 WHERE id = 1", std::to_string(++n));
}

// The command's answer as the dispatcher hands it to a host, when nothing changed since the last.
void BM_ListAnswer_Unchanged(benchmark::State& state) {
  auto& f = fixture();
  size_t bytes = 0;
  (void)library::lib_list_json(*f.lib);
  for (auto _ : state) {
    auto a = shell::detail::answer(library::lib_list_json(*f.lib));
    if (!a) state.SkipWithError("no answer");
    std::string text = std::move(*a).text();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ListAnswer_Unchanged)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The same after one song changed: the answer is built again from the rows.
void BM_ListAnswer_AfterChange(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    touch(*f.lib);
    state.ResumeTiming();
    auto a = shell::detail::answer(library::lib_list_json(*f.lib));
    if (!a) state.SkipWithError("no answer");
    std::string text = std::move(*a).text();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ListAnswer_AfterChange)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The first answer of a run: every stored set summary is read.
void BM_ListAnswer_First(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto c = f.lib->conn.lock();
      f.lib->list_cache.reset();
    }
    state.ResumeTiming();
    auto a = shell::detail::answer(library::lib_list_json(*f.lib));
    if (!a) state.SkipWithError("no answer");
    std::string text = std::move(*a).text();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ListAnswer_First)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The peer: the sqlite3 shell, started afresh, running the list's two queries over the same file,
// its rows written to /dev/null.
void BM_Sqlite3Shell(benchmark::State& state) {
  auto& f = fixture();
  std::string db = (f.data_dir / "library.db").string();
  std::string sql = library::list_queries();
  std::string prog = "sqlite3";
  double child_cpu_ms = 0;
  for (auto _ : state) {
    rusage used{};
    if (!bench::run_quiet({prog, "-batch", db, sql}, &used)) {
      state.SkipWithError("sqlite3 failed (package sqlite3)");
      break;
    }
    child_cpu_ms += cpu_ms(used);
  }
  state.counters["cpu_ms"] = benchmark::Counter(child_cpu_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Sqlite3Shell)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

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
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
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
    for (int i = 0; ready() && i < 600; ++i) {
      auto r = call("lib_state");
      if (r && r->body.find("\"scanning\":false") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~WebHost() {
    if (pid_ > 0) ::kill(pid_, SIGTERM), ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return port_ > 0; }
  // The server's processor time so far (clock ticks of /proc).
  double cpu_ms() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string v;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> v; ++i)
      if (i >= 14) ticks += std::stod(v);  // utime, stime
    return ticks * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // One call on a fresh connection, uncompressed: the size of the answer, 0 on any failure.
  size_t list() const {
    auto r = call("lib_list");
    return r && r->status == 200 ? r->body.size() : 0;
  }
  httplib::Result call(const std::string& command, const std::string& encodings = "identity") const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    httplib::Headers h{{"X-Keldrin-Token", token_}, {"Accept-Encoding", encodings}};
    return c.Post("/ipc/" + command, h, "{}", "application/json");
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
};

WebHost* web() {
  static WebHost w(fixture());
  return w.ready() ? &w : nullptr;
}

// The whole answer over loopback HTTP, when nothing changed since the last call.
void BM_Http_Unchanged(benchmark::State& state) {
  auto* w = web();
  if (!w) return state.SkipWithError("keldrin-web did not start");
  size_t bytes = w->list();
  const double cpu = own_cpu_ms() + w->cpu_ms();
  for (auto _ : state)
    if (w->list() != bytes || !bytes) state.SkipWithError("wrong answer");
  state.counters["cpu_ms"] =
      benchmark::Counter(own_cpu_ms() + w->cpu_ms() - cpu, benchmark::Counter::kAvgIterations);
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_Http_Unchanged)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The same after another connection (this program's) changed one song.
void BM_Http_AfterChange(benchmark::State& state) {
  auto* w = web();
  if (!w) return state.SkipWithError("keldrin-web did not start");
  auto& f = fixture();
  if (!w->list()) return state.SkipWithError("no answer");
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    touch(*f.lib);
    const double before = own_cpu_ms() + w->cpu_ms();
    state.ResumeTiming();
    if (!w->list()) state.SkipWithError("no answer");
    state.PauseTiming();
    cpu += own_cpu_ms() + w->cpu_ms() - before;
    state.ResumeTiming();
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Http_AfterChange)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The whole answer over HTTP asked for as Chromium asks (it offers br, gzip and zstd): the host must
// answer it uncompressed, as cheaply as with identity.
void BM_Http_AsBrowser(benchmark::State& state) {
  auto* w = web();
  if (!w) return state.SkipWithError("keldrin-web did not start");
  for (auto _ : state) {
    auto r = w->call("lib_list", "gzip, deflate, br, zstd");
    if (!r || r->status != 200 || r->has_header("Content-Encoding")) {
      state.SkipWithError("wrong answer");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Http_AsBrowser)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

// The song list over a large library: 5,000 songs, 20,000 sets with parsed contents, and the
// sessions, tasks, notes and exports of an active user.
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

#include <filesystem>
#include <regex>

#include "library/library.h"
#include "library/songs.h"
#include "shell/config.h"
#include "shell/dispatch.h"

extern char** environ;

using namespace keldrin;

namespace {

constexpr int kSongs = 5000;
constexpr int kSets = 20000;

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<Library> lib;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "keldrin-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    lib = *Library::open(dir);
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
      INSERT INTO bounces(path, song_id, file_name, mtime, size, first_seen)
        SELECT '/bounces/b' || i || '.wav', i % 5000 + 1, 'b' || i || '.wav', i, 1000, 0 FROM n;
      -- A root that is missing as a whole keeps its sets through the scan of a starting program.
      INSERT INTO roots(path, added_at) VALUES('/music', 0);
      COMMIT; ANALYZE;
    )sql");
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
BENCHMARK(BM_LibList)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The whole answer a page receives, as the dispatcher builds it: records and JSON text.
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
BENCHMARK(BM_LibListAnswer)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The loopback host serving the fixture's library: its data folder is the fixture's.
struct WebServer {
  std::filesystem::path home;
  pid_t pid = -1;
  int port = 0;
  std::string token;

  explicit WebServer(const std::filesystem::path& data) : home(data.parent_path() / (data.filename().string() + "-home")) {
    std::filesystem::create_directories(home / "data");
    std::filesystem::create_symlink(data, home / "data" / std::string(config::bundle_id));
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.push_back(*e);
    // Nothing leaves the machine: the update feed and the like meet a closed port.
    for (auto s : {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                   "XDG_CONFIG_HOME=" + (home / "config").string(), std::string("http_proxy=http://127.0.0.1:9"),
                   std::string("https_proxy=http://127.0.0.1:9")})
      envs.push_back(s);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = KELDRIN_WEB_BIN;
    char* argv[] = {bin.data(), nullptr};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(out[0]);
    std::smatch m;
    if (std::regex_match(line, m, std::regex(R"(^keldrin-web listening on http://127\.0\.0\.1:(\d+)/\?token=(\w+)$)"))) {
      port = std::stoi(m[1]);
      token = m[2];
    }
  }
  ~WebServer() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
};

// The same answer over HTTP on one kept-alive connection, asked for as Chromium asks.
void BM_LibListHttp(benchmark::State& state) {
  auto& f = fixture();
  static WebServer web(f.dir);
  if (!web.port) return state.SkipWithError("keldrin-web did not start");
  httplib::Client c("127.0.0.1", web.port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  c.set_read_timeout(60, 0);
  httplib::Headers headers{{"X-Keldrin-Token", web.token},
                           {"Accept-Encoding", "gzip, deflate, br, zstd"},
                           {"Origin", fmt::format("http://127.0.0.1:{}", web.port)}};
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = c.Post("/ipc/lib_list", headers, "{}", "application/json");
    if (!r || r->status != 200 || r->has_header("Content-Encoding")) {
      state.SkipWithError("wrong answer");
      break;
    }
    bytes = r->body.size();
    if (bytes < 1'000'000) {
      state.SkipWithError("the list came back (nearly) empty");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_LibListHttp)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

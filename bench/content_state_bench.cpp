// The content state over a large content store (10,000 videos, 30,000 versions, 90,000 posts,
// 450,000 analytics rows): built in process, and asked of keldrin-web over HTTP with the token
// header as the page asks for it. Beside them, on the same database file, the sqlite3 shell
// printing the same list queries and the count as JSON.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "../tests/unit/content_store.h"
#include "content/state.h"
#include "core/config.h"
#include "fixture.h"
#include "library/library.h"

extern char** environ;

using namespace keldrin;

namespace {

struct Fixture {
  std::filesystem::path dir;  // the home folder; the library lies where keldrin-web looks for it
  std::filesystem::path data_dir;
  std::shared_ptr<Library> lib;

  Fixture() {
    dir = bench::temp_dir();
    data_dir = dir / "data" / std::string(config::bundle_id);
    lib = *bench::open_library(data_dir);
    auto c = lib->conn.lock();
    if (!content_store::fill_large(*c, dir / "files")) std::abort();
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

void BM_ContentState_InProcess(benchmark::State& state) {
  auto& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = content::content_state(*f.lib);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    std::string text;
    write_json(text, *r);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ContentState_InProcess)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// The peer: the sqlite3 shell, started afresh, printing the same queries as JSON to /dev/null.
void BM_Sqlite3Json(benchmark::State& state) {
  auto& f = fixture();
  std::string db = (f.data_dir / "library.db").string();
  std::string sql = content::state_queries();
  std::string prog = "sqlite3";
  std::vector<char*> argv{prog.data(), const_cast<char*>("-json"), db.data(), sql.data(), nullptr};
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("sqlite3 failed (package sqlite3)");
      break;
    }
  }
}
BENCHMARK(BM_Sqlite3Json)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// keldrin-web (built beside this program) on the fixture's home folder.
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
  }
  ~WebHost() {
    if (pid_ > 0) ::kill(pid_, SIGTERM), ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return port_ > 0; }
  // The answer's size; 0 on any failure.
  std::size_t state() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    httplib::Headers h{{"X-Keldrin-Token", token_}, {"Accept-Encoding", "identity"}};
    auto r = c.Post("/ipc/content_state", h, "{}", "application/json");
    return r && r->status == 200 ? r->body.size() : 0;
  }
  // The server's peak resident memory, in megabytes.
  double peak_mb() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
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

void BM_ContentState_Http(benchmark::State& state) {
  auto* w = web();
  if (!w) return state.SkipWithError("keldrin-web did not start");
  std::size_t bytes = w->state();
  for (auto _ : state)
    if (w->state() != bytes || !bytes) state.SkipWithError("wrong answer");
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["server_peak_MB"] = w->peak_mb();
}
BENCHMARK(BM_ContentState_Http)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

// Saving a 200-row posting plan: BM_SavePlanWeb is `content_save_plan` through the loopback host
// (HTTP, the captions, the zone-local times, the delete, the inserts and the status update in one
// transaction). Beside it, BM_Sqlite3Shell has the sqlite3 shell run the same delete and 200
// INSERTs in one transaction on the same database file, process start included. The ratio of
// the two is the figure to watch.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "content/local_time.h"
#include "core/db.h"
#include "core/json.h"
#include "fixture.h"

namespace fs = std::filesystem;
using namespace keldrin;

// Saves the same 200 posts through a running web host and through the sqlite3 shell, against one
// shared database. A single Web object prepares the database, the request's posts and the shell's
// SQL script, and keeps the host running for both benchmarks. The host must be up before a client
// is made, because its port and token are read from its first output line.
extern char** environ;

namespace {

// Sizes the request, the script and the items-per-second figure alike, so both sides count the
// same work.
constexpr int kRows = 200;

// Owns the temporary folder and the host process. A pid of -1 means no host is running; port and
// token belong to the latest start().
struct Web {
  fs::path home, db, script;
  pid_t pid = -1;
  int port = 0;
  std::string token;
  Json posts = Json::array();

  // Starts the host twice. The rows seeded in between go into tables that this code does not
  // create, so it relies on the first run having made them. The host is stopped while they are
  // written and started again once the script is ready.
  Web() {
    // mkdtemp writes the final name over the X's, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "keldrin-bench-XXXXXX").string();
    home = ::mkdtemp(tmpl.data());
    db = home / "data" / "com.varnel.keldrin" / "library.db";
    start();
    stop();
    {
      auto c = db::Connection::open(db);
      (void)c->exec(
          "INSERT INTO settings(key, value) VALUES('content', '{\"tz\":\"America/New_York\"}') "
          "ON CONFLICT(key) DO UPDATE SET value=excluded.value;"
          "INSERT INTO c_videos(id, source_path, created_at) VALUES (1, '/v/one.mp4', 0);"
          "INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES (11, 1, 1, 'One'), (12, 1, 2, 'Two');");
    }
    // The shell's script: the same rows as the command stores them.
    std::string sql = "PRAGMA foreign_keys=ON;\nBEGIN;\nDELETE FROM c_posts WHERE status IN ('draft','failed') AND "
                      "variant_id IN (SELECT id FROM c_variants WHERE video_id=1);\n";
    const char* nets[] = {"instagram", "facebook", "tiktok", "youtube"};
    for (int i = 0; i < kRows; ++i) {
      // Months run from 1 to 9, so the "0" prefix always gives two digits, and days from 10 to 27
      // exist in every month. Row 0 is 2030-01-10T18:00 and row 17 is 2030-09-27T18:00.
      std::string local = "2030-0" + std::to_string(1 + i % 9) + "-" + std::to_string(10 + i % 18) + "T18:00";
      std::string caption = "Night drive " + std::to_string(i) + "\n#techno #night";
      std::string net = nets[i % 4];
      posts.push_back({{"variant_id", 11 + i % 2}, {"platform", net}, {"post_type", "reel"}, {"local", local},
                       {"caption", caption}, {"yt_title", ""}});
      // The zone must match the one stored in the settings above, or the script's times would
      // differ from the command's. 18:00 on 10 January in New York is 23:00 UTC.
      auto at = content::local_to_utc_ms(local, "America/New_York");
      sql += "INSERT INTO c_posts(variant_id, platform, post_type, caption, yt_title, scheduled_at_utc, status) VALUES(" +
             std::to_string(11 + i % 2) + ", " + bench::sql_text(net) + ", 'reel', " + bench::sql_text(caption) + ", " +
             bench::sql_text("Night drive " + std::to_string(i) + " #techno #night") + ", " + std::to_string(*at) + ", 'draft');\n";
    }
    sql += "COMMIT;\n";
    script = home / "plan.sql";
    std::ofstream(script) << sql;
    start();
  }
  // The host is stopped and reaped before its folder is removed.
  ~Web() {
    stop();
    fs::remove_all(home);
  }
  // Spawns the host with its stdout on a pipe and blocks until it has printed one line, from which
  // the port and token are taken. Any failure aborts the whole program, since neither benchmark
  // can run without the host.
  void start() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    // Holds pointers into the strings of env, so env must stay unchanged until the spawn. The list
    // has to end with a null pointer.
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the host; the copy made on descriptor
    // 1 does not carry the flag and stays open.
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    char bin[] = KELDRIN_WEB_BIN;
    char* argv[] = {bin, nullptr};
    if (posix_spawn(&pid, bin, &fa, nullptr, argv, envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // Reading byte by byte takes nothing beyond the newline. Our write end is already closed, so a
    // host that exits early ends the loop instead of leaving it waiting.
    std::string line;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(out[0]);
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))"))) std::abort();
    port = std::stoi(m[1]);
    token = m[2];
  }
  void stop() {
    // Makes a second call harmless, and keeps kill from being given -1, which would signal every
    // process it may reach.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// Built on the first call, whichever benchmark makes it, and destroyed at program exit.
Web& web() {
  static Web w;
  return w;
}

void BM_SavePlanWeb(benchmark::State& state) {
  Web& w = web();
  httplib::Client c("127.0.0.1", w.port);
  c.set_keep_alive(true);
  c.set_default_headers({{"X-Keldrin-Token", w.token}});
  // Serialised once, outside the timed loop; every request sends the same body.
  const std::string body = dump(Json{{"videoId", 1}, {"posts", w.posts}});
  for (auto _ : state) {
    auto r = c.Post("/ipc/content_save_plan", body, "application/json");
    if (!r || r->status != 200) state.SkipWithError("save failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Each iteration starts a new shell on the script. Its delete removes the drafts of the pass
// before, so the table does not grow from run to run.
void BM_Sqlite3Shell(benchmark::State& state) {
  Web& w = web();
  std::string db = w.db.string();
  char bin[] = "sqlite3";
  char timeout[] = "-cmd";
  // The host still has the database in use, so the shell waits up to 5,000 ms for a lock instead
  // of failing at once.
  char wait[] = ".timeout 5000";
  std::vector<char*> argv = {bin, timeout, wait, db.data(), nullptr};
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Opened anew for each child, so every shell reads the script from the beginning.
    posix_spawn_file_actions_addopen(&fa, 0, w.script.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // Unlike the call in start(), this one looks the program up in PATH.
    if (posix_spawnp(&pid, bin, &fa, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("sqlite3 failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

}  // namespace

// The work happens in other processes, whose CPU time this one does not see, so wall time is what
// counts.
BENCHMARK(BM_SavePlanWeb)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sqlite3Shell)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sending an exported file to the player through the loopback host (POST /ipc/bounce_audio), for
// files of 100 MiB and 1 GiB, beside `cat` of the same file into a loopback socket in the same
// run. While the file goes out, another connection asks for `lib_state` every 20 ms; the slowest
// of those answers is reported as `state_max_ms`. The data lives in the temporary folder and is
// deleted at the end.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "core/db.h"
#include "core/json.h"

namespace fs = std::filesystem;
using namespace keldrin;
using Clock = std::chrono::steady_clock;

// POSIX leaves this declaration to the program. start() copies these variables for the host, and
// cat gets them as they are.
extern char** environ;

namespace {

// Writes whole blocks of 1 MiB, so a size that is not a multiple is rounded up; both sizes used
// here are exact multiples. The same block of noise is repeated through the file.
void fill(const fs::path& p, std::size_t bytes) {
  std::string block(1u << 20, '\0');
  // The xorshift state must not start at zero, since shifts and XORs would keep it there and the
  // block would be all zeros.
  std::uint32_t x = 2654435761u;
  for (char& c : block) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  std::ofstream out(p, std::ios::binary);
  for (std::size_t done = 0; done < bytes; done += block.size())
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

// Answers a connected loopback socket that the caller must close. SOCK_CLOEXEC keeps it out of
// programs spawned later unless it is passed on by dup2.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

void send_all(int fd, const std::string& s) {
  for (std::size_t done = 0; done < s.size();) {
    // send may take only part of the data, so the loop goes on from what was accepted.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
    auto n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

// Reads one answer to its end, keeping only the head; answers the body's length.
std::size_t read_answer(int fd) {
  // One buffer per thread: the asker and the sending benchmark read answers at the same time and
  // would overwrite each other in a shared one.
  static thread_local std::string buf(1u << 20, '\0');
  std::string head;
  std::size_t length = 0, got = 0;
  bool in_body = false;
  for (;;) {
    auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) std::abort();
    if (!in_body) {
      head.append(buf.data(), static_cast<std::size_t>(n));
      // The head can arrive in several pieces, so the search runs over everything collected so
      // far.
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      auto at = head.find("Content-Length: ");
      // 16 is the length of the text searched for, which leaves the digits at the front for
      // stoull.
      length = std::stoull(head.substr(at + 16));
      // The piece that completes the head may already carry body bytes. With 200 bytes collected
      // and the blank line found at 150, 200 - 150 - 4 = 46 of them belong to the body.
      got = head.size() - end - 4;
      in_body = true;
    } else {
      got += static_cast<std::size_t>(n);
    }
    // Stops at the stated length and not at the end of the stream, so the connection can carry
    // another request. The test also runs right after the head, because another recv would block
    // if the body had already arrived whole or was empty.
    if (got >= length) return length;
  }
}

struct Web {
  fs::path home;
  pid_t pid = -1;
  int port = 0;
  std::string token;
  fs::path small, large;

  Web() {
    std::string tmpl = (fs::temp_directory_path() / "keldrin-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, so it needs a writable buffer.
    home = ::mkdtemp(tmpl.data());
    small = home / "Song 100.wav";
    large = home / "Song 1000.wav";
    fill(small, 100u << 20);
    fill(large, 1024u << 20);
    // The rows go in once the start-up scan is over: it drops rows outside the export folders.
    // Marked measured, so no loudness worker reads the files while they are sent.
    start();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto c = db::Connection::open(home / "data" / "com.varnel.keldrin" / "library.db");
    for (const auto& p : {small, large})
      if (!c || !c->execute("INSERT INTO bounces(path, file_name, mtime, size, first_seen, analyzed_v) "
                            "VALUES(?1, ?2, 1, 1, 0, 99)",
                            p.string(), p.filename().string()))
        std::abort();
  }
  ~Web() {
    // The host is stopped and waited for before its folder is removed, so it cannot write there
    // during the removal.
    stop();
    fs::remove_all(home);
  }
  void start() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    // The pointers lead into the strings of env, so env must be complete first: a later push_back
    // could move them. The list ends with a null pointer, as posix_spawn requires.
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    int out[2];
    // Both pipe ends close on exec, but the copy dup2 makes as descriptor 1 does not, so the host
    // keeps only its standard output.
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
    // The parent's write end is closed by now, so a host that exits without printing a line gives
    // end of file here and not an endless wait.
    std::string line;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(out[0]);
    std::smatch m;
    // The first line must hold the port and the token, which every later request needs; without
    // them the run aborts.
    if (!std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))"))) std::abort();
    port = std::stoi(m[1]);
    token = m[2];
  }
  void stop() {
    // A repeated call does nothing. The guard also keeps -1 away from kill, where it would mean
    // every process this user may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  // HTTP/1.1 keeps the connection open unless told otherwise, and the asker relies on that to send
  // many requests over one socket.
  std::string request(const std::string& command, const Json& args) const {
    std::string body = dump(args);
    return "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nX-Keldrin-Token: " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
};

Web& web() {
  static Web w;
  return w;
}

const fs::path& file_of(const benchmark::State& state) {
  return state.range(0) == 100 ? web().small : web().large;
}

void BM_HostSendsExport(benchmark::State& state) {
  Web& w = web();
  const fs::path& file = file_of(state);
  // Kept outside the loop, so it is the maximum over all iterations. Only the asker writes it, and
  // it is read after the join.
  double state_max_ms = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread asker([&] {
      int fd = connect_to(w.port);
      const std::string req = w.request("lib_state", Json::object());
      // The flag is looked at between requests, so an answer under way when the file is done is
      // still read and counted.
      while (!done.load()) {
        auto t0 = Clock::now();
        send_all(fd, req);
        read_answer(fd);
        state_max_ms =
            std::max(state_max_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::close(fd);
    });
    int fd = connect_to(w.port);
    send_all(fd, w.request("bounce_audio", Json{{"path", file.string()}}));
    std::size_t n = read_answer(fd);
    ::close(fd);
    done = true;
    // The thread uses done and other locals by reference, so it must end before they go out of
    // scope.
    asker.join();
    if (n != fs::file_size(file)) state.SkipWithError("short answer");
  }
  state.counters["state_max_ms"] = state_max_ms;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}

// The peer: `cat` writing the same file into a loopback TCP socket that this process reads.
void BM_CatIntoSocket(benchmark::State& state) {
  const fs::path& file = file_of(state);
  for (auto _ : state) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in a is zero, so bind picks a free one and getsockname writes it back for
    // connect_to.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    int sv[2];
    // Connecting before accept works on one thread because the kernel completes the connection
    // into the listen backlog.
    sv[1] = connect_to(ntohs(a.sin_port));
    sv[0] = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
    std::string path = file.string();
    char cat[] = "cat";
    char* argv[] = {cat, path.data(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "cat", &fa, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    std::string buf(1u << 20, '\0');
    std::size_t got = 0;
    // recv answers 0 only when every copy of sv[1] is closed. The parent's is closed above, and
    // cat's goes when it exits.
    for (ssize_t n; (n = ::recv(sv[0], buf.data(), buf.size(), 0)) > 0;) got += static_cast<std::size_t>(n);
    ::close(sv[0]);
    ::waitpid(pid, nullptr, 0);
    if (got != fs::file_size(file)) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}

BENCHMARK(BM_HostSendsExport)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
// Wall time again, since cat does its share of the work in another process.
BENCHMARK(BM_CatIntoSocket)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

/*
 * Starts child programs from argument vectors and carries their streams over pipes. `run` and
 * `spawn_detached` share `start`, which uses posix_spawn, while `run_streaming` forks by hand.
 * Both capturing functions close the parent's copies of the child's pipe ends once it has started,
 * since an open write end here would keep end of file from ever arriving. They then poll both
 * outputs together, so that a child filling one pipe isn't stuck while the parent waits on the
 * other, and reap the child last.
 */
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>
#include <utility>

#include "core/error.h"
#include <fmt/format.h>

extern char** environ;

namespace keldrin::process {
namespace {

// Owns both ends of a pipe. -1 marks an end that isn't open; code that closes an end early swaps
// in -1, or the destructor would close the same number again, which may by then belong to another
// file.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { close_both(); }
  void close_both() {
    for (int& f : fd)
      if (f >= 0) ::close(std::exchange(f, -1));
  }
};

// Starts argv[0] and returns its pid, which the caller must reap. A null pipe connects that stream
// to /dev/null. The pipes stay the caller's, as does closing the ends the child uses.
Result<pid_t> start(const std::vector<std::string>& argv, Pipe* in, Pipe* out, Pipe* err, const Env& env = {}) {
  if (argv.empty()) return fail("no program to run");
  std::vector<std::string> own_env;
  std::vector<char*> envp;
  if (!env.empty()) {
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      auto name = entry.substr(0, entry.find('='));
      // An inherited variable that `env` also sets is left out, so the child doesn't get two
      // entries for the name: with LANG in `env`, the parent's "LANG=..." is skipped and the new
      // one added below.
      if (std::none_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; }))
        envp.push_back(*e);
    }
    for (const auto& [k, v] : env) own_env.push_back(k + "=" + v);
    // Pointers are taken only once own_env is complete, because a push_back that reallocates would
    // leave earlier ones dangling.
    for (auto& e : own_env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto wire = [&](Pipe* p, int target, bool child_reads) {
    if (p) {
      // The descriptor dup2 makes stays open across exec, while the original pipe ends carry
      // O_CLOEXEC and vanish there.
      posix_spawn_file_actions_adddup2(&fa, p->fd[child_reads ? 0 : 1], target);
    } else {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
    }
  };
  wire(in, 0, true);
  wire(out, 1, false);
  wire(err, 2, false);
  // The hosts ignore SIGPIPE (sockets) and toolkits may block signals; a child starts with neither.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags posix_spawn ignores the mask and the default set stored above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // The error number is the return value, not errno. An empty `env` passes this process's
  // environment on as it is.
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), env.empty() ? environ : envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return fail(fmt::format("{}: {}", argv[0], errno_text(rc)));
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Result<Output> run(const std::vector<std::string>& argv, const Options& opt) { return run(argv, opt, {}); }

Result<Output> run(const std::vector<std::string>& argv, const Options& opt, const Env& env) {
  Pipe in, out, err;
  // O_CLOEXEC is set as each pipe is made, so a program that another thread starts at the same
  // moment can't inherit a write end and hold back end of file.
  if (::pipe2(out.fd, O_CLOEXEC) || ::pipe2(err.fd, O_CLOEXEC) || (opt.input && ::pipe2(in.fd, O_CLOEXEC)))
    return fail(errno_text(errno));
  auto pid = start(argv, opt.input ? &in : nullptr, &out, &err, env);
  if (!pid) return fail(pid.error());
  ::close(std::exchange(out.fd[1], -1));
  ::close(std::exchange(err.fd[1], -1));
  if (opt.input) ::close(std::exchange(in.fd[0], -1));

  Output res;
  size_t written = 0;
  auto deadline = std::chrono::steady_clock::now() + opt.timeout;
  // With nothing to write, the input is closed at once so that the child reads end of file instead
  // of waiting.
  if (opt.input && opt.input->empty()) in.close_both();
  for (;;) {
    pollfd p[3];
    int n = 0;
    if (out.fd[0] >= 0) p[n++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) p[n++] = {err.fd[0], POLLIN, 0};
    if (in.fd[1] >= 0) p[n++] = {in.fd[1], POLLOUT, 0};
    // Ends are dropped from the poll set as they close; none left means both outputs are finished
    // and no input is pending.
    if (n == 0) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The text read so far stays in the result, and the wait after the loop still reaps the
      // child.
      res.timed_out = true;
      ::kill(*pid, SIGKILL);
      break;
    }
    // Capping each wait at a second keeps a long time-out within poll's int. With 2500 ms left and
    // a silent child, the waits are 1000, 1000 and about 500 ms.
    int rc = ::poll(p, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    // After EINTR the revents are still the zeros set above, so the loop below does nothing and
    // the time left is worked out again.
    if (rc < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      // Any event counts, not just POLLIN: a hang-up with no data left makes read return 0, which
      // closes the end.
      if (!p[i].revents) continue;
      if (p[i].fd == in.fd[1]) {
        ssize_t w = ::write(in.fd[1], opt.input->data() + written, opt.input->size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written >= opt.input->size()) ::close(std::exchange(in.fd[1], -1));
        continue;
      }
      char buf[65536];
      ssize_t r = ::read(p[i].fd, buf, sizeof buf);
      std::string& dst = p[i].fd == out.fd[0] ? res.out : res.err;
      if (r > 0) {
        dst.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        int& f = p[i].fd == out.fd[0] ? out.fd[0] : err.fd[0];
        ::close(std::exchange(f, -1));
      }
    }
  }
  res.exit_code = wait_child(*pid);
  return res;
}

Result<Streamed> run_streaming(const std::vector<std::string>& argv,
                               const std::function<void(std::string_view line)>& on_line) {
  if (argv.empty()) return fail("no program to run");
  // `report` tells a failed exec from a program that ran. A successful exec closes its write end
  // through O_CLOEXEC, so the parent reads 0 bytes; a failed one sends its errno first.
  Pipe out, err, report;
  if (::pipe2(out.fd, O_CLOEXEC) || ::pipe2(err.fd, O_CLOEXEC) || ::pipe2(report.fd, O_CLOEXEC))
    return fail(errno_text(errno));
  // Everything the child needs is built before fork: after it only async-signal-safe calls run.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return fail(errno_text(errno));
  if (pid == 0) {
    // posix_spawn can't ask for the parent-death signal, hence fork and exec by hand.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect sends no signal; the changed parent pid reveals
    // it, and the child leaves.
    if (::getppid() != parent) ::_exit(127);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out.fd[1], 1);
    ::dup2(err.fd[1], 2);
    // A blocked mask and an ignored SIGPIPE would both survive exec, so they are reset here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execvp(args[0], args.data());
    // Saved first because write can change errno. _exit then skips the exit handlers and stdio
    // buffers copied from the parent.
    int e = errno;
    (void)!::write(report.fd[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(std::exchange(out.fd[1], -1));
  ::close(std::exchange(err.fd[1], -1));
  ::close(std::exchange(report.fd[1], -1));
  int child_errno = 0;
  ssize_t got;
  while ((got = ::read(report.fd[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (got == sizeof child_errno) {
    wait_child(pid);
    return fail(fmt::format("{}: {}", argv[0], errno_text(child_errno)));
  }

  Streamed res;
  std::string line;
  for (;;) {
    pollfd p[2];
    int n = 0;
    if (out.fd[0] >= 0) p[n++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) p[n++] = {err.fd[0], POLLIN, 0};
    if (n == 0) break;
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!p[i].revents) continue;
      bool is_out = p[i].fd == out.fd[0];
      char buf[8192];
      ssize_t r = ::read(p[i].fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ::close(std::exchange(is_out ? out.fd[0] : err.fd[0], -1));
        continue;
      }
      if (!is_out) {
        res.err.append(buf, static_cast<size_t>(r));
        continue;
      }
      std::string_view chunk(buf, static_cast<size_t>(r));
      // `line` keeps the unfinished tail between reads: the chunks "ab\ncd" and "ef\n" give "ab"
      // and then "cdef". It is cleared after each call, so the view handed to on_line is good only
      // during that call.
      for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
        line.append(chunk.substr(0, nl));
        on_line(line);
        line.clear();
      }
      line.append(chunk);
    }
  }
  // Output that ends without a newline still delivers its last line.
  if (!line.empty()) on_line(line);
  int status = 0;
  pid_t w;
  while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (w < 0) return fail(errno_text(errno));
  res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

Status spawn_detached(const std::vector<std::string>& argv) {
  auto pid = start(argv, nullptr, nullptr, nullptr);
  if (!pid) return fail(pid.error());
  // The pid is copied into the thread, since the local result is gone once this function returns.
  std::thread([p = *pid] { wait_child(p); }).detach();
  return {};
}

std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // POSIX reads an empty entry as the current folder; here it is skipped, so "/a::/b" tries only
    // /a and /b.
    if (dir.empty()) continue;
    std::filesystem::path p = std::filesystem::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

}  // namespace keldrin::process

#pragma once
// A Secret Service of the tests' own: gnome-keyring-daemon with an unlocked login keyring in a
// temporary home, on a D-Bus session bus of its own (dbus-run-session). The process's session bus
// is pointed at it before anything talks D-Bus, so no test ever sees the keyring of whoever runs
// them. One per process (GLib keeps its session-bus connection for the life of the process); it
// ends when the process does. A test that must lose its keyring midway starts one of its own
// (`PrivateKeyring(false)`): that bus starts no service on demand, so a stopped daemon stays gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

extern char** environ;

namespace keldrin::testing {

class PrivateKeyring {
 public:
  // The keyring of this process, started on first use; a failure to start it fails the test.
  static PrivateKeyring& get() {
    static PrivateKeyring k(true);
    if (!k.error_.empty()) ADD_FAILURE() << "the test keyring could not start: " << k.error_;
    return k;
  }
  bool ok() const { return error_.empty(); }
  // The bus address of this keyring's session.
  const std::string& address() const { return address_; }

  explicit PrivateKeyring(bool process_wide) : process_wide_(process_wide) { start(); }

  ~PrivateKeyring() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);  // the script's `read` ends, and the bus with it
    if (pid_ > 0) {
      for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  void start() {
    auto base = dir_.path();
    std::filesystem::create_directories(base / "data");
    std::filesystem::create_directories(base / "run");
    ::chmod((base / "run").c_str(), 0700);
    const std::string address_file = (base / "address").string();
    const std::string script =
        "printf 'keldrin-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 3\n"
        "i=0\n"
        "until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; do\n"
        "  i=$((i+1)); [ $i -gt 400 ] && exit 4; sleep 0.05\n"
        "done\n"
        "printf '%s' \"$DBUS_SESSION_BUS_ADDRESS\" > \"$KR_ADDRESS.tmp\" && mv \"$KR_ADDRESS.tmp\" "
        "\"$KR_ADDRESS\"\n"
        "read _\n";

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("DBUS_SESSION_BUS_ADDRESS="))
        continue;
      env.emplace_back(v);
    }
    env.push_back("HOME=" + base.string());
    env.push_back("XDG_DATA_HOME=" + (base / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (base / "config").string());
    env.push_back("XDG_RUNTIME_DIR=" + (base / "run").string());
    env.push_back("KR_ADDRESS=" + address_file);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    const std::string log = (base / "log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> args = {"dbus-run-session", "--", "sh", "-c", script};
    if (!process_wide_) {
      const auto config = (base / "bus.conf").string();
      std::ofstream(config) << "<busconfig><type>session</type><listen>unix:tmpdir=" << base.string()
                            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                               "<allow own=\"*\"/></policy></busconfig>";
      args.insert(args.begin() + 1, "--config-file=" + config);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, "dbus-run-session", &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    stdin_fd_ = fds[1];
    if (rc != 0) {
      pid_ = -1;
      error_ = "dbus-run-session could not be started: " + std::string(std::strerror(rc));
      return;
    }

    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(address_file)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error_ =
            "the keyring script ended (status " + std::to_string(WEXITSTATUS(status)) + "): " + slurp(log);
        return;
      }
      if (std::chrono::steady_clock::now() > until) {
        error_ = "no keyring within 30 s: " + slurp(log);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    address_ = slurp(address_file);
    if (process_wide_) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  bool process_wide_ = true;
  std::string address_;
  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string error_;
};

}  // namespace keldrin::testing

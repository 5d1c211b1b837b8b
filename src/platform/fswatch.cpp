#include "platform/fswatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/error.h"

namespace keldrin::fswatch {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// Folders found inside a tree: never through a link, and never anything but a folder.
constexpr std::uint32_t kSubMask = kMask | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Whether `path` is `dir` or lies below it, by whole components.
bool at_or_under(const std::string& path, const std::string& dir) {
  if (path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
  return path.size() == dir.size() || path[dir.size()] == '/' || (!dir.empty() && dir.back() == '/');
}

}  // namespace

struct DebouncedWatcher::State {
  struct Dir {
    std::string path;
    bool recursive;
  };
  struct Top {
    std::string path;
    bool recursive;
  };

  int ifd = -1;
  int stop_fd = -1;
  std::chrono::milliseconds debounce;
  std::chrono::milliseconds max_delay;
  Handler handler;
  // Owned by the caller's thread until start(), then only by the event thread.
  std::unordered_map<int, Dir> dirs;
  std::vector<Top> tops;
  std::vector<Event> pending;
  std::unordered_set<std::string> pending_paths;
  Clock::time_point first{}, last{};

  ~State() {
    if (ifd >= 0) ::close(ifd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void note(std::string path, bool overflow = false) {
    auto now = Clock::now();
    if (pending.empty()) first = now;
    last = now;
    if (!pending_paths.insert(path).second && !overflow) return;
    pending.push_back(Event{std::move(path), overflow});
  }

  // The watch descriptor, or minus the error number.
  int add(const std::string& path, std::uint32_t mask, bool recursive) {
    int wd = ::inotify_add_watch(ifd, path.c_str(), mask);
    if (wd < 0) return -errno;
    auto [it, fresh] = dirs.try_emplace(wd, Dir{path, recursive});
    if (!fresh) {
      // The same folder reached again (nested watches, or moved back in): keep the newest name.
      it->second.path = path;
      it->second.recursive = it->second.recursive || recursive;
    }
    return wd;
  }

  // Watches every folder below `root` (which is already watched). With `report`, every entry
  // found is noted as changed: it may have appeared before its folder's watch was in place.
  void add_below(const std::string& root, bool report) {
    bool warned = false;
    std::vector<std::string> to_visit{root};
    while (!to_visit.empty()) {
      std::string dir = std::move(to_visit.back());
      to_visit.pop_back();
      DIR* d = ::opendir(dir.c_str());
      if (!d) continue;
      while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = join(dir, name);
        if (report) note(path);
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          struct stat st;
          is_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (!is_dir) continue;
        if (int wd = add(path, kSubMask, true); wd < 0) {
          // A folder gone again in the meantime is no news; anything else (most often the
          // per-user watch limit) is said once per pass, and the rest of the tree still goes on.
          if (!warned && report_failure(path, -wd)) warned = true;
          continue;
        }
        to_visit.push_back(std::move(path));
      }
      ::closedir(d);
    }
  }

  static bool report_failure(const std::string& path, int err) {
    if (err == ENOENT || err == ENOTDIR) return false;
    std::fprintf(stderr, "can't watch %s: %s\n", path.c_str(), errno_text(err).c_str());
    return true;
  }

  void forget_below(const std::string& path) {
    for (auto it = dirs.begin(); it != dirs.end();) {
      if (at_or_under(it->second.path, path)) {
        ::inotify_rm_watch(ifd, it->first);
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Events were lost: every watched path may have changed, and new folders may lack a watch.
      for (const auto& t : tops) {
        note(t.path, true);
        if (t.recursive) add_below(t.path, false);
      }
      return;
    }
    auto it = dirs.find(ev.wd);
    if (it == dirs.end()) return;
    if (ev.mask & IN_IGNORED) {
      dirs.erase(it);
      return;
    }
    Dir dir = it->second;
    std::string path = ev.len > 0 ? join(dir.path, ev.name) : dir.path;
    if ((ev.mask & IN_ISDIR) && dir.recursive && ev.len > 0) {
      if (ev.mask & IN_MOVED_FROM) forget_below(path);
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
        if (int wd = add(path, kSubMask, true); wd >= 0) {
          add_below(path, true);
        } else {
          report_failure(path, -wd);
        }
      }
    }
    note(std::move(path));
  }

  // Reads whatever the kernel has queued. False when the descriptor failed for good.
  bool drain() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(ifd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        handler(fail(fmt::format("inotify read: {}", errno_text(errno))));
        return false;
      }
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        handle(*ev);
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

  void run() {
    for (;;) {
      int timeout = -1;
      if (!pending.empty()) {
        auto due = std::min(last + debounce, first + max_delay);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
        timeout = static_cast<int>(std::max<long long>(0, left + 1));
      }
      pollfd fds[2] = {{stop_fd, POLLIN, 0}, {ifd, POLLIN, 0}};
      int rc = ::poll(fds, 2, timeout);
      if (rc < 0 && errno != EINTR) {
        handler(fail(fmt::format("poll: {}", errno_text(errno))));
        return;
      }
      if (fds[0].revents) return;
      if (rc > 0 && fds[1].revents && !drain()) return;
      if (!pending.empty()) {
        auto now = Clock::now();
        if (now >= last + debounce || now >= first + max_delay) {
          std::vector<Event> batch;
          batch.swap(pending);
          pending_paths.clear();
          handler(std::move(batch));
        }
      }
    }
  }
};

Result<std::unique_ptr<DebouncedWatcher>> DebouncedWatcher::create(std::chrono::milliseconds debounce,
                                                                   Handler handler,
                                                                   std::chrono::milliseconds max_delay) {
  auto s = std::make_unique<State>();
  s->ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s->ifd < 0) return fail(errno_text(errno));
  s->stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->stop_fd < 0) return fail(errno_text(errno));
  s->debounce = debounce;
  s->max_delay = max_delay.count() > 0 ? max_delay : debounce * 4;
  s->handler = std::move(handler);
  return std::unique_ptr<DebouncedWatcher>(new DebouncedWatcher(std::move(s)));
}

DebouncedWatcher::DebouncedWatcher(std::unique_ptr<State> s) : state_(std::move(s)) {}

DebouncedWatcher::~DebouncedWatcher() { stop(); }

Status DebouncedWatcher::watch(const std::filesystem::path& path, bool recursive) {
  if (!state_ || state_->ifd < 0) return fail("the watcher is stopped");
  if (thread_.joinable()) return fail("the watcher is already running");
  std::string text = path.string();
  // The kernel would see the path cut at the NUL byte and the walk below it would never end.
  if (text.find('\0') != std::string::npos) return fail("the path holds a NUL byte");
  // A file can be watched on its own; only a folder has anything below it.
  if (int wd = state_->add(text, kMask, recursive); wd < 0) return fail(errno_text(-wd));
  state_->tops.push_back({text, recursive});
  if (recursive) state_->add_below(text, false);
  return {};
}

void DebouncedWatcher::start() {
  if (!state_ || thread_.joinable() || state_->ifd < 0) return;
  try {
    thread_ = std::thread([s = state_.get()] { s->run(); });
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

void DebouncedWatcher::stop() {
  if (!state_) return;
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    while (::write(state_->stop_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  // Closing the inotify descriptor releases every watch at once.
  state_.reset();
}

}  // namespace keldrin::fswatch

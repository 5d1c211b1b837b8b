#include "content/watch.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "content/settings.h"
#include "core/mutex.h"
#include "library/library.h"
#include "library/util.h"

namespace keldrin::content {

namespace {

namespace fs = std::filesystem;

constexpr auto kQuiet = std::chrono::seconds(2);

std::atomic<std::uint64_t> g_scan_runs{0};

}  // namespace

bool is_video(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // A name that starts with its only dot (".mp4") has no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  if (library::lossy_utf8(ext) != ext) return false;
  std::string lower(ext);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == "mp4" || lower == "mov" || lower == "m4v";
}

std::optional<std::string> watch_dir(host::App& app) {
  auto lib = app.state<Library>();
  if (!lib) {
    std::fputs("content: the library state is missing\n", stderr);
    std::abort();
  }
  std::string dir;
  {
    auto conn = lib->conn.lock();
    dir = s_str(settings(*conn), "watch_dir");
  }
  if (dir.empty()) return std::nullopt;
  return dir;
}

void restart_watch(host::App& app) {
  auto state = app.state<Mutex<ContentWatch>>();
  if (!state) {
    std::fputs("content: the inbox watcher state is missing\n", stderr);
    std::abort();
  }
  auto held = state->lock();
  // The old watcher's thread takes no lock of ours, so stopping it here waits on nothing we hold.
  held->held.reset();
  auto dir = watch_dir(app);
  if (!dir) return;
  std::error_code ec;
  if (!fs::is_directory(*dir, ec)) return;
  // The application handle lives as long as the process.
  auto on_batch = [app = &app](const Result<std::vector<fswatch::Event>>& batch) {
    if (!batch) return;
    for (const auto& e : *batch) {
      if (is_video(e.path)) {
        std::thread([app] { scan_inbox(*app); }).detach();
        return;
      }
    }
  };
  auto w = fswatch::DebouncedWatcher::create(kQuiet, on_batch);
  if (!w) return;
  if (auto st = (*w)->watch(*dir, false); !st) return;
  (*w)->start();
  held->held = std::move(*w);
}

std::uint64_t scan_inbox(host::App&) {
  g_scan_runs.fetch_add(1);
  return 0;
}

std::uint64_t scan_inbox_runs() { return g_scan_runs.load(); }

}  // namespace keldrin::content

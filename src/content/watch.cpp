#include "content/watch.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "content/intake.h"
#include "content/settings.h"
#include "core/mutex.h"
#include "library/library.h"
#include "library/util.h"

namespace keldrin::content {

namespace {

namespace fs = std::filesystem;

constexpr auto kQuiet = std::chrono::seconds(2);

constexpr std::int64_t kSettle = 5;  // whole seconds a file must be left alone before it comes in
constexpr auto kRescan = std::chrono::seconds(6);

std::atomic<std::uint64_t> g_scan_runs{0};
std::atomic<bool> g_rescan_waiting{false};
std::atomic<std::uint64_t> g_busy{0};  // scans running and rescans waiting

// `watch_since` as a signed 64-bit integer, else 0.
std::int64_t since_of(const Json& s) {
  auto it = s.find("watch_since");
  if (it == s.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  return it->get<std::int64_t>();
}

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
        scan_inbox_soon(*app);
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

std::uint64_t scan_inbox(host::App& app) {
  g_scan_runs.fetch_add(1);
  g_busy.fetch_add(1);
  struct Done {
    ~Done() { g_busy.fetch_sub(1); }
  } done;
  auto dir = watch_dir(app);
  if (!dir) return 0;
  auto lib = app.state<Library>();
  if (!lib) {
    std::fputs("content: the library state is missing\n", stderr);
    std::abort();
  }
  Json s;
  {
    auto conn = lib->conn.lock();
    s = settings(*conn);
  }
  const std::int64_t since = since_of(s);

  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return 0;
  std::uint64_t added = 0;
  bool pending = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.filename().native().starts_with('.')) continue;
    std::error_code e2;
    // A link to a regular file counts: the test follows it.
    if (!fs::is_regular_file(p, e2) || !is_video(p.native())) continue;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    const std::int64_t modified =
        st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    if (modified < since) continue;
    // Still being written (or dated ahead): a later scan takes it.
    const std::int64_t now = library::now_ms();
    if (modified > now || (now - modified) / 1000 < kSettle) {
      pending = true;
      continue;
    }
    auto conn = lib->conn.lock();
    if (auto id = add_video(*conn, p.native(), s); id && *id) ++added;
  }
  if (added > 0) {
    Json payload = Json::object();
    payload["added"] = added;
    app.emit("content-changed", payload);
  }
  // One rescan waits at a time: a file dated ahead would otherwise start a new chain at every scan.
  if (pending && !g_rescan_waiting.exchange(true)) {
    g_busy.fetch_add(1);
    std::thread([app = &app] {
      std::this_thread::sleep_for(kRescan);
      g_rescan_waiting.store(false);
      scan_inbox(*app);
      g_busy.fetch_sub(1);
    }).detach();
  }
  return added;
}

std::uint64_t content_scan(host::App& app) {
  restart_watch(app);
  return scan_inbox(app);
}

Result<std::optional<std::string>> content_pick_dir(host::App& app) {
  host::DialogSpec spec;
  spec.pick = host::DialogSpec::Pick::folder;
  spec.title = "Where does CapCut export finished videos?";
  auto picked = app.pick(spec);
  // Cancelled, failed or not a folder of this machine: no folder.
  if (!picked || picked->empty() || picked->front().empty() || picked->front().front() != '/')
    return std::optional<std::string>{};
  return std::optional<std::string>(library::lossy_utf8(picked->front()));
}

std::uint64_t scan_inbox_runs() { return g_scan_runs.load(); }

void scan_inbox_soon(host::App& app) {
  g_busy.fetch_add(1);
  // The application handle lives as long as the process.
  std::thread([app = &app] {
    scan_inbox(*app);
    g_busy.fetch_sub(1);
  }).detach();
}

std::uint64_t scan_inbox_busy() { return g_busy.load(); }

}  // namespace keldrin::content

#include "library/watcher.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "library/extensions.h"
#include "library/library.h"
#include "library/scan.h"
#include "library/util.h"

namespace keldrin::watcher {

namespace {

namespace fs = std::filesystem;

constexpr auto kDebounce = std::chrono::seconds(3);

bool ends_with_als(std::string_view path) {
  if (path.size() < 4) return false;
  auto tail = path.substr(path.size() - 4);
  return tail[0] == '.' && (tail[1] | 0x20) == 'a' && (tail[2] | 0x20) == 'l' && (tail[3] | 0x20) == 's';
}

}  // namespace

bool triggers_scan(std::string_view path) {
  if (ends_with_als(path) || path.find("/Backup") != std::string_view::npos) return true;
  for (const auto& w : library::extensions().watched)
    if (w.triggers && w.triggers(path)) return true;
  return false;
}

void restart(host::App& app) {
  auto lib = app.state<Library>();
  auto state = app.state<Mutex<Watcher>>();
  if (!lib || !state) {
    std::fputs("watcher: the library or watcher state is missing\n", stderr);
    std::abort();
  }
  std::vector<std::string> list;
  {
    auto conn = lib->conn.lock();
    auto roots = library::query_strings(*conn, "SELECT path FROM roots");
    if (!roots) return;
    list = std::move(*roots);
    for (const auto& w : library::extensions().watched) {
      if (!w.folders) continue;
      for (auto& dir : w.folders(*conn)) {
        bool covered = false;
        for (const auto& p : list) covered = covered || library::path_under(dir, p);
        std::error_code ec;
        if (!covered && fs::is_directory(dir, ec)) list.push_back(std::move(dir));
      }
    }
  }

  // Only this lock from here on: the watcher's own thread takes none, so stopping it here
  // cannot wait on anything that waits on us.
  auto held = state->lock();
  held->held.reset();
  if (list.empty()) return;
  // The application handle lives as long as the process; a lost event means anything may
  // have changed, so an overflow asks for a scan too.
  auto on_change = [app = &app](const Result<std::vector<fswatch::Event>>& r) {
    if (!r) return;
    for (const auto& e : *r) {
      if (e.overflow || triggers_scan(e.path)) {
        library::request_scan(*app);
        return;
      }
    }
  };
  auto w = fswatch::DebouncedWatcher::create(kDebounce, on_change);
  if (!w) return;
  for (const auto& p : list)
    if (auto st = (*w)->watch(p, true); !st)
      std::fprintf(stderr, "can't watch %s: %s\n", p.c_str(), st.error().c_str());
  (*w)->start();
  held->held = std::move(*w);
}

}  // namespace keldrin::watcher

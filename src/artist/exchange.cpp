// The companion exchange folder: the start-up push and ingest, the run over waiting pull files,
// and the archive of handled files.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "artist/artist.h"
#include "core/mutex.h"
#include "host/app.h"
#include "library/library.h"

namespace keldrin::artist {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kept_in_archive = 30;

std::shared_ptr<Library> library_of(host::App& app) {
  auto lib = app.state<Library>();
  if (!lib) {
    std::fputs("sync: the library is not registered\n", stderr);
    std::abort();
  }
  return lib;
}

bool is_pull_name(const std::string& name) { return name.starts_with("pull-") && name.ends_with(".json"); }

// The names of a folder's entries; unreadable entries and an unreadable folder give nothing.
std::vector<std::string> entry_names(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) out.push_back(it->path().filename().string());
  return out;
}

}  // namespace

void prune(const fs::path& folder) {
  auto names = entry_names(folder);
  if (names.size() <= kept_in_archive) return;
  std::sort(names.begin(), names.end());
  // unlink() and not a recursive remove: an entry that is a folder must stay.
  for (std::size_t i = 0; i < names.size() - kept_in_archive; ++i) ::unlink((folder / names[i]).c_str());
}

void ingest_dir(host::App& app) {
  auto lib = library_of(app);
  const fs::path folder = sync_dir(lib->events_path);
  std::vector<std::string> pulls;
  for (auto& name : entry_names(folder))
    if (is_pull_name(name)) pulls.push_back(std::move(name));
  if (pulls.empty()) return;
  std::sort(pulls.begin(), pulls.end());
  const fs::path processed = folder / "processed";
  std::error_code ec;
  fs::create_directories(processed, ec);

  std::int64_t total = 0;
  {
    auto conn = lib->conn.lock();
    for (const auto& name : pulls) {
      const fs::path path = folder / name;
      if (auto n = ingest_pull(*conn, path))
        total += *n;
      else
        std::fprintf(stderr, "sync: couldn't ingest %s: %s\n", path.c_str(), n.error().c_str());
      // Moved whatever the outcome, so a bad file is not read again; a failed move leaves it
      // for the next run.
      fs::rename(path, processed / name, ec);
    }
    std::fflush(stderr);
    prune(processed);
    (void)write_push(*conn, folder);
  }
  app.emit("artist-changed", Json{{"pulled", total}});
}

std::function<void()> before_watch_for_tests;

void on_sync_batch(host::App& app, const Result<std::vector<fswatch::Event>>& batch) {
  if (!batch) return;
  for (const auto& e : *batch)
    // Lost events may hide a pull file's arrival: look at the folder then too.
    if (e.overflow || fs::path(e.path).filename().string().starts_with("pull-")) {
      ingest_dir(app);
      return;
    }
}

void start(host::App& app) {
  auto lib = library_of(app);
  const fs::path folder = sync_dir(lib->events_path);
  std::error_code ec;
  fs::create_directories(folder, ec);
  {
    auto conn = lib->conn.lock();
    (void)write_push(*conn, folder);
  }
  ingest_dir(app);
  if (before_watch_for_tests) before_watch_for_tests();

  auto watcher = fswatch::DebouncedWatcher::create(
      std::chrono::milliseconds(800),
      [&app](const Result<std::vector<fswatch::Event>>& batch) { on_sync_batch(app, batch); });
  if (!watcher) return;
  if (!(*watcher)->watch(folder, false)) return;
  (*watcher)->start();
  auto state = app.state<Mutex<SyncWatch>>();
  if (!state) {
    std::fputs("sync: the sync watcher state is not registered\n", stderr);
    std::abort();
  }
  {
    auto held = state->lock();
    held->watcher = std::move(*watcher);
  }
  // A file that landed between the first ingest and the watch would otherwise wait for the next
  // start; with nothing there this does nothing.
  ingest_dir(app);
}

}  // namespace keldrin::artist

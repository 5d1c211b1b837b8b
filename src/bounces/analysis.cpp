#include "bounces/analysis.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "bounces/analyze.h"
#include "library/library.h"

namespace keldrin::bounces {

std::atomic<bool> ANALYZING{false};

namespace {

// Set by every request, so that a worker about to end sees the ones it would otherwise miss.
std::atomic<bool> requested{false};

// The pending rows, newest first, without those this worker gave up on: read once and then taken
// in order (picking the newest row again for every file made a backlog cost its square).
Status pending(db::Connection& c, const std::set<std::string>& unstored, std::deque<std::string>& out) {
  auto st = c.prepare("SELECT path FROM bounces WHERE analyzed_v < ?1 ORDER BY mtime DESC");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(ANALYSIS_VERSION); !b) return fail(b.error());
  out.clear();
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    std::string path = st->text(0);
    if (!unstored.contains(path)) out.push_back(std::move(path));
  }
}

// Whether a row read into the queue still waits for its analysis.
bool still_pending(db::Connection& c, const std::string& path) {
  auto n = c.query_int("SELECT COUNT(*) FROM bounces WHERE path=?1 AND analyzed_v < ?2", path, ANALYSIS_VERSION);
  return n && n->value_or(0) > 0;
}

Status store(db::Connection& c, const std::string& path, const Result<Analysis>& a) {
  if (a)
    return c.execute(
        "UPDATE bounces SET duration=?2, lufs=?3, true_peak=?4, peaks=?5, analyzed_v=?6, analysis_error=NULL "
        "WHERE path=?1",
        path, a->duration, a->lufs, a->true_peak, peaks_json(a->peaks), ANALYSIS_VERSION);
  return c.execute("UPDATE bounces SET analyzed_v=?2, analysis_error=?3 WHERE path=?1", path, ANALYSIS_VERSION,
                   a.error());
}

// The application handle lives as long as the process.
void worker(host::App* app, std::shared_ptr<Library> lib) {
  std::int64_t handled = 1;
  // Rows whose result could not be written: measuring them again at once would only fail again,
  // so this worker leaves them pending for the next one, which a later scan starts.
  std::set<std::string> unstored;
  std::deque<std::string> queue;
  for (;;) {
    std::optional<std::string> path;
    {
      auto conn = lib->conn.lock();
      // A request (a scan found new exports) or the end of the queue reads the table again.
      if (requested.exchange(false) || queue.empty()) {
        if (auto st = pending(*conn, unstored, queue); !st) queue.clear();
      }
      while (!queue.empty() && !path) {
        if (still_pending(*conn, queue.front())) path = std::move(queue.front());
        queue.pop_front();
      }
    }
    if (path) {
      auto result = analyze(*path);  // no lock held: the decode may take seconds
      bool stored = false;
      {
        auto conn = lib->conn.lock();
        stored = store(*conn, *path, result).has_value();
      }
      if (!stored) unstored.insert(*path);
      if (handled % 5 == 0) app->emit("bounces-changed", Json{{"analyzing", true}});
      ++handled;
      continue;
    }
    ANALYZING.store(false);
    // A request that saw the worker still running started nothing; take it up unless a new
    // worker already has.
    if (requested.load() && !ANALYZING.exchange(true)) continue;
    app->emit("bounces-changed", Json{{"analyzing", false}});
    return;
  }
}

}  // namespace

void request_analysis(host::App& app) {
  requested.store(true);
  if (ANALYZING.exchange(true)) return;
  auto lib = app.state<Library>();
  if (!lib) {
    std::fputs("loudness analysis: the library state is missing\n", stderr);
    std::abort();
  }
  try {
    std::thread(worker, &app, std::move(lib)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace keldrin::bounces

#include "bounces/analysis.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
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

// A pending row as it was when picked: its result is stored only while the row still names the
// same file, since a re-export during the measurement makes the result the old file's.
struct Pending {
  std::string path;
  std::int64_t mtime = 0, size = 0;
  auto operator<=>(const Pending&) const = default;
};

// The pending rows, newest first, without those this worker gave up on. The queue is read once
// and then taken in order: picking the newest row again for every file made a backlog of N
// files cost N scans and sorts of the table.
Status read_queue(db::Connection& c, const std::set<Pending>& unstored, std::deque<Pending>& out) {
  out.clear();
  auto st = c.prepare("SELECT path, mtime, size FROM bounces WHERE analyzed_v < ?1 ORDER BY mtime DESC");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(ANALYSIS_VERSION); !b) return fail(b.error());
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    Pending p{st->text(0), st->int64(1), st->int64(2)};
    if (!unstored.contains(p)) out.push_back(std::move(p));
  }
}

// A queued row as it stands now, when it still waits: a re-export since the queue was read is
// measured under its new stamps, a row measured or removed meanwhile is passed over.
std::optional<Pending> still_pending(db::Connection& c, const std::string& path) {
  auto st = c.prepare("SELECT mtime, size FROM bounces WHERE path = ?1 AND analyzed_v < ?2");
  if (!st || !st->bind_all(path, ANALYSIS_VERSION)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return Pending{path, st->int64(0), st->int64(1)};
}

// True when the row still had the picked file's stamps and took the result.
Result<bool> store(db::Connection& c, const Pending& p, const Result<Analysis>& a) {
  Status done =
      a ? c.execute(
              "UPDATE bounces SET duration=?4, lufs=?5, true_peak=?6, peaks=?7, analyzed_v=?8, "
              "analysis_error=NULL WHERE path=?1 AND mtime=?2 AND size=?3",
              p.path, p.mtime, p.size, a->duration, a->lufs, a->true_peak, peaks_json(a->peaks),
              ANALYSIS_VERSION)
        : c.execute(
              "UPDATE bounces SET analyzed_v=?4, analysis_error=?5 WHERE path=?1 AND mtime=?2 AND size=?3",
              p.path, p.mtime, p.size, ANALYSIS_VERSION, a.error());
  if (!done) return fail(done.error());
  return c.changes() > 0;
}

// The application handle lives as long as the process.
void worker(host::App* app, std::shared_ptr<Library> lib) {
  std::int64_t handled = 1;
  // Rows whose result could not be written: measuring them again at once would only fail again,
  // so this worker leaves them pending for the next one, which a later scan starts.
  std::set<Pending> unstored;
  std::deque<Pending> queue;
  for (;;) {
    std::optional<Pending> pending;
    {
      auto conn = lib->conn.lock();
      // A request (a scan found new exports) or the queue's end reads the table again.
      bool fresh = requested.exchange(false) || queue.empty();
      if (fresh && !read_queue(*conn, unstored, queue)) queue.clear();
      for (;;) {
        while (!queue.empty() && !pending) {
          auto now = still_pending(*conn, queue.front().path);
          queue.pop_front();
          if (now && !unstored.contains(*now)) pending = std::move(now);
        }
        if (pending || fresh) break;
        fresh = true;
        if (!read_queue(*conn, unstored, queue)) queue.clear();
      }
    }
    if (pending) {
      auto result = analyze(pending->path);  // no lock held: the decode may take seconds
      Result<bool> stored = false;
      {
        auto conn = lib->conn.lock();
        stored = store(*conn, *pending, result);
      }
      // A row that changed meanwhile stays pending under its new stamps and is picked again.
      if (!stored) unstored.insert(*pending);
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

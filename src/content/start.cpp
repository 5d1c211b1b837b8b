/*
 * Starts the content side and drives its background cycles. `start` does its database steps under
 * the `Library` lock, lets it go, restarts the inbox watch and hands the loop to a detached
 * thread. The default pause, the thread's `leave` and `stop` all act on one process-wide `Loop`,
 * so ending it ends the cycles. The token setting and the scheduled posts are read afresh in each
 * cycle, so a change counts from the next one.
 */
#include "content/start.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

#include "content/fold.h"
#include "content/pulls.h"
#include "content/settings.h"
#include "content/watch.h"
#include "content/winners.h"
#include "core/clock.h"
#include "core/loop.h"
#include "library/library.h"

namespace keldrin::content {
namespace {

constexpr std::chrono::seconds kCycle{1200};
constexpr std::uint64_t kMetricsEvery = 6;

std::shared_ptr<Library> library_of(host::App& app) {
  auto lib = app.state<Library>();
  if (!lib) {
    std::fputs("content: the library state is missing\n", stderr);
    std::abort();
  }
  return lib;
}

// A pull that fails, or throws, waits for its next due cycle like any other answer.
template <class F>
void dropped(F&& pull) {
  // The cast discards a returned error and the handlers discard a thrown one; an exception that
  // left the loop's thread would end the process.
  try {
    (void)pull();
  } catch (const std::exception&) {
  } catch (...) {
  }
}

Loop& loop() {
  static Loop* l = new Loop;  // the thread may outlive static destruction
  return *l;
}

}  // namespace

StartSeams default_seams() {
  return StartSeams{
      .sleep = [](std::chrono::seconds s) { return loop().pause(s); },
      .now = [] { return now_ms(); },
      .flag_winners = [](db::Connection& c, std::int64_t now) { return flag_winners(c, now); },
      .sync_metrics = [](host::App& app, bool full) { return sync_metrics(app, full); },
      .sync_status = [](host::App& app) { return sync_status(app); },
  };
}

void start(host::App& app) { start(app, default_seams()); }

void start(host::App& app, StartSeams seams) {
  auto lib = library_of(app);
  {
    auto conn = lib->conn.lock();
    std::optional<Json> stored = raw_setting(*conn, "content");
    // A stored value that is not an object counts as empty, and the write below then replaces it.
    Json object = stored && stored->is_object() ? *stored : Json::object();
    (void)merge_manual_meta(*conn);
    dropped([&] { return seams.flag_winners(*conn, seams.now()); });
    // Present with the value null still counts: the inbox then takes every file.
    if (!object.contains("watch_since")) {
      object["watch_since"] = seams.now();
      (void)put_setting(*conn, "content", object);
    }
  }
  restart_watch(app);
  loop().enter();
  try {
    // `app` is captured by reference and must outlive the thread; the seams are moved in because
    // the parameter dies with this call.
    std::thread([&app, seams = std::move(seams)] {
      run_loop(app, seams);
      loop().leave();
    }).detach();
  } catch (const std::exception&) {
    std::fputs("content: failed to start the background loop\n", stderr);
    std::abort();
  }
}

void run_loop(host::App& app, const StartSeams& seams) {
  auto lib = library_of(app);
  (void)scan_inbox(app);
  std::uint64_t cycle = 0;
  while (seams.sleep(kCycle)) {
    bool token = false;
    {
      auto conn = lib->conn.lock();
      token = s_on(settings(*conn), "token_saved");
    }
    ++cycle;
    // The count is raised first, so cycles 1, 7, 13 match: the first pull comes 1200 s after the
    // start, the next about 7200 s later.
    if (token && cycle % kMetricsEvery == 1) dropped([&] { return seams.sync_metrics(app, false); });
    bool scheduled = false;
    {
      auto conn = lib->conn.lock();
      auto r = conn->query_int("SELECT EXISTS(SELECT 1 FROM c_posts WHERE status='scheduled')");
      // A failed query reads as nothing scheduled, which skips the status pull for this cycle
      // only.
      scheduled = r && *r && **r != 0;
    }
    if (scheduled && token) dropped([&] { return seams.sync_status(app); });
  }
}

void stop() { loop().stop(); }

}  // namespace keldrin::content

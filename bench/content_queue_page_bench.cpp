// The Queue tab of the content screen with 2,000 posts in its sixteen days, in Chromium against
// keldrin-web: the tab drawn after the content_state answer, beside the same answer's transfer and
// JSON.parse in the same page (bench/content_queue_page.mjs does the browser part and prints the
// medians of three page loads).
#include <benchmark/benchmark.h>

#include <chrono>

#include "content_fixture.h"
#include "page_bench.h"

namespace {

constexpr std::int64_t kDay = 86'400'000;
constexpr int kShown = 2000;

// 700 videos of one version and three posts each; the first 2,000 posts are spread over the
// sixteen days the tab shows (from two days before today, UTC), the others stay in January.
bench::ContentStore& queue_store() {
  static bench::ContentStore s({.songs = 300, .hooks = 200, .videos = 700, .versions_per_video = 1, .posts_per_version = 3});
  static const bool moved = [] {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::int64_t from = (now / kDay - 2) * kDay;
    auto c = s.lib->conn.lock();
    // Minutes apart across the window, so that most chips hold one post and a few hold two.
    const std::int64_t step = 16 * kDay / kShown / 60'000 * 60'000;
    auto w = c->execute(
        "UPDATE c_posts SET scheduled_at_utc = ?1 + (id - 1) * ?2 + (id % 3 = 0) * 60000, "
        "published_at_utc = CASE WHEN status = 'published' THEN ?1 + (id - 1) * ?2 END WHERE id <= ?3",
        from + 8 * 3'600'000, step, std::int64_t{kShown});
    auto z = c->execute(
        "INSERT INTO settings(key, value) VALUES('content', '{\"tz\":\"UTC\",\"watch_since\":0}') "
        "ON CONFLICT(key) DO UPDATE SET value = json_set(value, '$.tz', 'UTC', '$.watch_since', 0)");
    (void)c->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return w && z;
  }();
  if (!moved) std::abort();
  return s;
}

void BM_ContentQueuePage(benchmark::State& state) {
  bench::run_page_script(state, "content_queue_page.mjs", queue_store().dir, "queue_ms",
                         {"queue_ms", "transfer_ms", "parse_ms", "queue_ratio", "rest_ms", "answer_mb", "posts", "posts_shown",
                          "chips_first", "chips"});
}
BENCHMARK(BM_ContentQueuePage)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

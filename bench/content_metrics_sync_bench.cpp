// A stats sync over 400 days: 10,000 published TikTok posts and 10,000 analytics items, each item
// the first figures of one post. BM_SyncMetrics is ours, through the stand-in (30-day chunks, the
// timelines, no YouTube account); longest_hold_ms is the longest wait a prober saw for the
// `Library` connection while the sync ran, so the longest hold the sync made others wait for.
// BM_CurlAndShell is the peer: `curl` fetching the addresses our sync requested, one process over
// one connection, then the sqlite3 shell applying the same rows from a file to a copy of the store
// as it was before the sync, one savepoint per item as ours; shell_ms is the shell's part, the one
// network's apply.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "content/local_time.h"
#include "content/pulls.h"
#include "core/fileio.h"
#include "core/process.h"
#include "metricool_fixture.h"

namespace fs = std::filesystem;
using namespace keldrin;

namespace {

constexpr int kPosts = 10000;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kNow = 1'780'329'600'000;  // 2026-06-01 16:00 UTC
constexpr std::int64_t kFirst = kNow - 400 * kDay;
constexpr const char* kZone = "America/New_York";

std::int64_t post_at(int n) { return kFirst + n * (400 * kDay / kPosts); }

struct Setup {
  bench::McLibrary m;
  fs::path before = m.dir / "before.db";
  fs::path apply = m.dir / "apply.sql";
  fs::path curl_config = m.dir / "curl.cfg";
  content::MetricsSeams seams;

  Setup() {
    std::string sql;
    std::vector<Json> items;
    {
      auto c = m.lib->conn.lock();
      (void)c->exec("BEGIN");
      for (int n = 0; n < kPosts; ++n) {
        const std::int64_t id = n + 1;
        (void)c->execute("INSERT INTO c_videos(id, source_path, length_sec, status, created_at) VALUES(?1, ?2, 12.0, 'posted', 0)",
                         id, "/v/" + std::to_string(n));
        (void)c->execute("INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES(?1, ?1, 1, ?2)", id,
                         "Clip " + std::to_string(n));
        (void)c->execute(
            "INSERT INTO c_posts(id, variant_id, platform, post_type, caption, status, platform_media_id, permalink, "
            "published_at_utc) VALUES(?1, ?1, 'tiktok', 'post', ?2, 'published', ?3, ?4, ?5)",
            id, "Clip " + std::to_string(n), "m" + std::to_string(n), "https://t/" + std::to_string(n), post_at(n));
        items.push_back({{"videoId", "m" + std::to_string(n)},
                         {"createTime", content::utc_ms_to_local(post_at(n), kZone)},
                         {"duration", 12},
                         {"viewCount", 1000 + n}});
        sql += fmt::format(
            "SAVEPOINT item;\nINSERT INTO c_metrics(post_id, captured_at_utc, views, avg_watch_sec, watch_pct, likes, "
            "comments, shares, saves, skip_rate) VALUES({}, {}, {}, NULL, NULL, NULL, NULL, NULL, NULL, NULL);\n"
            "RELEASE item;\n",
            id, kNow, 1000 + n);
      }
      if (!c->exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);")) throw std::runtime_error("fixture");
    }
    fs::copy_file(m.dir / "library.db", before);
    if (!write_file_atomic(apply, sql)) throw std::runtime_error("script");
    m.mc.set_items("/api/v2/analytics/posts/tiktok", "createTime", std::move(items));
    seams.now = [] { return kNow; };
    seams.youtube = [](const content::Mc&, const Json&, std::string_view, std::int64_t, std::int64_t, std::int64_t,
                       std::int64_t, std::string&) -> Result<std::vector<content::Stat>> {
      return std::vector<content::Stat>{};
    };
  }

  // The addresses our sync asked for, as one curl configuration; answers how many.
  int write_curl_config() {
    int n = 0;
    const std::string base = m.mc.url();
    const std::string origin = base.substr(0, base.find('/', base.find("//") + 2));
    std::string cfg = "silent\nfail\nheader = \"X-Mc-Auth: " + m.mc.token + "\"\n";
    for (const auto& s : m.mc.seen())
      if (s.method == "GET") {
        cfg += "url = \"" + origin + s.target + "\"\noutput = \"/dev/null\"\n";
        ++n;
      }
    if (!write_file_atomic(curl_config, cfg)) throw std::runtime_error("curl config");
    return n;
  }
};

Setup& setup_once() {
  static Setup s;
  return s;
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

void BM_SyncMetrics(benchmark::State& state) {
  auto& s = setup_once();
  for (auto _ : state) {
    std::atomic<bool> done{false};
    double longest = 0;
    std::thread prober([&] {
      while (!done) {
        const auto t = std::chrono::steady_clock::now();
        { auto c = s.m.lib->conn.lock(); }
        longest = std::max(longest, ms_since(t));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    auto r = content::sync_metrics(s.m.app, false, s.seams);
    done = true;
    prober.join();
    if (!r || r->at("networks").at("tiktok").at("matched") != kPosts) {
      state.SkipWithError(r ? r->dump().c_str() : r.error().c_str());
      return;
    }
    state.counters["longest_hold_ms"] = longest;
  }
  state.counters["requests"] = s.write_curl_config();
}
BENCHMARK(BM_SyncMetrics)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_CurlAndShell(benchmark::State& state) {
  auto& s = setup_once();
  const fs::path work = s.m.dir / "work.db";
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(s.before, work, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    auto fetched = process::run({"curl", "-K", s.curl_config.string()});
    if (!fetched || fetched->exit_code != 0) {
      state.SkipWithError("curl failed (package curl)");
      return;
    }
    const auto t = std::chrono::steady_clock::now();
    const double before = bench::cpu_ms(RUSAGE_CHILDREN);
    if (!bench::sqlite3_script(work, s.apply)) {
      state.SkipWithError("sqlite3 failed (package sqlite3)");
      return;
    }
    state.counters["shell_ms"] = ms_since(t);
    state.counters["shell_cpu_ms"] = bench::cpu_ms(RUSAGE_CHILDREN) - before;
  }
  auto c = db::Connection::open(work);
  if (!c || c->query_int("SELECT count(*) FROM c_metrics")->value_or(-1) != kPosts)
    state.SkipWithError("the shell did not write every row");
}
BENCHMARK(BM_CurlAndShell)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

// A 400-day YouTube pull (4 probes and 14 chunks of 200 videos each) against the scheduling
// service's stand-in on loopback, beside one curl process fetching the same 18 addresses with the
// same headers, a new connection each and a compressed answer, as ours: youtube_ratio is the
// figure (at most 1.5). One run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <fstream>

#include "content/youtube_stats.h"
#include "core/process.h"
#include "fakes/metricool.h"
#include "fakes/youtube_shapes.h"
#include "fixture.h"

using namespace keldrin;
using Clock = std::chrono::steady_clock;

static void BM_YouTubePull(benchmark::State& state) {
  constexpr std::int64_t kDay = 24 * 3600 * 1000;
  constexpr std::int64_t now = 1780315200000;  // 2026-06-01T12:00:00Z
  fakes::Metricool mc;
  fakes::YouTubeShapes shapes(mc);
  // Every answer holds 200 videos, in the probe window, with the fields a real answer has.
  Json list = Json::array();
  for (int i = 0; i < 200; ++i)
    list.push_back({{"videoId", fmt::format("vid{:08}", i)},
                    {"title", fmt::format("Track {} (official video) #house #techno", i)},
                    {"publishedAt", fmt::format("2026-05-{:02}T10:00:00Z", 3 + i % 28)},
                    {"views", 1000 + i},
                    {"likes", i},
                    {"comments", i / 2},
                    {"averageViewDuration", 41.5},
                    {"durationSeconds", 180}});
  shapes.script(0, fakes::YouTubeShapes::Script::text(Json{{"data", list}}.dump()));
  const auto dir = bench::temp_dir();
  std::string debug;
  double ours = 0, peer = 0;
  for (auto _ : state) {
    debug.clear();
    mc.clear();
    content::Mc client{mc.token, mc.user_id, mc.blog_id,
                       http::Client(mc.url("/api"), std::chrono::seconds(30))};
    auto t0 = Clock::now();
    auto r = content::youtube_stats(client, Json{{"tz", "Europe/Berlin"}}, "Europe/Berlin", now - 400 * kDay,
                                    now, now - 30 * kDay, now + kDay, debug);
    ours = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r) state.SkipWithError(r.error().c_str());

    auto seen = mc.seen();
    if (seen.size() != 18) state.SkipWithError("not 18 requests");
    std::string config;
    for (auto& s : seen)
      config += fmt::format(
          "next\nurl = \"{}\"\noutput = \"/dev/null\"\nheader = \"X-Mc-Auth: {}\"\n"
          "header = \"Accept: application/json\"\nheader = \"Connection: close\"\ncompressed\n",
          mc.url(s.target), mc.token);
    std::ofstream(dir / "curl.conf") << config;
    t0 = Clock::now();
    auto curl = process::run(
        {"curl", "--silent", "--show-error", "--fail", "--config", (dir / "curl.conf").string()});
    peer = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!curl || curl->exit_code != 0) state.SkipWithError("curl failed");
  }
  state.counters["youtube_ms"] = ours;
  state.counters["curl_ms"] = peer;
  state.counters["youtube_ratio"] = ours / peer;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_YouTubePull)->Iterations(1)->Unit(benchmark::kMillisecond);

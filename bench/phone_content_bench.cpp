// The phone snapshot's content section over 2,000 versions and 8,000 posts with metrics, captions
// included (each to_post item reads the caption rules from a real library), beside the separate
// Python reading of the same fixture (tests/unit/phone_content_reference.py, captions left out).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>

#include "../tests/unit/phone_fixture.h"
#include "content/captions.h"
#include "content/schema.h"
#include "core/process.h"
#include "fixture.h"

namespace {

using namespace keldrin;

// Generates a fixture from a fixed seed, stores matching song, video and variant rows, and times
// phone::content_section on it in memory and through the connection. The Python script reads the
// same fixture from a JSON file once, before the loop, and prints its own time. The store and the
// metrics have to be complete before either side runs.
void BM_PhoneContent(benchmark::State& state) {
  const auto dir = bench::temp_dir();
  auto opened = db::Connection::open(dir / "library.db");
  if (!opened || !content::migrate(*opened)) {
    state.SkipWithError("the store did not open");
    return;
  }
  db::Connection& c = *opened;
  std::mt19937_64 rng(2000);
  auto fx = phone_fixture::random_fixture(rng, 2000, 4);
  std::size_t posts = 0;
  for (const auto& v : fx.vers)
    for (const auto& p : v.posts) {
      ++posts;
      // Posts the generator left without metrics get fixed figures, so every post has an entry.
      // This happens before the fixture is written out, so both sides see the same data.
      if (!fx.metrics.contains(p.id)) fx.metrics[p.id] = {100.0, 0.5, 10.0, 1.0, 2.0, 3.0};
    }
  // Every version has its video and song, so the captions take the full lookup path.
  bool ok = static_cast<bool>(c.exec("BEGIN"));
  // Each step runs only if all earlier ones succeeded, so the single check after COMMIT covers the
  // whole fill.
  ok =
      ok && c.exec(
                "INSERT INTO c_songs(id, title, created_at, dm_keyword, cta_line) VALUES (1, 'S', 0, 'drop', "
                "'Send {keyword}')");
  for (const auto& v : fx.vers) {
    ok = ok && c.execute("INSERT INTO c_videos(id, source_path, song_id, created_at) VALUES (?1, ?2, 1, 0)",
                         v.id, "/v/" + std::to_string(v.id));
    // ?1 is bound to both columns: version 7 becomes variant 7 of video 7, and each video has just
    // one variant.
    ok = ok && c.execute("INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES (?1, ?1, 1, ?2)",
                         v.id, v.caption);
  }
  ok = ok && c.exec("COMMIT");
  if (!ok) {
    state.SkipWithError("the store could not be filled");
    return;
  }
  const auto in = dir / "in.json", out = dir / "out.json";
  // The script gets a list of fixtures, here with one element.
  std::ofstream(in) << dump(Json::array({phone_fixture::to_json(fx)}));
  auto py = process::run({"python3", KELDRIN_BENCH_DIR "/../tests/unit/phone_content_reference.py",
                          in.string(), out.string(), "9"});
  if (!py || py->exit_code != 0) {
    state.SkipWithError(py ? ("python3 failed: " + py->err).c_str() : py.error().c_str());
    return;
  }
  // The script's output is read as seconds and turned into milliseconds.
  const double python_ms = std::strtod(py->out.c_str(), nullptr) * 1000.0;

  const Json settings = Json::object();
  // Worked out before the loop, so its cost is not in the samples.
  const auto pattern = content::cta_of(settings);
  std::vector<double> ms;
  std::size_t to_post = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Json s = phone::content_section(fx.vers, fx.metrics, fx.now, settings, *pattern, c);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    // Counted after the sample is taken, so the lookup is not timed.
    to_post = s["to_post"].size();
    benchmark::DoNotOptimize(s);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["posts"] = static_cast<double>(posts);
  state.counters["to_post"] = static_cast<double>(to_post);
  // After sorting, the front is the fastest of the nine runs, not the median.
  state.counters["section_ms"] = ms.front();
  state.counters["python_ms"] = python_ms;
  state.counters["ratio"] = ms.front() / python_ms;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_PhoneContent)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

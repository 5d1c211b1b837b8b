// A match run through keldrin-web over a folder of 20 uncached renders (1440 x 2560, a white hook
// with an outline, 3 s, each the length of one of 20 stored versions) beside a shell loop that
// runs the same two ffmpeg grabs and the tesseract program on each frame, then the same run again
// with every text cached. `ratio` is the run's wall time over the loop's (goal <= 0.8);
// `rerun_share` the cached run over the first (goal < 0.05). One run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "core/config.h"
#include "core/db.h"
#include "core/json.h"
#include "fixture.h"
#include "frame_clips.h"

namespace fs = std::filesystem;
using namespace keldrin;

namespace {

std::string hook(int i) { return fmt::format("THIS DROP {} HITS DIFFERENT", i); }

void BM_MatchRunBesideLoop(benchmark::State& state) {
  const fs::path home = bench::temp_dir();
  const fs::path folder = home / "Posted";
  fs::create_directories(folder);
  std::vector<std::string> clips;
  for (int i = 0; i < 20; ++i) {
    clips.push_back((folder / fmt::format("clip{}.mp4", i)).string());
    bench::render_hook_clip(clips.back(), i, {fmt::format("THIS DROP {}", i), "HITS DIFFERENT"});
  }
  bench::WebHost web(home);
  if (!web.ready()) {
    state.SkipWithError("keldrin-web did not start");
    return;
  }
  {
    auto c = db::Connection::open(home / "data" / std::string(config::bundle_id) / "library.db");
    if (!c) throw std::runtime_error(c.error());
    for (int i = 0; i < 20; ++i) {
      if (!c->execute("INSERT INTO c_hooks(id, text, created_at) VALUES(?1, ?2, 0)", std::int64_t{i + 1}, hook(i)) ||
          !c->execute("INSERT INTO c_videos(id, source_path, length_sec, status, imported, created_at) "
                      "VALUES(?1, ?2, 3.0, 'posted', 1, 0)",
                      std::int64_t{i + 1}, fmt::format("import:{}", i)) ||
          !c->execute("INSERT INTO c_variants(video_id, hook_id, variant_no, caption) VALUES(?1, ?1, 1, '')",
                      std::int64_t{i + 1}))
        throw std::runtime_error("the store could not be written");
    }
  }
  auto client = web.client();
  client.set_read_timeout(600, 0);
  auto call = [&](const std::string& command, const std::string& body) {
    auto r = client.Post(("/ipc/" + command).c_str(), body, "application/json");
    if (!r || r->status != 200) throw std::runtime_error(command + " failed");
    return r->body;
  };
  call("content_set_settings", dump(Json{{"patch", {{"match_dir", folder.string()}}}}));

  const auto argv = bench::grab_and_read_loop(home, clips);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bench::must(argv);
    const double shell = bench::seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    const auto first = call("content_match_folder", "{}");
    const double run = bench::seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    const auto again = call("content_match_folder", "{}");
    const double rerun = bench::seconds_since(t0);
    auto answer = parse_json(first);
    state.counters["sure"] = 0;
    if (answer)
      for (const auto& p : answer->at("proposals")) state.counters["sure"] += p.at("sure").get<bool>();
    state.counters["same_answer"] = first == again;
    state.counters["shell_s"] = shell;
    state.counters["run_s"] = run;
    state.counters["rerun_ms"] = rerun * 1000;
    state.counters["ratio"] = run / shell;
    state.counters["rerun_share"] = rerun / run;
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}
BENCHMARK(BM_MatchRunBesideLoop)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

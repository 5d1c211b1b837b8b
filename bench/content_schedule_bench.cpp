// A video of 100 planned posts at 100 instants (its file already in the service's storage)
// scheduled against the service's stand-in: one run of the command's work, journal and row
// writes included, beside one curl run sending the same 100 request bodies with the same headers
// over its own reused connection.
#include <benchmark/benchmark.h>

#include <fstream>
#include <stdexcept>

#include "content/schedule.h"
#include "metricool_fixture.h"

using namespace keldrin;

namespace {

constexpr int kGroups = 100;

struct Setup : bench::McLibrary {
  Setup() : McLibrary(Json{{"tz", "Europe/Berlin"}}) {
    auto c = lib->conn.lock();
    // The running program read its content settings at start-up (a font lookup among them), long
    // before any schedule.
    (void)content::settings(*c);
    if (!c->exec("INSERT INTO c_videos(id, source_path, status, created_at) VALUES(1, '/v/1.mp4', 'ready', 0);"
                 "INSERT INTO c_variants(id, video_id, variant_no, public_url) "
                 "VALUES(11, 1, 1, 'https://cdn.test/v1.mp4');"))
      throw std::runtime_error("the video could not be written");
    // A day ahead, a minute apart: every row a group of its own.
    const std::int64_t at = (keldrin::now_ms() / 60'000 + 24 * 60) * 60'000;
    for (int i = 0; i < kGroups; ++i)
      if (!c->execute("INSERT INTO c_posts(variant_id, platform, post_type, caption, scheduled_at_utc) "
                      "VALUES(11, ?1, 'reel', ?2, ?3)",
                      i % 2 ? "tiktok" : "instagram", "Late night take " + std::to_string(i) + "\n#beat #drums",
                      at + i * 60'000))
        throw std::runtime_error("the rows could not be written");
  }
  void redraft() {
    auto c = lib->conn.lock();
    (void)c->exec("UPDATE c_posts SET status = 'draft', metricool_post_id = NULL; DELETE FROM c_remote_ops;");
  }
};

Setup& setup_once() {
  static Setup s;
  return s;
}

void BM_Schedule100(benchmark::State& state) {
  auto& s = setup_once();
  for (auto _ : state) {
    state.PauseTiming();
    s.redraft();
    s.mc.clear();
    state.ResumeTiming();
    auto r = content::content_schedule(s.app, 1);
    if (!r || (*r)["scheduled"] != kGroups) {
      state.SkipWithError(r ? r->dump().c_str() : r.error().c_str());
      return;
    }
  }
}
BENCHMARK(BM_Schedule100)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The peer: the bodies the command sent, POSTed by one curl process in turn, asking for compressed
// answers as the command's client does.
void BM_Curl100(benchmark::State& state) {
  auto& s = setup_once();
  auto sent = s.mc.seen();
  if (sent.size() != static_cast<std::size_t>(kGroups)) {
    state.SkipWithError("run BM_Schedule100 first: it makes the bodies");
    return;
  }
  const std::string config = (s.dir / "curl.conf").string();
  {
    std::ofstream out(config);
    for (int i = 0; i < kGroups; ++i) {
      const auto body = s.dir / ("body" + std::to_string(i) + ".json");
      std::ofstream(body) << sent[i].body;
      out << (i ? "next\n" : "") << "silent\nfail\ncompressed\nuser-agent = \"Varnel OS\"\nheader = \"X-Mc-Auth: "
          << s.mc.token << "\"\nheader = \"Accept: application/json\"\n"
          << "header = \"Content-Type: application/json\"\ndata-binary = \"@" << body.string() << "\"\n"
          << "url = \"" << s.mc.url(sent[i].target) << "\"\noutput = \"/dev/null\"\n";
    }
  }
  for (auto _ : state) {
    if (!bench::run_quiet({"curl", "-K", config})) {
      state.SkipWithError("curl failed (package curl)");
      break;
    }
  }
}
BENCHMARK(BM_Curl100)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

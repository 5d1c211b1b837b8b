// The connection test against the service's stand-in serving a 1 MB brand list: 200 calls of the
// command's work in process, beside one curl run fetching the same 200 answers with the same
// headers (`ContentTestVsCurl` takes the two in turns and gives the ratio). Then the peak resident
// memory while a 100 MB answer without Content-Length is refused at the 64 MiB cap.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>
#include <stdexcept>

#include "content/metricool.h"
#include "metricool_fixture.h"

using namespace keldrin;

namespace {

constexpr int kCalls = 200;

struct Setup : bench::McLibrary {
  std::string list;
  std::size_t list_bytes = 0;

  // About 1 MB of brands, the account's own last; made once, after the memory check.
  void make_list() {
    if (!list.empty()) return;
    Json brands = Json::array();
    for (int i = 0; list_bytes < 1'000'000; ++i) {
      brands.push_back(
          {{"id", 1000 + i},
           {"label", "Brand number " + std::to_string(i)},
           {"timezone", "Europe/Berlin"},
           {"networksData", {{"instagram", true}, {"tiktok", i % 2 == 0}, {"youtube", nullptr}}}});
      if (i % 100 == 0) list_bytes = dump(Json{{"data", brands}}).size();
    }
    brands.push_back({{"id", 42}, {"label", "Me"}, {"networksData", {{"instagram", true}}}});
    list = dump(Json{{"data", brands}});
    list_bytes = list.size();
    // Fixed bytes, in a type the stand-in's server leaves uncompressed: both clients ask for
    // compression, and squeezing a megabyte per answer would measure the server alone.
    fakes::Metricool::Answer a;
    a.body = list;
    a.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    mc.script("GET /api/v2/settings/brands", a);
  }
};

Setup& setup_once() {
  static Setup s;
  return s;
}

double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// 100 MB streamed in chunks with no length announced: the client must stop at the cap, holding
// no more than the cap. Runs first, once, in a process holding little else: the peak counts the
// whole program, the stand-in included.
void BM_UnsizedHundredMegabytes(benchmark::State& state) {
  auto& s = setup_once();
  fakes::Metricool::Answer big;
  big.filler = std::size_t{100} << 20;
  big.sized = false;
  // Uncompressed, as both clients get the list below: the stand-in lives in this process, and its
  // compressor's memory is no part of the client's.
  big.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  s.mc.script("GET /api/v2/settings/brands", big);
  double before = 0, peak = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    before = peak_rss_mib();
    auto r = content::content_test(s.app);
    peak = std::max(peak, peak_rss_mib());
    if (r || r.error().find("larger than 67108864 bytes") == std::string::npos) {
      state.SkipWithError(r ? "answered" : r.error().c_str());
      break;
    }
  }
  state.counters["rss_before_MiB"] = before;
  state.counters["peak_rss_MiB"] = peak;
  if (peak > 128) {
    std::fprintf(stderr, "peak resident memory %.1f MiB (%.1f MiB before the call)\n", peak, before);
    state.SkipWithError("the peak passed twice the 64 MiB cap");
  }
}
BENCHMARK(BM_UnsizedHundredMegabytes)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_ContentTest200(benchmark::State& state) {
  auto& s = setup_once();
  s.make_list();
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      auto r = content::content_test(s.app);
      if (!r || (*r)["label"] != "Me") {
        state.SkipWithError(r ? r->dump().c_str() : r.error().c_str());
        return;
      }
    }
  }
  state.counters["list_MB"] = static_cast<double>(s.list_bytes) / 1e6;
}
BENCHMARK(BM_ContentTest200)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

// The request alone, without reading the list: where the time of the command goes.
void BM_Fetch200(benchmark::State& state) {
  auto& s = setup_once();
  s.make_list();
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      auto client = content::mc(s.app);
      auto r =
          client ? client->fetch("GET", "/v2/settings/brands") : Result<std::string>(fail(client.error()));
      if (!r) {
        state.SkipWithError(r.error().c_str());
        return;
      }
      benchmark::DoNotOptimize(r->data());
    }
  }
}
BENCHMARK(BM_Fetch200)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

// The peer: one curl process fetching the list 200 times over its own reused connection.
// The peer's arguments: the same 200 requests with the same headers, over its own kept connection.
std::string curl_config(Setup& s) {
  const std::string config = (s.dir / "curl.conf").string();
  std::ofstream out(config);
  out << "silent\nfail\ncompressed\nuser-agent = \"Varnel OS\"\nheader = \"X-Mc-Auth: " << s.mc.token
      << "\"\nheader = \"Accept: application/json\"\n";
  for (int i = 0; i < kCalls; ++i)
    out << "url = \"" << s.mc.url("/api/v2/settings/brands") << "?userId=" << s.mc.user_id
        << "&blogId=" << s.mc.blog_id << "\"\noutput = \"/dev/null\"\n";
  return config;
}

void BM_Curl200(benchmark::State& state) {
  auto& s = setup_once();
  s.make_list();
  const std::string config = curl_config(s);
  for (auto _ : state) {
    if (!bench::run_quiet({"curl", "-K", config})) {
      state.SkipWithError("curl failed (package curl)");
      break;
    }
  }
}
BENCHMARK(BM_Curl200)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

// The figure: both sides timed in turns, round after round, so that a busy spell of a shared
// machine falls on both; the median of the rounds' ratios.
void BM_ContentTestVsCurl(benchmark::State& state) {
  auto& s = setup_once();
  s.make_list();
  const std::string config = curl_config(s);
  std::vector<double> ratios;
  for (auto _ : state) {
    for (int round = 0; round < 15; ++round) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kCalls; ++i) {
        auto r = content::content_test(s.app);
        if (!r || (*r)["label"] != "Me") {
          state.SkipWithError(r ? r->dump().c_str() : r.error().c_str());
          return;
        }
      }
      const auto t1 = std::chrono::steady_clock::now();
      if (!bench::run_quiet({"curl", "-K", config})) {
        state.SkipWithError("curl failed (package curl)");
        return;
      }
      const auto t2 = std::chrono::steady_clock::now();
      ratios.push_back(std::chrono::duration<double>(t1 - t0).count() /
                       std::chrono::duration<double>(t2 - t1).count());
    }
  }
  std::ranges::sort(ratios);
  state.counters["median_ratio"] = ratios[ratios.size() / 2];
  state.counters["best_ratio"] = ratios.front();
  state.counters["worst_ratio"] = ratios.back();
}
BENCHMARK(BM_ContentTestVsCurl)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

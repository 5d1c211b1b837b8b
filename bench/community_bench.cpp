// The community client beside the tools a person would use for the same work, in one run each:
// - 200 signed-in table reads through `community::rest` beside one curl process fetching the same
//   200 addresses with the same headers, a new connection each ("Connection: close") and a
//   compressed answer, as ours;
// - 100 feed calls (60 events, about 200 KB) through the command's body beside curl posting the
//   same 100;
// - 100 signed-out session checks (each asks the keyring, since a missing item is not remembered)
//   beside 100 runs of `secret-tool lookup`.
// The stand-in answers on loopback. Run it inside a session bus with an unlocked keyring, e.g.
//   dbus-run-session -- sh -c "printf x | gnome-keyring-daemon --unlock --components=secrets
//     >/dev/null; ./community_bench"   (one line)
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "community/community.h"
#include "content/secrets.h"
#include "core/process.h"
#include "fakes/community.h"
#include "fixture.h"
#include "library/settings.h"

using namespace keldrin;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// One curl process over a list of requests, each on a connection of its own.
double curl_ms(const std::string& config) {
  auto file = bench::temp_dir() / "curl.conf";
  std::ofstream(file) << config;
  auto t = Clock::now();
  auto r = process::run({"curl", "--silent", "--show-error", "--config", file.string()});
  double ms = ms_since(t);
  if (!r || r->exit_code != 0) std::fprintf(stderr, "curl failed: %s\n", r ? r->err.c_str() : r.error().c_str());
  return ms;
}

std::string curl_entry(const std::string& url, const std::string& bearer, const std::string& key,
                       const std::string& body) {
  std::string e = fmt::format(
      "next\nurl = \"{}\"\noutput = \"/dev/null\"\nheader = \"apikey: {}\"\nheader = \"Authorization: Bearer {}\"\n"
      "header = \"Connection: close\"\nuser-agent = \"Varnel OS\"\ncompressed\n",
      url, key, bearer);
  if (!body.empty()) e += fmt::format("header = \"Content-Type: application/json\"\ndata = \"{}\"\n", body);
  return e;
}

struct World {
  fakes::Community fake;
  std::string access;
  World() {
    setup::TEST_BUILD = true;
    community::set_backend(community::Backend{fake.url(), fake.key});
    community::clear_session();
    auto record = community::session_from(fake.issue("bench@example.com"));
    (void)community::save_session(*record);
    access = record->at("access_token");
    fake.set_rows("profiles", Json::array({{{"id", fake.user_id}, {"handle", "bench"}, {"bio", std::string(400, 'b')}}}));
    Json feed = Json::array();
    for (int i = 0; i < 60; ++i)
      feed.push_back({{"id", i}, {"kind", "milestone"}, {"data", {{"text", std::string(3200, 'x')}}},
                      {"created_at", "2026-01-02T03:04:05Z"}, {"handle", "h" + std::to_string(i)},
                      {"display_name", "Name"}, {"avatar_url", nullptr}, {"kudos", i}, {"i_kudos", false}});
    fake.rpc("my_feed", feed);
  }
};

void BM_RestBesideCurl(benchmark::State& state) {
  World w;
  const std::string path = "profiles?id=" + community::eq_id(w.fake.user_id) + "&select=*";
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    for (int i = 0; i < 200; ++i) benchmark::DoNotOptimize(community::rest("GET", path));
    ours = ms_since(t);
    std::string config;
    for (int i = 0; i < 200; ++i) config += curl_entry(w.fake.url("/rest/v1/" + path), w.access, w.fake.key, "");
    theirs = curl_ms(config);
  }
  state.counters["ours_ms"] = ours;
  state.counters["curl_ms"] = theirs;
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_RestBesideCurl)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FeedBesideCurl(benchmark::State& state) {
  World w;
  double ours = 0, theirs = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    for (int i = 0; i < 100; ++i) {
      auto r = community::community_feed();
      if (r && i == 0) bytes = dump(*r).size();
      benchmark::DoNotOptimize(r);
    }
    ours = ms_since(t);
    std::string config;
    for (int i = 0; i < 100; ++i)
      config += curl_entry(w.fake.url("/rest/v1/rpc/my_feed"), w.access, w.fake.key, R"({\"lim\":60})");
    theirs = curl_ms(config);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["ours_ms"] = ours;
  state.counters["curl_ms"] = theirs;
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_FeedBesideCurl)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SignedOutBesideSecretTool(benchmark::State& state) {
  setup::TEST_BUILD = true;
  community::clear_session();
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(community::session());
    ours = ms_since(t);
    t = Clock::now();
    for (int i = 0; i < 100; ++i)
      benchmark::DoNotOptimize(process::run(
          {"secret-tool", "lookup", "service", "Varnel OS - community session (test)", "account", "api-token"}));
    theirs = ms_since(t);
  }
  state.counters["ours_ms"] = ours;
  state.counters["secret_tool_ms"] = theirs;
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_SignedOutBesideSecretTool)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

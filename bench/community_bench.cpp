// The community client beside the tools a person would use for the same work, in one run each:
// - 200 signed-in table reads through `community::rest` beside one curl process fetching the same
//   200 addresses with the same headers, a new connection each ("Connection: close") and a
//   compressed answer, as ours;
// - 100 feed calls (60 events, about 200 KB) through the command's body beside curl posting the
//   same 100;
// - a whole stats sync over 371 active days beside curl sending its four requests, the game
//   summary's time shown apart; 100 searches answering 200 members; the new-followers list with
//   100 followers and 2,000 followees, each beside curl sending the same requests;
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
#include <tuple>

#include "community/community.h"
#include "content/secrets.h"
#include "core/local_time.h"
#include "core/process.h"
#include "fakes/community.h"
#include "fixture.h"
#include "game/state.h"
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

// curl entries for requests the stand-in logged, sent again with the same method, headers and
// bodies (each body from a file of its own).
std::string replay(World& w, const std::vector<fakes::Community::Seen>& seen) {
  std::string config;
  int n = 0;
  for (const auto& s : seen) {
    config += fmt::format(
        "next\nurl = \"{}\"\nrequest = \"{}\"\noutput = \"/dev/null\"\nheader = \"apikey: {}\"\n"
        "header = \"Authorization: Bearer {}\"\nheader = \"Connection: close\"\nuser-agent = \"Varnel OS\"\ncompressed\n",
        w.fake.url(s.target), s.method, w.fake.key, w.access);
    if (s.has("Prefer")) config += fmt::format("header = \"Prefer: {}\"\n", s.header("Prefer"));
    if (!s.body.empty()) {
      auto file = bench::temp_dir() / fmt::format("body{}.json", n++);
      std::ofstream(file) << s.body;
      config += fmt::format("header = \"Content-Type: application/json\"\ndata-binary = \"@{}\"\n", file.string());
    }
  }
  return config;
}

// Calls a command `n` times and then curl with the requests they sent; the size of the first
// answer goes to `size`.
template <class Call>
std::pair<double, double> beside_curl(World& w, int n, Call call, std::size_t& size) {
  w.fake.clear();
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto r = call();
    if (r && i == 0) size = r->size();
    benchmark::DoNotOptimize(r);
  }
  const double ours = ms_since(start);
  return {ours, curl_ms(replay(w, w.fake.seen()))};
}

// A whole stats sync over 371 active days (the first run, so it announces), five times, beside
// curl sending the same four requests five times; the game summary's own time apart.
void BM_SyncBesideCurl(benchmark::State& state) {
  World w;
  bench::TempLibrary t;
  bench::QuietApp app(t.dir / "data");
  app.manage(t.lib);
  {
    auto c = t.lib->conn.lock();
    (void)c->exec("INSERT INTO songs(id, name, folder, group_key, created_at) VALUES(1, 'Halo', '/m/Halo', 'Halo', 1)");
    const std::int64_t noon = local::midnight(local::today()) + 12 * 3'600'000;
    for (int d = 0; d < 371; ++d)
      (void)c->execute("INSERT INTO events(id, type, at, song_id, data) VALUES(?1, 'session_ended', ?2, 1, ?3)",
                       fmt::format("s{}", d), noon - std::int64_t{d} * 86'400'000, fmt::format("{{\"minutes\":{}}}", 30 + d % 90));
  }
  w.fake.set_rows("profiles", Json::array({{{"id", w.fake.user_id}, {"handle", "bench"}, {"hide", nullptr}}}));
  double ours = 0, theirs = 0, summary = 0;
  std::size_t days = 0;
  for (auto _ : state) {
    w.fake.clear();
    auto start = Clock::now();
    for (int i = 0; i < 5; ++i) {
      {
        auto c = t.lib->conn.lock();
        (void)c->exec("DELETE FROM settings WHERE key='community_posted'");
      }
      benchmark::DoNotOptimize(community::sync(app));
    }
    ours = ms_since(start);
    auto seen = w.fake.seen();
    if (seen.size() > 2) days = Json::parse(seen[2].body).size();
    theirs = curl_ms(replay(w, seen));
    start = Clock::now();
    for (int i = 0; i < 5; ++i) {
      auto c = t.lib->conn.lock();
      benchmark::DoNotOptimize(game::community_summary(*c, 371));
    }
    summary = ms_since(start);
  }
  state.counters["days"] = static_cast<double>(days);
  state.counters["ours_ms"] = ours;
  state.counters["summary_ms"] = summary;
  state.counters["curl_ms"] = theirs;
  state.counters["ratio"] = ours / theirs;
  state.counters["ratio_without_summary"] = (ours - summary) / theirs;
}
BENCHMARK(BM_SyncBesideCurl)->Iterations(1)->Unit(benchmark::kMillisecond);

// 100 searches each answering 200 members beside curl sending the same 100.
void BM_SearchBesideCurl(benchmark::State& state) {
  World w;
  Json rows = Json::array();
  for (int i = 0; i < 400; ++i)
    rows.push_back({{"id", fmt::format("u{}", i)}, {"handle", fmt::format("producer_{}", i)}, {"display_name", "Producer"},
                    {"avatar_url", nullptr}, {"level", i % 50}, {"title", "Beatmaker"}, {"streak", 3},
                    {"genres", "techno, house"}, {"open_to_collab", true}, {"looking_for", "vocals"}, {"city", "Berlin"},
                    {"last_seen", "2026-01-01T00:00:00Z"}});
  w.fake.set_rows("profiles", rows);
  double ours = 0, theirs = 0;
  std::size_t answered = 0;
  for (auto _ : state)
    std::tie(ours, theirs) = beside_curl(w, 100, [] { return community::community_search("producer", std::nullopt); }, answered);
  state.counters["rows"] = static_cast<double>(answered);
  state.counters["ours_ms"] = ours;
  state.counters["curl_ms"] = theirs;
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_SearchBesideCurl)->Iterations(1)->Unit(benchmark::kMillisecond);

// The new-followers list with 100 followers and 2,000 followees, 5 times, beside curl sending
// the same two GETs 5 times.
void BM_NewFollowersBesideCurl(benchmark::State& state) {
  World w;
  const std::string me = w.fake.user_id;
  Json profiles = Json::array(), follows = Json::array();
  for (int i = 0; i < 2100; ++i) {
    profiles.push_back({{"id", fmt::format("u{}", i)}, {"handle", fmt::format("p{}", i)}, {"display_name", "P"},
                        {"avatar_url", nullptr}, {"level", 3}, {"title", "T"}, {"last_seen", nullptr}});
    if (i < 2000) follows.push_back({{"follower", me}, {"followee", fmt::format("u{}", i)}, {"created_at", "2026-01-01"}});
    if (i >= 2000 || i % 2 == 0)
      follows.push_back({{"follower", fmt::format("u{}", i)}, {"followee", me}, {"created_at", fmt::format("2026-02-{:04}", i)}});
  }
  w.fake.set_rows("profiles", profiles);
  w.fake.set_rows("follows", follows);
  double ours = 0, theirs = 0;
  std::size_t kept = 0;
  for (auto _ : state) std::tie(ours, theirs) = beside_curl(w, 5, [] { return community::community_new_followers(); }, kept);
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["ours_ms"] = ours;
  state.counters["curl_ms"] = theirs;
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_NewFollowersBesideCurl)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

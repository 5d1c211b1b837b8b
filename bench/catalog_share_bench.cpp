// A push of 2,500 shared contacts (10 batches of 250) to the community stand-in on loopback, beside
// one curl process posting the same 10 bodies as the stand-in logged them, in sequence, with the
// same headers and a new connection each: share_ratio is the figure (at most 1.5). One run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "catalog/share.h"
#include "community/community.h"
#include "content/secrets.h"
#include "core/process.h"
#include "fakes/community.h"
#include "fixture.h"
#include "library/settings.h"

using namespace keldrin;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The session lives in memory: the keyring is not what is measured.
std::optional<std::string> SESSION_TEXT;
Result<std::optional<std::string>> memory_read(std::string_view, std::string_view) { return SESSION_TEXT; }
Status memory_write(std::string_view, std::string_view, std::string_view secret) {
  SESSION_TEXT = std::string(secret);
  return {};
}
Status memory_remove(std::string_view, std::string_view) {
  SESSION_TEXT.reset();
  return {};
}

}  // namespace

static void BM_SharePush(benchmark::State& state) {
  bench::TempLibrary t;
  bench::QuietApp app(t.dir);
  app.manage(t.lib);
  content::keyring_layer() = {&memory_read, &memory_write, &memory_remove};
  fakes::Community fake;
  setup::TEST_BUILD = true;
  community::set_backend(community::Backend{fake.url(), fake.key});
  community::clear_session();
  auto record = community::session_from(fake.issue("bench@example.com"));
  (void)community::save_session(*record);
  const std::string access = record->at("access_token");
  // The directory's store is not what is measured: every batch is answered at once.
  fake.rpc("directory_share", 250);
  {
    auto c = t.lib->conn.lock();
    (void)c->exec("BEGIN");
    for (int i = 0; i < 2500; ++i)
      (void)c->execute(
          "INSERT INTO cat_contacts(name, kind, email, submit_url, genres, notes, created_at) VALUES(?1, "
          "'label', ?2, ?3, "
          "'house, techno', 'a note', 1)",
          fmt::format("Label {}", i), fmt::format("demos{}@label{}.com", i, i),
          fmt::format("https://label{}.com/submit", i));
    (void)c->exec("COMMIT");
  }

  double ours = 0, peer = 0;
  for (auto _ : state) {
    fake.clear();
    auto t0 = Clock::now();
    auto r = catalog::push_shares(app);
    ours = ms_since(t0);
    if (!r || *r != 2500) state.SkipWithError(r ? "wrong total" : r.error().c_str());

    std::string config;
    int n = 0;
    for (auto& s : fake.seen()) {
      auto body = t.dir / fmt::format("body{}.json", n++);
      std::ofstream(body, std::ios::binary) << s.body;
      config += fmt::format(
          "next\nurl = \"{}\"\noutput = \"/dev/null\"\nheader = \"apikey: {}\"\nheader = \"Authorization: "
          "Bearer {}\"\n"
          "header = \"Content-Type: application/json\"\nheader = \"Connection: close\"\nuser-agent = "
          "\"Varnel OS\"\n"
          "data-binary = \"@{}\"\n",
          fake.url(s.target), fake.key, access, body.string());
    }
    if (n != 10) state.SkipWithError("not 10 batches");
    std::ofstream(t.dir / "curl.conf") << config;
    t0 = Clock::now();
    auto curl = process::run(
        {"curl", "--silent", "--show-error", "--fail", "--config", (t.dir / "curl.conf").string()});
    peer = ms_since(t0);
    if (!curl || curl->exit_code != 0) state.SkipWithError("curl failed");
  }
  state.counters["share_ms"] = ours;
  state.counters["curl_ms"] = peer;
  state.counters["share_ratio"] = ours / peer;
  community::set_backend(std::nullopt);
}
BENCHMARK(BM_SharePush)->Iterations(1)->Unit(benchmark::kMillisecond);

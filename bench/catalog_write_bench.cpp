// Writing the pitches of 50 contacts in one request against the messages stand-in, which answers
// at once with 50 e-mails, beside curl posting the same logged body to the same stand-in with the
// same answer: write_ratio is the figure (at most 1.5). One run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "catalog/writer.h"
#include "content/secrets.h"
#include "content/settings.h"
#include "core/process.h"
#include "fakes/ai_messages.h"
#include "fixture.h"
#include "library/settings.h"

using namespace keldrin;

namespace {

using Clock = std::chrono::steady_clock;
// Milliseconds since t as a double, so that a run shorter than one millisecond still gives a
// usable ratio.
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Stands in for the keyring's reader: whatever item is asked for, the answer is the key that the
// curl call below also sends as x-api-key. The writer and remover next to it report success and
// store nothing.
Result<std::optional<std::string>> memory_read(std::string_view, std::string_view) {
  return std::optional<std::string>("sk-bench");
}
Status memory_write(std::string_view, std::string_view, std::string_view) { return {}; }
Status memory_remove(std::string_view, std::string_view) { return {}; }

constexpr int kPitches = 50;

void BM_CatalogWritePitches(benchmark::State& state) {
  bench::TempLibrary f;
  fakes::AiMessages ai;
  setup::TEST_BUILD = true;
  // The replacement functions go in before AI_KEY is reset, so a lookup that follows the reset
  // finds the in-memory reader.
  content::keyring_layer() = {&memory_read, &memory_write, &memory_remove};
  content::AI_KEY.lock()->reset();
  std::vector<std::int64_t> ids;
  {
    auto c = f.lib->conn.lock();
    (void)c->execute("INSERT INTO settings(key, value) VALUES('ai_api_base', ?1)", dump(Json(ai.url())));
    // The program looks its hook font up once, when the content side starts; not this call's cost.
    (void)content::settings(*c);
    (void)c->exec(
        "INSERT INTO songs(id, name, folder, group_key, created_at, genre, key, pitch_link) VALUES(1, "
        "'Glass', '/g', "
        "'g', 1, 'drum & bass', 'F#m', 'https://example.com/glass')");
    // Contact i and pitch i share one id, bound once as ?1, and all pitches belong to song 1.
    // Every fifth contact gets an empty address: with 50 contacts, 10 have none and 40 have one.
    for (int i = 1; i <= kPitches; ++i) {
      (void)c->execute(
          "INSERT INTO cat_contacts(id, name, kind, email, genres, notes, created_at) VALUES(?1, ?2, "
          "'label', ?3, "
          "'dnb, jungle', 'Boss: Sam.\nWants unsigned demos only.', 1)",
          i, "Label " + std::to_string(i), i % 5 ? "demos" + std::to_string(i) + "@label.io" : "");
      (void)c->execute("INSERT INTO cat_pitches(id, song_id, contact_id, updated_at) VALUES(?1, 1, ?1, 1)",
                       i);
      ids.push_back(i);
    }
  }
  Json list = Json::array();
  // The e-mails are listed in the same order as ids, one for each pitch, so a full write returns
  // 50.
  for (int i = 1; i <= kPitches; ++i)
    list.push_back(
        {{"subject", "Glass (drum & bass) for Label " + std::to_string(i)},
         {"body", "Hi Label " + std::to_string(i) + ",\n\n" + std::string(600, 'x') + "\n\nThanks,\nAna"}});
  const auto reply = fakes::AiMessages::Reply::text(dump(Json{{"emails", list}}));

  bench::QuietApp app(f.dir / "data");
  app.manage(f.lib);
  double ours = 0, peer = 0;
  for (auto _ : state) {
    // One reply is scripted for one request, before the clock starts. The curl request needs its
    // own, which is why the same reply is scripted again further down.
    ai.script({reply});
    auto t = Clock::now();
    auto r = catalog::write_pitches(app, ids);
    ours = ms_since(t);
    if (!r || *r != kPitches) state.SkipWithError(r ? "wrong count" : r.error().c_str());

    const auto body = f.dir / "body.json";
    // The body comes from the last request logged, so it has to be read before curl adds its own.
    // The unnamed stream closes at the end of this statement, which completes the file before curl
    // opens it.
    std::ofstream(body, std::ios::binary) << ai.seen().back().body;
    ai.script({reply});
    t = Clock::now();
    auto curl = process::run({"curl", "-s", "-o", "/dev/null", "-H", "content-type: application/json", "-H",
                              "x-api-key: sk-bench", "--data-binary", "@" + body.string(),
                              ai.url() + "/v1/messages"});
    peer = ms_since(t);
    if (!curl || curl->exit_code != 0) state.SkipWithError("curl failed");
  }
  state.counters["write_ms"] = ours;
  state.counters["curl_ms"] = peer;
  state.counters["write_ratio"] = ours / peer;
}
// With a single iteration, ours and peer hold the times of the only pass; more iterations would
// report just the last one.
BENCHMARK(BM_CatalogWritePitches)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

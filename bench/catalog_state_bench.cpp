// The catalog state over a large catalog (500 released songs, 5,000 contacts, 20,000 pitches with
// their e-mail texts), one run each:
// - warm: the AI key and the member session cached, beside the sqlite3 shell printing the same three
//   queries as JSON from the same file (state_ratio, at most 2);
// - cold: the first call after a start with nothing stored, which asks the keyring twice, beside two
//   runs of `secret-tool lookup` of the same item (cold_bound_ratio = cold / (warm + 1.5 x the two
//   runs), at most 1).
// The cold run needs a session bus with an unlocked keyring, e.g.
//   dbus-run-session -- sh -c "printf x | gnome-keyring-daemon --unlock --components=secrets
//     >/dev/null; ./catalog_state_bench"   (one line)
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "catalog/state.h"
#include "community/community.h"
#include "content/secrets.h"
#include "core/process.h"
#include "fixture.h"
#include "library/settings.h"
#include "platform/keychain.h"

using namespace keldrin;

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Built on first use and then shared by both benchmarks, which only read the catalog, so the
// costly inserts run once per process.
bench::TempLibrary& catalog() {
  static bench::TempLibrary t = [] {
    bench::TempLibrary t;
    auto c = t.lib->conn.lock();
    (void)c->exec("BEGIN");
    // A fixed time in milliseconds, not the clock's, so the stored dates are the same on every
    // run.
    const std::int64_t now = 1'765'000'000'000;
    // Songs 1 to 500 are Released and the last 100 are at Mixdown. Song i reached its stage i
    // hours before now. Every third song has no release date; the others get a month from 1 + i %
    // 9, which stays a single digit, so the "2025-0" prefix holds: song 4 gets 2025-05-01.
    for (int i = 1; i <= 600; ++i)
      (void)c->execute(
          "INSERT INTO songs(id, name, folder, group_key, created_at, genre, key, stage, stage_at, "
          "release_date, "
          "soundcloud, pitch_link) VALUES(?1, ?2, ?3, ?3, 1, 'drum & bass', 'F#m', ?4, ?5, ?6, ?7, '')",
          i, "Song " + std::to_string(i), "/songs/" + std::to_string(i), i <= 500 ? "Released" : "Mixdown",
          now - std::int64_t{i} * 3'600'000,
          i % 3 ? std::optional<std::string>("2025-0" + std::to_string(1 + i % 9) + "-01") : std::nullopt,
          "https://soundcloud.com/artist/song-" + std::to_string(i));
    // Odd ids are labels and even ones curators; every tenth contact is archived, 500 in all.
    for (int i = 1; i <= 5000; ++i)
      (void)c->execute(
          "INSERT INTO cat_contacts(id, name, kind, email, submit_url, genres, notes, archived, created_at) "
          "VALUES(?1, ?2, ?3, ?4, '', 'dnb, jungle, liquid', ?5, ?6, ?7)",
          i, "Contact Nº" + std::to_string(i), i % 2 ? "label" : "curator",
          "demos" + std::to_string(i) + "@label.io",
          "Boss: Sam.\nReleased hybrid trap, wants unsigned demos only.", i % 10 == 0 ? 1 : 0, now);
    const std::string body =
        "Hi there,\n\nI'm an independent producer and I think \"Song\" fits what you put out: rolling drums, "
        "a "
        "deep reese and a vocal chop you can hear on the second "
        "drop.\n\nhttps://soundcloud.com/artist/song\n\n"
        "Would you consider it for a release? Happy to send stems or a remix.\n\nThanks for listening,\nAna "
        "– "
        "producer";
    for (int i = 1; i <= 20000; ++i)
      (void)c->execute(
          "INSERT INTO cat_pitches(id, song_id, contact_id, status, subject, body, sent_at, follow_up_at, "
          "updated_at) "
          "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
          i, 1 + i % 500, 1 + (i / 500) % 5000, i % 4 ? "sent" : "todo",
          "Ana – Song " + std::to_string(i % 500) + " (drum & bass)", body,
          i % 4 ? std::optional<std::int64_t>(now - i) : std::nullopt,
          i % 4 ? std::optional<std::int64_t>(now + std::int64_t{i % 7 - 3} * 86'400'000) : std::nullopt,
          now - std::int64_t{i} * 1000);
    (void)c->exec("COMMIT");
    (void)c->exec(
        R"(INSERT INTO settings(key, value) VALUES('catalog_prefs', '{"mail":"mail","signoff":"Ana"}'))");
    return t;
  }();
  return t;
}

// Times one call for both the warm and the cold figures; what is cached beforehand decides which
// it is. A failed call gives -1, which no elapsed time can be, and sets the byte count to 0.
double warm_ms(std::size_t* bytes = nullptr) {
  auto t = Clock::now();
  auto r = catalog::catalog_state(*catalog().lib);
  double ms = ms_since(t);
  if (bytes) *bytes = r ? r->text.size() : 0;
  return r ? ms : -1;
}

void BM_CatalogStateWarm(benchmark::State& state) {
  *content::AI_KEY.lock() = "sk-bench";
  *community::SESSION.lock() = Json{{"access_token", "t"}, {"user_id", "u"}};
  const std::string db = catalog().db().string();
  std::size_t bytes = 0;
  double ours = 0, peer = 0;
  // An untimed call first, so that the measured one doesn't pay for first-use work such as filling
  // SQLite's page cache.
  warm_ms();
  for (auto _ : state) {
    ours = warm_ms(&bytes);
    auto t = Clock::now();
    if (!bench::run_quiet({"sqlite3", "-json", db, catalog::state_queries()}))
      state.SkipWithError("sqlite3 failed");
    peer = ms_since(t);
  }
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["state_ms"] = ours;
  state.counters["sqlite3_ms"] = peer;
  state.counters["state_ratio"] = ours / peer;
}
BENCHMARK(BM_CatalogStateWarm)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CatalogStateCold(benchmark::State& state) {
  setup::TEST_BUILD = true;
  const std::string ai_item = std::string(content::kAiKeyService) + " (test)";
  const std::string session_item = std::string(content::kCommunityService) + " (test)";
  // Clears both items before any timing, so the cold call and the secret-tool lookups below search
  // for entries that aren't there. If either removal fails, the benchmark ends here.
  if (!keychain::remove(ai_item, "api-token") || !keychain::remove(session_item, "api-token"))
    return state.SkipWithError("no keyring on the session bus (see the top of this file)");
  *content::AI_KEY.lock() = "sk-bench";
  *community::SESSION.lock() = Json{{"access_token", "t"}, {"user_id", "u"}};
  warm_ms();
  double warm = 0, cold = 0, tools = 0;
  for (auto _ : state) {
    // Has to come before the resets, while the key and session set above are still cached.
    warm = warm_ms();
    // Both caches are emptied, each under its own short lock, so the next call has to go to the
    // keyring for the key and for the session.
    content::AI_KEY.lock()->reset();
    community::SESSION.lock()->reset();
    cold = warm_ms();
    auto t = Clock::now();
    // The lookups run one after the other, and their results are dropped because nothing is stored
    // under either name; only the time counts.
    for (const auto& item : {ai_item, session_item})
      (void)process::run({"secret-tool", "lookup", "service", item, "account", "api-token"});
    tools = ms_since(t);
  }
  state.counters["warm_ms"] = warm;
  state.counters["cold_ms"] = cold;
  state.counters["secret_tool_x2_ms"] = tools;
  // The bound allows the warm cost plus half as much again as the two lookups took. With warm 20
  // ms and tools 40 ms it is 80 ms, so a cold call of 60 ms gives 0.75.
  state.counters["cold_bound_ratio"] = cold / (warm + 1.5 * tools);
}
BENCHMARK(BM_CatalogStateCold)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

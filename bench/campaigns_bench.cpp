// The campaign list over 50 open campaigns of 40 songs each (2,000 songs, each with seven lines of
// stage history): BM_CampList is the whole command, completion check of every campaign and the
// answer text included.
// Beside it, BM_DoneTimesPerSong finds the same songs' done times the straightforward way, two
// queries per song (its history, then its stage row), which the list would do twice per call.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "activity/stages.h"
#include "fixture.h"
#include "library/library.h"
#include "progress/campaigns.h"

using namespace keldrin;

namespace {

constexpr int kCampaigns = 50;
constexpr int kSongsEach = 40;
constexpr std::int64_t kT0 = 1'700'000'000'000;

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<Library> lib;

  Fixture() {
    dir = bench::temp_dir();
    lib = *bench::open_library(dir);
    auto c = lib->conn.lock();
    (void)c->exec("BEGIN");
    const auto ladder = progress::default_stages();
    auto song = *c->prepare(
        "INSERT INTO songs(id, name, folder, group_key, created_at, stage, stage_max) VALUES(?1, ?2, ?3, ?2, 0, ?4, ?5)");
    auto hist = *c->prepare("INSERT INTO stage_history(song_id, from_stage, to_stage, at) VALUES(?1, ?2, ?3, ?4)");
    auto link = *c->prepare("INSERT INTO campaign_songs(campaign_id, song_id, added_at) VALUES(?1, ?2, ?3)");
    for (int k = 1; k <= kCampaigns; ++k) {
      // Due far ahead, with every song counted: no campaign completes, so each call checks all.
      (void)c->execute("INSERT INTO campaigns(id, name, due, target, goal_stage, created_at) VALUES(?1, ?2, "
                       "'2999-01-01', 0, 'Ready', ?3)",
                       std::int64_t{k}, "Campaign " + std::to_string(k), kT0);
      for (int i = 0; i < kSongsEach; ++i) {
        const std::int64_t id = (k - 1) * kSongsEach + i + 1;
        const int reached = static_cast<int>(id % 7);  // Idea .. Ready; one song in seven at Ready
        const std::string name = "Song " + std::to_string(id);
        (void)song.bind_all(id, name, "/m/" + name, ladder[static_cast<std::size_t>(reached)],
                            std::int64_t{reached});
        (void)song.run();
        song.reset();
        for (int s = 0; s < 7; ++s) {
          (void)hist.bind_all(id, ladder[static_cast<std::size_t>(std::max(s - 1, 0))],
                              ladder[static_cast<std::size_t>(std::min(s, reached))], std::int64_t{kT0 + s * 86'400'000LL + id});
          (void)hist.run();
          hist.reset();
        }
        (void)link.bind_all(std::int64_t{k}, id, kT0);
        (void)link.run();
        link.reset();
      }
    }
    (void)c->exec("COMMIT");
  }
  ~Fixture() {
    lib.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CampList(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto r = campaigns::camp_list(*f.lib);
    if (!r || r->items.size() != kCampaigns) state.SkipWithError("camp_list failed");
    // The answer text is part of the command's cost.
    std::string text;
    campaigns::write_json(text, *r);
    benchmark::DoNotOptimize(text);
  }
  state.counters["songs"] = kCampaigns * kSongsEach;
}
BENCHMARK(BM_CampList)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DoneTimesPerSong(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto c = f.lib->conn.lock();
    const auto ladder = progress::stages(*c);
    std::int64_t done = 0;
    auto songs = *c->prepare("SELECT song_id, added_at FROM campaign_songs ORDER BY campaign_id");
    while (*songs.step()) {
      const std::int64_t id = songs.int64(0);
      auto hist = *c->prepare("SELECT to_stage, at FROM stage_history WHERE song_id=?1 ORDER BY at");
      (void)hist.bind_all(id);
      bool found = false;
      while (!found && *hist.step()) found = hist.text(0) == ladder[6] || hist.text(0) == ladder[7];
      if (!found) {
        auto row = *c->prepare("SELECT stage, stage_max FROM songs WHERE id=?1");
        (void)row.bind_all(id);
        found = *row.step() && row.int64(1) >= 6;
      }
      done += found;
    }
    benchmark::DoNotOptimize(done);
  }
}
BENCHMARK(BM_DoneTimesPerSong)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The song list over a large library: 5,000 songs, 20,000 sets with parsed contents, and the
// sessions, tasks, notes and exports of an active user.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "library/library.h"
#include "library/songs.h"
#include "shell/dispatch.h"

using namespace keldrin;

namespace {

constexpr int kSongs = 5000;
constexpr int kSets = 20000;

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<Library> lib;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "keldrin-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    lib = *Library::open(dir);
    auto c = lib->conn.lock();
    (void)c->exec("BEGIN");
    auto song = *c->prepare(
        "INSERT INTO songs(id, name, folder, group_key, created_at, tags, genre, stage) "
        "VALUES(?1, ?2, ?3, ?4, ?5, '[\"dark\",\"club\"]', 'House', 'Mixdown')");
    for (int i = 1; i <= kSongs; ++i) {
      std::string name = "Song " + std::to_string(i);
      (void)song.bind_all(std::int64_t{i}, name, "/music/" + name, name, std::int64_t{1'700'000'000'000} + i);
      (void)song.run();
      song.reset();
    }
    auto set = *c->prepare(
        "INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, size, backups, info, "
        "parser_version, first_seen) VALUES(?1, ?2, ?3, ?4, 'k', ?5, ?6, 123456, 3, ?7, 1, 0)");
    for (int i = 0; i < kSets; ++i) {
      int song_id = i % kSongs + 1;
      std::string file = "Song " + std::to_string(song_id) + " " + std::to_string(i / kSongs + 1) + ".als";
      std::string folder = "/music/Song " + std::to_string(song_id) + " Project";
      std::string info =
          R"({"live_version":"Ableton Live 12.1.5","bpm":)" + std::to_string(90 + i % 60) +
          R"(.5,"audio_tracks":8,"midi_tracks":12,"return_tracks":2,"group_tracks":3,"length_beats":384.0,)"
          R"("locators":[{"time":0.0,"name":"Intro"},{"time":64.0,"name":"Drop"},{"time":192.0,"name":"Break"}],)"
          R"("plugins":["Ember EQ","Glasswing","Pro Verb","Saturn Drive","Serum X"],"key":"D# Minor"})";
      (void)set.bind_all(folder + "/" + file, std::int64_t{song_id}, folder, file,
                         std::int64_t{1'700'000'000'000} + i * 1000, std::int64_t{1'690'000'000'000}, info);
      (void)set.run();
      set.reset();
    }
    (void)c->exec(R"sql(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)
      INSERT INTO sessions(id, song_id, started_at, ended_at, active_ms) SELECT 's' || i, i % 5000 + 1, i, i + 60000, 60000 FROM n;
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
      INSERT INTO tasks(song_id, text, done, created_at) SELECT i % 5000 + 1, 'task', i % 3 = 0, i FROM n;
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
      INSERT INTO notes(song_id, text, done, created_at) SELECT i % 5000 + 1, 'note', i % 2, i FROM n;
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
      INSERT INTO bounces(path, song_id, file_name, mtime, size, first_seen)
        SELECT '/bounces/b' || i || '.wav', i % 5000 + 1, 'b' || i || '.wav', i, 1000, 0 FROM n;
      COMMIT; ANALYZE;
    )sql");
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

// The records as the back end builds them.
void BM_LibList(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto r = library::lib_list(*f.lib);
    if (!r || r->size() != kSongs) state.SkipWithError("wrong list");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LibList)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The whole answer a page receives, as the dispatcher builds it: records and JSON text.
void BM_LibListAnswer(benchmark::State& state) {
  auto& f = fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    auto a = shell::detail::answer(library::lib_list(*f.lib));
    if (!a) state.SkipWithError("no answer");
    std::string text = std::move(*a).text();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_LibListAnswer)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

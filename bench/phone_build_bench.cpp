// The whole phone snapshot build over 2,000 versions, 8,000 posts, 200,000 metrics rows, 500
// songs, 50,000 sessions and 20,000 tasks (empty activity log), beside the sqlite3 shell running
// the build's own queries with its output thrown away.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>

#include "core/process.h"
#include "fixture.h"
#include "game/state.h"
#include "phone/phone.h"

namespace {

using namespace keldrin;

// Fills a temporary library with synthetic rows, then times phone::build plus its JSON dump
// against the sqlite3 shell reading the same database file. Both sides run in each iteration, and
// the medians and their ratio are reported as counters. The fill has to be committed and the query
// file written before the loop starts. One separate pass afterwards times the game evaluation and
// the loaders to show what parts of the build cost.
constexpr const char* kFill = R"(
BEGIN;
INSERT INTO c_songs(id, title, created_at) SELECT value, 'Song ' || value, 0 FROM generate_series(1, 50);
INSERT INTO c_hooks(id, text, created_at) SELECT value, 'hook number ' || value, 0 FROM generate_series(1, 300);
INSERT INTO c_videos(id, source_path, song_id, sound, length_sec, winner, created_at)
  SELECT value, '/v/' || value, CASE WHEN value % 5 = 0 THEN NULL ELSE value % 50 + 1 END, 'sound', 20.5,
         value % 9 = 0, 0 FROM generate_series(1, 1000);
INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption, public_url)
  SELECT value, (value - 1) / 2 + 1, value % 300 + 1, (value - 1) % 2 + 1,
         'Caption of ' || value || ' out now' || char(10) || char(10) || '#techno #producer',
         'https://cdn/v' || value || '.mp4' FROM generate_series(1, 2000);
INSERT INTO c_posts(id, variant_id, platform, post_type, status, scheduled_at_utc, published_at_utc)
  SELECT value, (value - 1) / 4 + 1, CASE value % 4 WHEN 0 THEN 'tiktok' WHEN 1 THEN 'instagram' WHEN 2 THEN 'youtube' ELSE 'facebook' END,
         CASE WHEN value % 7 = 0 THEN 'trial_reel' ELSE 'reel' END,
         CASE value % 5 WHEN 0 THEN 'scheduled' WHEN 1 THEN 'failed' ELSE 'published' END,
         :now + (value % 200 - 100) * 3600000 * 12, CASE WHEN value % 5 >= 2 THEN :now - (value % 90) * 86400000 END
  FROM generate_series(1, 8000);
INSERT INTO c_metrics(post_id, captured_at_utc, views, watch_pct, likes, comments, shares, saves)
  SELECT value % 8000 + 1, :now - (value / 8000) * 3600000, value % 10000, (value % 100) / 100.0, value % 500,
         value % 50, value % 20, value % 30 FROM generate_series(0, 199999);
INSERT INTO songs(id, name, folder, group_key, created_at, stage, pinned, favorite)
  SELECT value, 'Song ' || value, '/s/' || value, 'k' || value, 0, 'Mixdown', value % 10 = 0, value % 7 = 0
  FROM generate_series(1, 500);
INSERT INTO sessions(id, song_id, started_at, ended_at, active_ms)
  SELECT 's' || value, value % 500 + 1, :now - value * 60000, :now - value * 60000 + 1800000, 1500000
  FROM generate_series(1, 50000);
INSERT INTO tasks(song_id, text, done, created_at) SELECT value % 500 + 1, 'task ' || value, value % 3 = 0, 0
  FROM generate_series(1, 20000);
INSERT INTO artist_snapshots(date, data) SELECT printf('2026-%02d-%02d', value / 28 + 1, value % 28 + 1),
  '{"followers":' || value || '}' FROM generate_series(0, 200);
INSERT INTO artist_days(date, data) SELECT printf('2026-%02d-%02d', value / 28 + 1, value % 28 + 1),
  '{"reels":' || value || '}' FROM generate_series(0, 60);
COMMIT;
)";

// The build's queries, as the sqlite3 shell is given them.
constexpr const char* kQueries = R"(
SELECT value FROM settings WHERE key='content';
SELECT m.post_id, m.views, m.watch_pct, m.likes, m.comments, m.shares, m.saves FROM c_metrics m JOIN (SELECT post_id, MAX(captured_at_utc) AS newest FROM c_metrics GROUP BY post_id) n ON n.post_id = m.post_id AND n.newest = m.captured_at_utc ORDER BY m.id;
SELECT v.id, v.variant_no, (SELECT COUNT(*) FROM c_variants a WHERE a.video_id = v.video_id), v.caption, COALESCE(h.text, ''), COALESCE(s.title, NULLIF(d.sound, ''), ''), d.length_sec, v.public_url, d.winner, d.lib_archived FROM c_variants v JOIN c_videos d ON d.id = v.video_id LEFT JOIN c_hooks h ON h.id = v.hook_id LEFT JOIN c_songs s ON s.id = d.song_id WHERE EXISTS (SELECT 1 FROM c_posts p WHERE p.variant_id = v.id) ORDER BY v.id;
SELECT id, variant_id, platform, post_type, status, COALESCE(published_at_utc, scheduled_at_utc) FROM c_posts ORDER BY id;
SELECT value FROM artist_meta WHERE key='config';
SELECT data FROM artist_snapshots ORDER BY date DESC LIMIT 90;
SELECT data FROM artist_days ORDER BY date DESC LIMIT 14;
SELECT value FROM settings WHERE key='stages';
SELECT s.id, s.name, COALESCE(s.stage, ''), s.pinned, s.favorite, s.release_date, (SELECT COALESCE(SUM(x.active_ms), 0) FROM sessions x WHERE x.song_id = s.id), (SELECT MAX(x.ended_at) FROM sessions x WHERE x.song_id = s.id), (SELECT COUNT(*) FROM tasks t WHERE t.song_id = s.id AND t.done = 0) FROM songs s WHERE s.hidden = 0 AND s.grp = '' ORDER BY s.id;
)";

// Each iteration adds one sample to each list, ours first and then the shell's. Any failure skips
// the benchmark and returns before a counter is set, so the medians come from complete runs.
void BM_PhoneBuild(benchmark::State& state) {
  const auto dir = bench::temp_dir();
  auto lib = bench::open_library(dir / "data");
  if (!lib) {
    state.SkipWithError(lib.error().c_str());
    return;
  }
  // Read once, so every age in the fill is relative to the same instant.
  const std::int64_t now = now_ms();
  {
    // The inner block gives the connection back before the timed loop locks it again.
    auto c = (*lib)->conn.lock();
    // The library has no generate_series: a counting CTE stands in for it.
    std::string fill = std::regex_replace(kFill, std::regex(R"(generate_series\((\d+), (\d+)\))"),
                                          "(WITH RECURSIVE g(value) AS (SELECT $1 UNION ALL SELECT value + 1 "
                                          "FROM g WHERE value < $2) SELECT value FROM g)");
    // The 4 is the length of ":now". The digits put in its place cannot contain the marker, so
    // each pass removes one and the search ends.
    for (std::size_t at; (at = fill.find(":now")) != std::string::npos;)
      fill.replace(at, 4, std::to_string(now));
    if (auto st = c->exec(fill); !st) {
      state.SkipWithError(st.error().c_str());
      return;
    }
    // Prints the plan of the newest-metrics join to stderr, so a change of index use shows up
    // beside the timings. Column 3 of EXPLAIN QUERY PLAN is the readable detail. A failed prepare
    // or step just ends the printing.
    auto plan =
        c->prepare(std::string("EXPLAIN QUERY PLAN ") +
                   "SELECT m.post_id FROM c_metrics m JOIN (SELECT post_id, MAX(captured_at_utc) AS newest "
                   "FROM c_metrics GROUP BY post_id) n ON n.post_id = m.post_id AND n.newest = "
                   "m.captured_at_utc ORDER BY m.id");
    while (plan && plan->step().value_or(false)) std::fprintf(stderr, "plan: %s\n", plan->text(3).c_str());
    (void)c->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const auto db = dir / "data" / "library.db", queries = dir / "queries.sql";
  // The temporary stream is closed at the end of this statement, so the queries are on disk before
  // the shell opens them.
  std::ofstream(queries) << kQueries;

  std::vector<double> ours, shell;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    {
      // The clock already runs here, so our time includes taking the lock and, at the end of the
      // block, freeing the document. The block also releases the connection before the sqlite3
      // process starts.
      auto c = (*lib)->conn.lock();
      auto d = phone::build(*c, (*lib)->events_path);
      if (!d) {
        state.SkipWithError(d.error().c_str());
        return;
      }
      // Serialising is part of the measured work. The size is overwritten on each pass, so the
      // last one is reported.
      bytes = dump(*d).size();
    }
    ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    t0 = std::chrono::steady_clock::now();
    // The "sh" after the script becomes $0, which makes the database $1 and the query file $2.
    // Starting both processes counts towards the shell's time.
    auto sh = process::run(
        {"sh", "-c", "sqlite3 \"$1\" < \"$2\" > /dev/null", "sh", db.string(), queries.string()});
    shell.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!sh || sh->exit_code != 0) {
      state.SkipWithError("sqlite3 failed");
      return;
    }
  }
  // Where the time goes: the game evaluation and the two loaders on their own.
  double game_ms = 0, loaders_ms = 0;
  {
    // These figures come from a single pass after the loop, so they are rougher than the medians
    // and need not add up to build_ms.
    auto c = (*lib)->conn.lock();
    auto t0 = std::chrono::steady_clock::now();
    (void)game::evaluate(*c, (*lib)->events_path);
    game_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    t0 = std::chrono::steady_clock::now();
    (void)phone::latest_metrics(*c);
    (void)phone::versions(*c);
    loaders_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["game_ms"] = game_ms;
  state.counters["loaders_ms"] = loaders_ms;
  // Sorting each list on its own loses the pairing by iteration: the ratio below is one of
  // medians, not a median of ratios.
  std::sort(ours.begin(), ours.end());
  std::sort(shell.begin(), shell.end());
  state.counters["doc_bytes"] = static_cast<double>(bytes);
  // With seven samples the index is 7 / 2 = 3, the fourth smallest.
  state.counters["build_ms"] = ours[ours.size() / 2];
  state.counters["sqlite3_ms"] = shell[shell.size() / 2];
  state.counters["ratio"] = ours[ours.size() / 2] / shell[shell.size() / 2];
  // Lets go of the library before its folder is deleted.
  lib->reset();
  // With an error code, a failed clean-up does not throw and the results still stand.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
// An odd, fixed count gives a true middle sample. The benchmark's own time covers both sides
// together, so compare the counters instead.
BENCHMARK(BM_PhoneBuild)->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

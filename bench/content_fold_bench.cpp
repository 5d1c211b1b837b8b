// Folding 500 synced videos into a store of 20,000 tracked versions (each with a published TikTok
// post, one every 26 minutes over a year, hooks drawn from a few hundred texts), inside a
// transaction that is rolled back so every iteration starts from the same store.
// BM_Fold is the whole run; BM_Queries is the sqlite3 program running the fold's two queries (the
// synced videos and the tracked versions) on the same file. The ratio of the two is the figure.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "content/fold.h"
#include "core/process.h"
#include "fixture.h"
#include "library/library.h"

namespace fs = std::filesystem;
using namespace keldrin;

namespace {

constexpr int kTargets = 20'000;
constexpr int kOrphans = 500;
constexpr std::int64_t kBase = 1'893'456'000'000;  // 2030-01-01
// Milliseconds, like kBase: 20,000 steps of 26 minutes come to about 361 days, so the posts stay
// within one year.
constexpr std::int64_t kStep = 26 * 60'000;

// The first statement picks only the synced videos, since tracked ones have imported = 0; the
// second picks only the tracked versions, since synced posts are on instagram or facebook. The
// text is a separate copy, so a change to the fold's own queries must be repeated here or the
// ratio compares different work.
constexpr const char* kQueries =
    "SELECT v.id, x.id, v.length_sec, v.song_id FROM c_videos v JOIN c_variants x ON x.video_id=v.id "
    "WHERE v.imported=1 AND v.source_path LIKE 'metricool:%' "
    "AND (SELECT COUNT(*) FROM c_variants WHERE video_id=v.id)=1 "
    "AND NOT EXISTS(SELECT 1 FROM c_posts p WHERE p.variant_id=x.id AND p.platform NOT IN ('instagram','facebook')) "
    "AND EXISTS(SELECT 1 FROM c_posts p WHERE p.variant_id=x.id) ORDER BY v.id;"
    "SELECT x.id, x.video_id, MIN(COALESCE(p.published_at_utc, p.scheduled_at_utc)), x.caption, v.length_sec, "
    "v.song_id, (SELECT GROUP_CONCAT(platform) FROM c_posts q WHERE q.variant_id=x.id AND q.status IN "
    "('published','scheduled')) FROM c_variants x JOIN c_videos v ON v.id=x.video_id JOIN c_posts p ON "
    "p.variant_id=x.id WHERE p.platform IN ('tiktok','youtube') AND p.status IN ('published','scheduled') "
    "GROUP BY x.id ORDER BY x.id;";

// Expects i >= 0, and repeats every 4,800 values. hook(7) takes a[7], b[0] and 7: "when the bass
// the synth comes in take 7".
std::string hook(int i) {
  static const char* a[] = {"nobody talks about how", "this drop hits when", "me at 3am making", "wait for the",
                            "tell me this isn't", "the part where", "POV: you finally", "when the bass"};
  static const char* b[] = {"the synth comes in", "you skip it", "the kick lands", "your headphones die",
                            "the chorus flips", "it loops forever", "the lights go out", "she hears it"};
  return std::string(a[i % 8]) + " " + b[(i / 8) % 8] + " take " + std::to_string(i % 300);
}

struct Store {
  fs::path dir = bench::temp_dir();
  std::shared_ptr<Library> lib;

  Store() {
    auto opened = bench::open_library(dir / "data");
    if (!opened) std::abort();
    lib = *opened;
    auto c = lib->conn.lock();
    if (!c->exec("BEGIN")) std::abort();
    auto video = c->prepare(
        "INSERT INTO c_videos(id, source_path, length_sec, song_id, imported, created_at) VALUES(?1, ?2, ?3, NULL, ?4, 0)");
    auto version = c->prepare("INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES(?1, ?1, 1, ?2)");
    auto post = c->prepare(
        "INSERT INTO c_posts(variant_id, platform, post_type, caption, status, published_at_utc) VALUES(?1, ?2, 'post', ?3, "
        "'published', ?4)");
    if (!video || !version || !post) std::abort();
    // One id serves as the video's id, the version's id and the post's variant_id, so each video
    // has exactly one version and one post.
    auto add = [&](std::int64_t id, const std::string& path, double length, bool imported, const std::string& caption,
                   const char* network, std::int64_t at) {
      bool ok = video->bind_all(id, path, length, imported) && video->run() && version->bind_all(id, caption) &&
                version->run() && post->bind_all(id, network, caption, at) && post->run();
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so all
      // three are reset before the next call.
      video->reset(), version->reset(), post->reset();
      if (!ok) std::abort();
    };
    for (int i = 1; i <= kTargets; ++i)
      add(i, "/v/" + std::to_string(i) + ".mp4", 20 + i % 30, false, hook(i * 7) + "\n\nDM me \"drop\"\n#techno #producer",
          "tiktok", kBase + i * kStep);
    // Each synced video is a near twin of every 40th tracked one: n = 1 gives near = 40, the same
    // hook(280) and length 30, posted an hour later. With 26 minutes between tracked posts, other
    // versions lie closer in time than the twin. Ids start above 100,000 to stay clear of the
    // tracked ones.
    for (int n = 1; n <= kOrphans; ++n) {
      const int near = n * (kTargets / kOrphans);
      add(100'000 + n, "metricool:1:" + std::to_string(n), 20 + near % 30, true, hook(near * 7) + " #techno",
          n % 3 ? "instagram" : "facebook", kBase + near * kStep + 3'600'000);
    }
    // ANALYZE stores its planner statistics in the database file, so the fold and the sqlite3
    // program both plan with them.
    if (!c->exec("COMMIT") || !c->exec("ANALYZE")) std::abort();
  }
  ~Store() {
    // The library is let go before its folder is deleted.
    lib.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Returns the number of posts moved. BEGIN and ROLLBACK are part of the measured time.
  std::uint64_t fold() {
    auto c = lib->conn.lock();
    if (!c->exec("BEGIN")) std::abort();
    auto r = content::merge_manual_meta(*c);
    if (!r || !c->exec("ROLLBACK")) std::abort();
    return *r;
  }
  // The time includes starting the process and opening the database.
  void queries() {
    auto r = process::run({"sqlite3", (dir / "data" / "library.db").string(), kQueries});
    if (!r || r->exit_code != 0) std::abort();
  }
};

Store& store() {
  static Store s;
  // Runs once, after the store is built, so one untimed fold precedes the measurements.
  static bool checked = [] {
    std::fprintf(stderr, "posts moved per run: %llu of %d\n", static_cast<unsigned long long>(s.fold()), kOrphans);
    return true;
  }();
  (void)checked;
  return s;
}

void BM_Fold(benchmark::State& state) {
  auto& s = store();
  for (auto _ : state) benchmark::DoNotOptimize(s.fold());
}

void BM_Queries(benchmark::State& state) {
  auto& s = store();
  for (auto _ : state) s.queries();
}

BENCHMARK(BM_Fold)->Unit(benchmark::kMillisecond)->UseRealTime();
// Real time is needed here because the queries run in a child process, whose work this process's
// CPU time leaves out.
BENCHMARK(BM_Queries)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Proposing backfills for 200 versions onto three networks, two a day, on a store holding a year of
// scheduled posts (four a day on each network) and 3,000 drafts of the planned videos.
// BM_BackfillBulk is the proposal as the command computes it; BM_Reference is a plain Python
// script written from the rules (bench/backfill_reference.py): one EXISTS per busy entry and
// planned video, every busy entry walked per clash test. Both answers are compared first; the
// ratio of the two times is the figure to watch.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fixture.h"
#include "content/backfill.h"
#include "content/local_time.h"
#include "core/process.h"
#include "library/library.h"

namespace fs = std::filesystem;
using namespace keldrin;

namespace {

constexpr int kVersions = 200;
constexpr const char* kStart = "2031-01-01";
constexpr const char* kNetworks = "tiktok,youtube,facebook";

struct Store {
  fs::path dir = bench::temp_dir();
  std::shared_ptr<Library> lib;
  std::vector<std::int64_t> ids;
  std::string id_list;

  Store() {
    auto opened = bench::open_library(dir / "data");
    if (!opened) std::abort();
    lib = *opened;
    auto c = lib->conn.lock();
    auto zone = content::zone_named("America/New_York");
    std::string sql =
        "BEGIN;"
        "INSERT INTO settings(key, value) VALUES('content', '{\"tz\":\"America/New_York\",\"post_slots\":\"18:00, 20:00, 22:00\","
        "\"min_gap_min\":120,\"fb_main\":false}') ON CONFLICT(key) DO UPDATE SET value=excluded.value;"
        "INSERT INTO c_videos(id, source_path, created_at) VALUES (9999, '/v/other.mp4', 0);"
        "INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES (99990, 9999, 1, 'Other');";
    // The planned versions: two per video, each published on Instagram, every fifth already on TikTok.
    for (int v = 0; v < kVersions / 2; ++v) {
      sql += "INSERT INTO c_videos(id, source_path, created_at) VALUES (" + std::to_string(v + 1) + ", '/v/" +
             std::to_string(v + 1) + ".mp4', 0);";
      for (int n = 1; n <= 2; ++n) {
        const std::int64_t id = (v + 1) * 10 + n;
        ids.push_back(id);
        id_list += (id_list.empty() ? "" : ",") + std::to_string(id);
        sql += "INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES (" + std::to_string(id) + ", " +
               std::to_string(v + 1) + ", " + std::to_string(n) + ", 'Clip " + std::to_string(id) + "');";
        sql += "INSERT INTO c_posts(variant_id, platform, post_type, status, published_at_utc) VALUES (" +
               std::to_string(id) + ", 'instagram', 'reel', 'published', 1);";
        if (n == 2 && v % 5 == 0)
          sql += "INSERT INTO c_posts(variant_id, platform, post_type, status) VALUES (" + std::to_string(id) +
                 ", 'tiktok', 'post', 'scheduled');";
      }
    }
    // A year of another video's scheduled posts, four a day on each network.
    absl::CivilDay day(2031, 1, 1);
    const char* nets[] = {"tiktok", "youtube", "facebook", "instagram"};
    for (int d = 0; d < 365; ++d, day += 1)
      for (int hour : {9, 12, 15, 21})
        for (const char* n : nets) {
          auto at = content::local_to_utc_ms(absl::CivilSecond(day.year(), day.month(), day.day(), hour, 0, 0), zone);
          sql += "INSERT INTO c_posts(variant_id, platform, post_type, status, scheduled_at_utc) VALUES (99990, '" +
                 std::string(n) + "', 'post', 'scheduled', " + std::to_string(*at) + ");";
        }
    // 3,000 drafts of the planned videos, at their preferred times over the year.
    day = absl::CivilDay(2031, 1, 1);
    for (int i = 0; i < 3000; ++i) {
      absl::CivilDay d = day + (i % 365);
      auto at = content::local_to_utc_ms(absl::CivilSecond(d.year(), d.month(), d.day(), i % 2 ? 18 : 20, 0, 0), zone);
      sql += "INSERT INTO c_posts(variant_id, platform, post_type, status, scheduled_at_utc) VALUES (" +
             std::to_string(ids[static_cast<std::size_t>(i) % ids.size()]) + ", '" + nets[i % 3] + "', 'post', 'draft', " +
             std::to_string(*at) + ");";
    }
    sql += "COMMIT;";
    if (auto r = c->exec(sql); !r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      std::abort();
    }
  }
  ~Store() {
    lib.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  Result<Json> ours() {
    auto c = lib->conn.lock();
    return content::backfill_bulk_plan(*c, ids, {"tiktok", "youtube", "facebook"}, 2, kStart, library::now_ms());
  }
  Result<process::Output> reference() {
    return process::run({"python3", KELDRIN_BENCH_DIR "/backfill_reference.py", (dir / "data" / "library.db").string(), kStart,
                         "2", kNetworks, id_list});
  }
};

Store& store() {
  static Store s;
  static bool checked = [] {
    auto a = s.ours();
    auto b = s.reference();
    if (!a || !b || b->exit_code != 0) {
      std::fprintf(stderr, "a run failed: %s %s\n", a ? "" : a.error().c_str(), b ? b->err.c_str() : "");
      std::abort();
    }
    Json theirs = Json::parse(b->out);
    if (*a != theirs) {
      std::fprintf(stderr, "the answers differ:\n%s\n%s\n", a->dump().substr(0, 2000).c_str(), theirs.dump().substr(0, 2000).c_str());
      std::abort();
    }
    std::fprintf(stderr, "identical answers: %zu rows, last at %s\n", a->size(), a->back()["local"].get<std::string>().c_str());
    return true;
  }();
  (void)checked;
  return s;
}

void BM_BackfillBulk(benchmark::State& state) {
  auto& s = store();
  for (auto _ : state) benchmark::DoNotOptimize(s.ours());
}

void BM_Reference(benchmark::State& state) {
  auto& s = store();
  for (auto _ : state) benchmark::DoNotOptimize(s.reference());
}

BENCHMARK(BM_BackfillBulk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

// The status sync of an answer of 2,000 remote posts with three providers each against 6,000
// local rows, all linked: BM_SyncStatus is ours, through the stand-in; BM_Sqlite3 is the sqlite3
// shell running the same 8,000 UPDATE statements (one time update per post, one status update
// per provider) from a file on a copy of the same store, in one transaction as ours. Beside the
// wall times, the CPU column holds our own work and shell_cpu_ms the shell's.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "content/local_time.h"
#include "content/metricool.h"
#include "content/pulls.h"
#include "content/settings.h"
#include "core/fileio.h"
#include "fakes/metricool.h"
#include "fixture.h"
#include "library/settings.h"

namespace fs = std::filesystem;
using namespace keldrin;

namespace {

constexpr int kPosts = 2000;
constexpr std::int64_t kNow = 1'780'329'600'000;  // 2026-06-01 16:00 UTC
const char* const kNetworks[] = {"instagram", "facebook", "tiktok"};
const char* const kStates[] = {"PUBLISHED", "ERROR", "PENDING"};

struct Setup {
  fs::path dir = bench::temp_dir();
  fs::path copy = dir / "copy.db";
  fs::path script = dir / "updates.sql";
  fakes::Metricool mc;
  bench::QuietApp app{dir};

  Setup() {
    setup::TEST_BUILD = true;
    auto lib = bench::open_library(dir);
    if (!lib) throw std::runtime_error(lib.error());
    app.manage(*lib);
    std::vector<Json> remote;
    std::string sql = "BEGIN;\n";
    {
      auto c = (*lib)->conn.lock();
      (void)content::put_setting(*c, "mc_api_base", Json(mc.url()));
      (void)content::put_setting(*c, "content",
                                 Json{{"user_id", mc.user_id}, {"blog_id", mc.blog_id}, {"tz", "Europe/Berlin"}});
      (void)c->exec("BEGIN");
      for (int i = 0; i < kPosts; ++i) {
        const std::int64_t id = i + 1, rid = 50'000 + i;
        const std::int64_t at = kNow + i * 600'000;
        (void)c->execute("INSERT INTO c_videos(id, source_path, status, created_at) VALUES(?1, ?2, 'scheduled', 0)", id,
                         "/v/" + std::to_string(i));
        (void)c->execute("INSERT INTO c_variants(id, video_id, variant_no) VALUES(?1, ?1, 1)", id);
        Json providers = Json::array();
        const std::string when = content::utc_ms_to_local(at, "Europe/Berlin");
        sql += fmt::format("UPDATE c_posts SET scheduled_at_utc = {} WHERE metricool_post_id = {} AND status = 'scheduled';\n",
                           at, rid);
        for (int n = 0; n < 3; ++n) {
          (void)c->execute(
              "INSERT INTO c_posts(variant_id, platform, post_type, status, metricool_post_id, scheduled_at_utc) "
              "VALUES(?1, ?2, 'reel', 'scheduled', ?3, ?4)",
              id, kNetworks[n], rid, at);
          const std::string state = kStates[(i + n) % 3];
          providers.push_back({{"network", kNetworks[n]}, {"status", state}, {"publicUrl", "https://p/" + std::to_string(rid)}});
          const char* local = state == "PUBLISHED" ? "published" : state == "ERROR" ? "failed" : "scheduled";
          sql += fmt::format(
              "UPDATE c_posts SET status = '{}', error = {}, platform_media_id = coalesce(NULL, platform_media_id), "
              "permalink = coalesce('https://p/{}', permalink), published_at_utc = CASE WHEN '{}' = 'published' AND "
              "published_at_utc IS NULL THEN {} ELSE published_at_utc END WHERE metricool_post_id = {} AND platform = "
              "'{}';\n",
              local, state == "ERROR" ? "'Metricool reported an error'" : "NULL", rid, local, at, rid, kNetworks[n]);
        }
        remote.push_back({{"id", rid},
                          {"providers", providers},
                          {"publicationDate", {{"dateTime", when}, {"timezone", "Europe/Berlin"}}},
                          {"media", Json::array({"https://m/" + std::to_string(i) + ".mp4"})},
                          {"text", "Clip " + std::to_string(i)}});
      }
      (void)c->exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
    }
    sql += "COMMIT;\n";
    fs::copy_file(dir / "library.db", copy);
    if (!write_file_atomic(script, sql)) throw std::runtime_error("script");
    // Fixed bytes, in a type the stand-in's server leaves uncompressed: squeezing the answer
    // would measure the stand-in's compressor, which lives in this process.
    fakes::Metricool::Answer listing;
    listing.body = dump(Json{{"data", std::move(remote)}});
    listing.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    mc.script("GET /api/v2/scheduler/posts", std::move(listing));
    *content::TOKEN.lock() = mc.token;
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Setup& setup_once() {
  static Setup s;
  return s;
}

void BM_SyncStatus(benchmark::State& state) {
  auto& s = setup_once();
  for (auto _ : state) {
    auto r = content::sync_status(s.app, kNow);
    if (!r || r->at("seen") != kPosts || r->at("updated") != 3 * kPosts) {
      state.SkipWithError(r ? r->dump().c_str() : r.error().c_str());
      return;
    }
  }
}
BENCHMARK(BM_SyncStatus)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_Sqlite3(benchmark::State& state) {
  auto& s = setup_once();
  for (auto _ : state) {
    const double before = bench::cpu_ms(RUSAGE_CHILDREN);
    if (!bench::sqlite3_script(s.copy, s.script)) {
      state.SkipWithError("sqlite3 failed (package sqlite3)");
      return;
    }
    state.counters["shell_cpu_ms"] = bench::cpu_ms(RUSAGE_CHILDREN) - before;
  }
}
BENCHMARK(BM_Sqlite3)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

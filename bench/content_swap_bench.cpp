// A version holding 200 draft posts swapped for another version of its video (already in the
// service's storage, so nothing is uploaded or sent): one `content_replace_video` run, reads and
// checks included, beside the sqlite3 shell running the same 200 + 3 UPDATEs on the same library
// file, every one its own transaction as the command's are. The CPU column holds our own work,
// shell_cpu_ms the shell's, apart from the disk waits both share.
#include <benchmark/benchmark.h>

#include <fstream>
#include <stdexcept>

#include "content/swap.h"
#include "metricool_fixture.h"

using namespace keldrin;

namespace {

constexpr int kPosts = 200;

struct Setup : bench::McLibrary {
  Setup() {
    auto c = lib->conn.lock();
    bool ok = c->exec("BEGIN;"
                      "INSERT INTO c_videos(id, source_path, status, created_at) VALUES(1, '/v/1.mp4', 'ready', 0);"
                      "INSERT INTO c_variants(id, video_id, variant_no, caption, cta, public_url) "
                      "VALUES(11, 1, 1, 'Late night take', 'Full track in bio', 'https://cdn.test/v1.mp4');"
                      "INSERT INTO c_variants(id, video_id, variant_no, public_url) "
                      "VALUES(12, 1, 2, 'https://cdn.test/v2.mp4');")
                  .has_value();
    const std::int64_t at = (keldrin::now_ms() / 60'000 + 24 * 60) * 60'000;
    for (int i = 1; ok && i <= kPosts; ++i)
      ok = c->execute("INSERT INTO c_posts(id, variant_id, platform, post_type, caption, scheduled_at_utc) "
                      "VALUES(?1, 11, ?2, 'reel', ?3, ?4)",
                      i, i % 2 ? "tiktok" : "instagram", "Late night take " + std::to_string(i), at + i * 60'000)
               .has_value();
    if (!ok || !c->exec("COMMIT;")) throw std::runtime_error("the posts could not be written");
  }
  // Every post back with version 1, version 2 without the caption it took.
  void restore() {
    (void)lib->conn.lock()->exec(
        "UPDATE c_posts SET variant_id = 11;"
        "UPDATE c_variants SET replaced_by = NULL, caption = '', cta = NULL WHERE id = 12;"
        "UPDATE c_variants SET replaced_by = NULL WHERE id = 11;");
  }
  bool swapped() {
    auto c = lib->conn.lock();
    return c->query_int("SELECT count(*) FROM c_posts WHERE variant_id = 12")->value_or(0) == kPosts &&
           c->query_int("SELECT replaced_by FROM c_variants WHERE id = 11")->value_or(0) == 12;
  }
};

Setup& setup_once() {
  static Setup s;
  return s;
}

void BM_Swap200(benchmark::State& state) {
  auto& s = setup_once();
  for (auto _ : state) {
    state.PauseTiming();
    s.restore();
    state.ResumeTiming();
    auto r = content::content_replace_video(s.app, 11, 12);
    if (!r || (*r)["replaced"] != kPosts || (*r)["rescheduled"] != 0) {
      state.SkipWithError(r ? r->dump().c_str() : r.error().c_str());
      return;
    }
  }
  if (!s.swapped()) state.SkipWithError("the posts did not move");
  if (!s.mc.seen().empty()) state.SkipWithError("a request reached the stand-in");
}
BENCHMARK(BM_Swap200)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The peer: one sqlite3 shell, started afresh, running the command's UPDATEs with the values bound
// as literals: the caption and call to action copied, each post moved, both marks set.
void BM_Sqlite3Shell203(benchmark::State& state) {
  auto& s = setup_once();
  const auto script = s.dir / "swap.sql";
  {
    std::ofstream out(script);
    out << "PRAGMA foreign_keys=ON;\n"
           "UPDATE c_variants SET caption = (SELECT caption FROM c_variants WHERE id = 11), "
           "cta = (SELECT cta FROM c_variants WHERE id = 11) WHERE id = 12;\n";
    for (int i = 1; i <= kPosts; ++i) out << "UPDATE c_posts SET variant_id = 12 WHERE id = " << i << ";\n";
    out << "UPDATE c_variants SET replaced_by = 12 WHERE id = 11;\n"
           "UPDATE c_variants SET replaced_by = NULL WHERE id = 12;\n";
  }
  for (auto _ : state) {
    state.PauseTiming();
    s.restore();
    state.ResumeTiming();
    const double before = bench::cpu_ms(RUSAGE_CHILDREN);
    if (!bench::sqlite3_script(s.dir / "library.db", script)) {
      state.SkipWithError("sqlite3 failed (package sqlite3)");
      return;
    }
    state.counters["shell_cpu_ms"] = bench::cpu_ms(RUSAGE_CHILDREN) - before;
  }
  if (!s.swapped()) state.SkipWithError("the shell did not move the posts");
}
BENCHMARK(BM_Sqlite3Shell203)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

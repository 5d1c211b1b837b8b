// 10,000 posts marked published by hand, one `content_mark_posted` call each through the command
// table, beside the sqlite3 shell running the same 10,000 conditional UPDATEs on the same library
// file, every one its own transaction as the command's is. Both wait on the disk for each commit, so
// beside the wall times, the CPU column holds our own work and shell_cpu_ms the shell's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "fixture.h"
#include "shell/commands.h"

using namespace keldrin;

namespace {

constexpr int kPosts = 10'000;

struct Setup : bench::TempLibrary {
  bench::QuietApp app{dir};
  const shell::Command* mark = nullptr;

  Setup() {
    app.manage(lib);
    const auto& table = shell::commands();
    auto it = std::find_if(table.begin(), table.end(), [](auto& c) { return c.name == "content_mark_posted"; });
    if (it == table.end()) throw std::runtime_error("no content_mark_posted in the command table");
    mark = &*it;
    auto c = lib->conn.lock();
    bool ok = c->exec("BEGIN;"
                      "INSERT INTO c_videos(id, source_path, status, created_at) VALUES(1, '/v/1.mp4', 'ready', 0);"
                      "INSERT INTO c_variants(id, video_id, variant_no) VALUES(11, 1, 1);")
                  .has_value();
    for (int i = 1; ok && i <= kPosts; ++i)
      ok = c->execute("INSERT INTO c_posts(id, variant_id, platform, post_type, caption, scheduled_at_utc) "
                      "VALUES(?1, 11, ?2, 'reel', ?3, ?4)",
                      i, i % 2 ? "tiktok" : "instagram", "Take " + std::to_string(i) + "\n#beat", i * 60'000)
               .has_value();
    if (!ok || !c->exec("COMMIT;")) throw std::runtime_error("the posts could not be written");
  }
  void redraft() {
    (void)lib->conn.lock()->exec("UPDATE c_posts SET status = 'draft', published_at_utc = NULL;");
  }
  std::int64_t published() {
    return lib->conn.lock()->query_int("SELECT count(*) FROM c_posts WHERE status = 'published'")->value_or(0);
  }
};

Setup& setup_once() {
  static Setup s;
  return s;
}

void BM_MarkPosted10k(benchmark::State& state) {
  auto& s = setup_once();
  for (auto _ : state) {
    state.PauseTiming();
    s.redraft();
    state.ResumeTiming();
    for (int i = 1; i <= kPosts; ++i) {
      shell::Call call{"content_mark_posted", Json{{"postId", i}, {"posted", true}}};
      if (auto a = s.mark->run(s.app, call); !a) {
        state.SkipWithError(a.error().c_str());
        return;
      }
    }
  }
  if (s.published() != kPosts) state.SkipWithError("not every post was marked");
}
BENCHMARK(BM_MarkPosted10k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The peer: one sqlite3 shell, started afresh, running the command's UPDATE for each post with the
// values bound as literals.
void BM_Sqlite3Shell10k(benchmark::State& state) {
  auto& s = setup_once();
  const auto script = s.dir / "marks.sql";
  {
    std::ofstream out(script);
    out << "PRAGMA foreign_keys=ON;\n";
    const auto now = keldrin::now_ms();
    for (int i = 1; i <= kPosts; ++i)
      out << "UPDATE c_posts SET status='published', published_at_utc=" << now
          << ", error=NULL WHERE id=" << i << " AND status IN ('draft','failed');\n";
  }
  for (auto _ : state) {
    state.PauseTiming();
    s.redraft();
    state.ResumeTiming();
    const double before = bench::cpu_ms(RUSAGE_CHILDREN);
    if (!bench::sqlite3_script(s.db(), script)) {
      state.SkipWithError("sqlite3 failed (package sqlite3)");
      return;
    }
    state.counters["shell_cpu_ms"] = bench::cpu_ms(RUSAGE_CHILDREN) - before;
  }
  if (s.published() != kPosts) state.SkipWithError("the shell did not mark every post");
}
BENCHMARK(BM_Sqlite3Shell10k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

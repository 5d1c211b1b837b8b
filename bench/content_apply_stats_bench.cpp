// Writing 10,000 TikTok analytics items onto a store of 10,000 posts: half of the items match a
// post by media id, a quarter by caption and time, the rest are imported as new videos.
// BM_ApplyStats is ours (the post list read once per call); BM_Sqlite3 is the sqlite3 shell
// running the same inserts and updates from a SQL file, one savepoint per item as ours; both start
// from a copy of the same store and are checked to leave the same rows. BM_RereadPerItem applies
// the first 1,000 items one call each, so that the post list is read again for every item.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "content/stats_apply.h"
#include "core/fileio.h"
#include "core/process.h"
#include "fixture.h"
#include "library/library.h"

namespace fs = std::filesystem;
using namespace keldrin;

namespace {

constexpr int kPosts = 10000;
constexpr std::int64_t kT0 = 1903888800000;  // 2030-05-01 18:00 UTC
constexpr std::int64_t kHour = 3'600'000;
// 20,000 hours after kT0, which is exactly post_at(5000): the published half of the store lies
// before this moment and the scheduled half starts at it.
constexpr std::int64_t kNow = kT0 + 5000 * 4 * kHour;

// The number makes each caption unique. The store and the items both take their text from here, so
// an item can be found by its caption alone. The text must stay free of apostrophes, because it is
// also pasted between single quotes into the SQL file.
std::string caption(int n) {
  return "Clip " + std::to_string(n) + " when the drop finally hits #techno #producer";
}
std::int64_t post_at(int n) { return kT0 + n * 4 * kHour; }

// Stops the whole program on a failed statement, since timings over a half-filled store would mean
// nothing.
void check(const Status& s) {
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().c_str());
    std::abort();
  }
}

// Holds one filled template store, the working copy that each run changes, and the same work in
// two forms: the stats for apply_stats and the SQL script for the shell. Both forms come out of
// one loop, so a change to an item has to be made in both.
struct Fixture {
  fs::path dir = bench::temp_dir();
  fs::path tmpl = dir / "template.db";
  fs::path work = dir / "work.db";
  fs::path sql = dir / "apply.sql";
  std::vector<content::Stat> stats;

  Fixture() {
    {
      // The inner block closes the connection and the library before the database file is copied.
      auto lib = bench::open_library(dir / "data");
      if (!lib) std::abort();
      auto c = (*lib)->conn.lock();
      check(c->exec("BEGIN"));
      // Row n has id n + 1 in all three tables, which lets the SQL script address post, variant
      // and video by one number. Posts 0 to 4999 are published with a media id; 5000 to 9999 are
      // scheduled without one.
      for (int n = 0; n < kPosts; ++n) {
        const auto id = static_cast<std::int64_t>(n + 1);
        check(c->execute("INSERT INTO c_videos(id, source_path, created_at) VALUES(?1, ?2, 0)", id,
                         "/v/" + std::to_string(n) + ".mp4"));
        check(c->execute("INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES(?1, ?1, 1, ?2)",
                         id, caption(n)));
        if (n < kPosts / 2)
          check(c->execute(
              "INSERT INTO c_posts(id, variant_id, platform, post_type, caption, status, platform_media_id, "
              "published_at_utc) VALUES(?1, ?1, 'tiktok', 'post', ?2, 'published', ?3, ?4)",
              id, caption(n), "m" + std::to_string(n), post_at(n)));
        else
          check(c->execute(
              "INSERT INTO c_posts(id, variant_id, platform, post_type, caption, status, scheduled_at_utc) "
              "VALUES(?1, ?1, 'tiktok', 'post', ?2, 'scheduled', ?3)",
              id, caption(n), post_at(n)));
      }
      // The checkpoint moves everything from the write-ahead log into library.db, and the change
      // of journal mode drops the log. Without this the copy of that single file could lack
      // committed rows.
      check(c->exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;"));
    }
    fs::copy_file(dir / "data" / "library.db", tmpl);

    // Items in a mixed order: by id, by caption and time, new.
    std::string text = "PRAGMA foreign_keys=ON;\n";
    for (int i = 0; i < kPosts; ++i) {
      content::Stat s;
      s.network = "tiktok";
      s.views = 1000 + i;
      s.likes = i % 100;
      s.avg_watch = 4.5;
      s.duration = 12;
      const std::string views = std::to_string(1000 + i), likes = std::to_string(i % 100);
      // The values follow the column list in metrics: views, average watch time, watched share,
      // likes, then four NULLs. The share is 4.5 / 12 = 0.375, so it must change along with
      // avg_watch or duration. Item 7 gives 1007, 4.5, 0.375, 7.
      const std::string figures = views + ", 4.5, 0.375, " + likes + ", NULL, NULL, NULL, NULL";
      // The post is passed as SQL text, because it is either a plain id or last_insert_rowid().
      auto metrics = [&](const std::string& post) {
        return "INSERT INTO c_metrics(post_id, captured_at_utc, views, avg_watch_sec, watch_pct, likes, "
               "comments, shares, "
               "saves, skip_rate) VALUES(" +
               post + ", " + std::to_string(kNow) + ", " + figures + ");\n";
      };
      // A matched post's video gets its length, the post its first snapshot (the video is numbered as the
      // post).
      auto length_and_figures = [&](const std::string& post) {
        return "UPDATE c_videos SET length_sec=12.0 WHERE id=" + post + ";\n" + metrics(post);
      };
      // No transaction is open around the items, so releasing this outermost savepoint commits:
      // the shell pays for one commit per item.
      text += "SAVEPOINT item;\n";
      if (i % 4 < 2) {  // a post with its media id
        // Numbers the first two of every four items without gaps: i = 0, 1, 4, 5 give n = 0, 1, 2,
        // 3, and i = 9997 gives 4999. Each published post is hit exactly once.
        const int n = (i / 4) * 2 + i % 4;
        s.id = "m" + std::to_string(n);
        s.text = caption(n);
        s.at = post_at(n);
        text += "UPDATE c_posts SET status='published' WHERE id=" + std::to_string(n + 1) + ";\n";
        text += length_and_figures(std::to_string(n + 1));
      } else if (i % 4 == 2) {  // a scheduled post by its caption, an hour after its time
        // i = 2 gives 5000 and i = 9998 gives 7499, so posts 7500 to 9999 stay scheduled and
        // untouched.
        const int n = kPosts / 2 + i / 4;
        // No stored post carries this id, which leaves only the caption and the time to match by.
        s.id = "c" + std::to_string(n);
        s.text = caption(n);
        s.at = post_at(n) + kHour;
        text += "UPDATE c_posts SET status='published', platform_media_id='" + s.id +
                "', published_at_utc=" + std::to_string(*s.at) + " WHERE id=" + std::to_string(n + 1) + ";\n";
        text += length_and_figures(std::to_string(n + 1));
      } else {  // a clip never tracked, long after the posts
        s.id = "new" + std::to_string(i);
        s.text = "A fresh idea number " + std::to_string(i) + " tonight";
        // The first of these, i = 3, lies 100,012 hours after kT0, while the last stored post is
        // at 39,996 hours, so none comes near a post in time.
        s.at = kT0 + 100000 * kHour + i * 4 * kHour;
        text +=
            "INSERT INTO c_videos(source_path, length_sec, status, imported, created_at) "
            "VALUES('metricool:tiktok:" +
            s.id + "', 12.0, 'posted', 1, " + std::to_string(*s.at) + ");\n";
        // The three inserts and the metrics row form a chain: each takes last_insert_rowid() from
        // the statement just before it. Another insert in between, or a different order, would
        // link the wrong rows.
        text += "INSERT INTO c_variants(video_id, variant_no, caption) VALUES(last_insert_rowid(), 1, '" +
                s.text + "');\n";
        text +=
            "INSERT INTO c_posts(variant_id, platform, post_type, caption, scheduled_at_utc, "
            "published_at_utc, status, "
            "platform_media_id, permalink) VALUES(last_insert_rowid(), 'tiktok', 'post', '" +
            s.text + "', " + std::to_string(*s.at) + ", " + std::to_string(*s.at) + ", 'published', '" +
            s.id + "', '');\n";
        text += metrics("last_insert_rowid()");
      }
      text += "RELEASE item;\n";
      stats.push_back(std::move(s));
    }
    check(write_file_atomic(sql, text));
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Gives each run an unchanged store. The log and shared-memory files of the previous run must go
  // too, since they belong to the database just overwritten; removing a file that is not there is
  // no error.
  void reset() {
    fs::copy_file(tmpl, work, fs::copy_options::overwrite_existing);
    fs::remove(fs::path(work.string() + "-wal"));
    fs::remove(fs::path(work.string() + "-shm"));
  }
  Result<content::StatCounts> ours(std::size_t items, bool per_item) {
    auto c = db::Connection::open(work);
    if (!c) return fail(c.error());
    check(c->exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"));
    if (!per_item) return content::apply_stats(*c, std::vector(stats.begin(), stats.begin() + items), kNow);
    content::StatCounts all;
    for (std::size_t i = 0; i < items; ++i) {
      auto r = content::apply_stats(*c, {stats[i]}, kNow);
      if (!r) return r;
      all.matched += r->matched;
      all.added += r->added;
      all.skipped += r->skipped;
    }
    return all;
  }
  void shell() {
    // With -bail the shell stops at the first failing statement and exits with an error, so a
    // partly applied script cannot pass as a result.
    auto out = process::run(
        {"sh", "-c",
         "sqlite3 -bail -cmd 'PRAGMA journal_mode=WAL;' '" + work.string() + "' < '" + sql.string() + "'"});
    if (!out || out->exit_code != 0) {
      std::fprintf(stderr, "sqlite3 failed: %s\n", out ? out->err.c_str() : out.error().c_str());
      std::abort();
    }
  }
  // Sums the store up in one line of counts and totals, not row by row. The script leaves 12,500
  // videos, 10,000 published posts and 10,000 metrics rows, whose views total 59,995,000.
  std::string rows() {
    auto c = db::Connection::open(work);
    if (!c) std::abort();
    auto st = c->prepare(
        "SELECT (SELECT count(*) FROM c_videos) || ' ' || (SELECT count(*) FROM c_posts WHERE "
        "status='published') || ' ' || "
        "(SELECT count(*) FROM c_metrics) || ' ' || (SELECT total(views) FROM c_metrics) || ' ' || "
        "(SELECT count(*) FROM c_posts WHERE platform_media_id IS NOT NULL) || ' ' || (SELECT "
        "total(length_sec) FROM c_videos)");
    if (!st || !st->step()) std::abort();
    return st->text(0);
  }
};

// Builds the store on first use and then, once per process, runs both sides and compares their
// summaries. The benchmarks call it before their loops, so none of this is timed.
Fixture& fixture() {
  static Fixture f;
  static bool checked = [] {
    f.reset();
    auto a = f.ours(kPosts, false);
    // 5,000 items by media id and 2,500 by caption make 7,500 matches; the remaining 2,500 are
    // new.
    if (!a || a->matched != 7500 || a->added != 2500 || a->skipped != 0) {
      std::fprintf(stderr, "unexpected counts: %s\n", a ? "" : a.error().c_str());
      std::abort();
    }
    const std::string ours = f.rows();
    f.reset();
    f.shell();
    const std::string theirs = f.rows();
    if (ours != theirs) {
      std::fprintf(stderr, "the stores differ: %s / %s\n", ours.c_str(), theirs.c_str());
      std::abort();
    }
    std::fprintf(stderr, "same rows: %s\n", ours.c_str());
    return true;
  }();
  (void)checked;
  return f;
}

void BM_ApplyStats(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.reset();
    state.ResumeTiming();
    benchmark::DoNotOptimize(f.ours(kPosts, false));
  }
}

void BM_Sqlite3(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.reset();
    state.ResumeTiming();
    f.shell();
  }
}

// The first 1,000 items keep the same mix: 500 by media id, 250 by caption, 250 new.
void BM_RereadPerItem(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.reset();
    state.ResumeTiming();
    benchmark::DoNotOptimize(f.ours(static_cast<std::size_t>(state.range(0)), true));
  }
}

// Wall time is used because the shell's work happens in a child process, which this process's own
// CPU time would not show.
BENCHMARK(BM_ApplyStats)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Sqlite3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RereadPerItem)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

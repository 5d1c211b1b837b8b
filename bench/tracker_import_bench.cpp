// Importing a tracker of 2,000 Performance Log rows and 2,000 IG Raw Data rows (1,500 of them
// joined by media id, 500 on either side alone) into an empty store, beside a plain Python script
// doing the same reads and inserts in one transaction (bench/tracker_import_reference.py) in the
// same run. Both start from copies of one empty store; the copy is not timed. Counts and the
// written rows are compared first. BM_TrackerImport is the median of nine imports (read, write,
// commit), the Python time the median of five inside one python3 process (start-up left out);
// the figure is import_ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "content/tracker_import.h"
#include "core/process.h"
#include "fixture.h"

namespace fs = std::filesystem;
using namespace keldrin;

namespace {

constexpr int kJoined = 1500, kLogOnly = 500, kIgOnly = 500;
constexpr const char* kZone = "America/New_York";

struct Tracker {
  fs::path dir = bench::temp_dir();
  fs::path templ = dir / "template" / "library.db";
  std::string perf = (dir / "perf.csv").string(), ig = (dir / "ig.csv").string();

  Tracker() {
    {
      auto lib = bench::open_library(dir / "template");
      if (!lib) std::abort();
      auto c = (*lib)->conn.lock();
      // A few songs of the studio library, so some imported songs link to one.
      for (int s = 0; s < 40; s += 4)
        (void)c->execute(
            "INSERT INTO songs(name, folder, group_key, created_at, active, hidden) VALUES(?1, ?2, ?1, 0, 1, "
            "0)",
            "Song " + std::to_string(s), "/music/" + std::to_string(s));
    }
    const char* words[] = {"drop", "Nacht", "neon", "late", "bass", "ölçü", "loop", "kick"};
    std::ofstream p(perf, std::ios::binary), g(ig, std::ios::binary);
    p << "\xEF\xBB\xBF"
         "Content tracker\n\n"
         "Date,Caption,Hook,Format,Environment,Sound / Song,File Name,Length (sec),Winner?,IG Media ID,IG "
         "Permalink,"
         "IG Last Synced,Shared to feed?,TikTok,YT,Views,Avg Watch (sec),Likes,Comments,Shares,Saves\n";
    g << "IG Media ID,Posted At,Permalink,Caption,Length (sec),Shared to feed?,Last Synced,Views,Avg Watch "
         "(sec),Likes,"
         "Comments,Shares,Saves\n";
    auto day = [](int i) {
      return std::to_string(i % 12 + 1) + "/" + std::to_string(i % 28 + 1) + "/" +
             std::to_string(2023 + i % 3);
    };
    auto stamp = [](int i, int hour) {
      char b[32];
      std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:00", 2023 + i % 3, i % 12 + 1, i % 28 + 1, hour,
                    i % 60);
      return std::string(b);
    };
    for (int i = 0; i < kJoined + kLogOnly; ++i) {
      const bool joined = i < kJoined;
      const std::string id = joined ? std::to_string(170000 + i) : "";
      p << day(i) << ",\"POV: the " << words[i % 8] << " hits " << i << "\n#techno #" << words[(i + 3) % 8]
        << "\",Hook " << i % 300 << ",talking,car,"
        << (i % 7 == 0 ? "Original mix" : "Song " + std::to_string(i % 40)) << ","
        << (joined || i % 2 ? "" : "clip" + std::to_string(i) + ".mp4") << ","
        << (i % 5 ? std::to_string(10 + i % 50) : "") << "," << (i % 9 == 0 ? "winner" : "") << "," << id
        << "," << (i % 3 ? "" : "https://ig/l/" + id) << "," << stamp(i, 10) << ","
        << (i % 4 ? "TRUE" : "FALSE") << ","
        << (i % 2 ? std::to_string(i % 12 + 1) + "/" + std::to_string(i % 28 + 1) + " 6:05 pm" : "no") << ","
        << (i % 3 ? "yes" : "") << ",\"" << (i * 37) % 90000 << "\"," << (i % 6) + 0.5 << "," << i % 400
        << "," << i % 30 << "," << i % 11 << "," << i % 17 << "\n";
    }
    for (int i = 0; i < kJoined + kIgOnly; ++i) {
      const std::string id = std::to_string(i < kJoined ? 170000 + i : 190000 + i);
      g << id << "," << stamp(i, 18) << ",https://ig/p/" << id << ",\"IG caption " << i << "\n#"
        << words[i % 8] << "\"," << 12 + i % 40 << "," << (i % 5 ? "true" : "false") << "," << stamp(i, 20)
        << "," << i * 3 << ",4.5," << i % 90 << ",2,1,0\n";
    }
  }
  ~Tracker() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A fresh copy of the empty store at `at`.
  void fresh(const fs::path& at) const {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(at.string() + suffix, ec);
    fs::copy_file(templ, at, ec);
  }
};

// The written rows, without the creation times of songs and hooks.
std::string rows_of(const fs::path& db) {
  auto r = process::run({"sqlite3", db.string(),
                         "SELECT * FROM c_videos ORDER BY id; SELECT * FROM c_variants ORDER BY id; "
                         "SELECT * FROM c_posts ORDER BY id; SELECT * FROM c_metrics ORDER BY id; "
                         "SELECT id, title, library_song_id FROM c_songs ORDER BY id; SELECT id, text FROM "
                         "c_hooks ORDER BY id;"});
  return r && r->exit_code == 0 ? r->out : std::string("sqlite3 failed");
}

void BM_TrackerImport(benchmark::State& state) {
  Tracker t;
  const fs::path theirs = t.dir / "python.db", ours = t.dir / "ours.db";
  auto py = process::run({"python3", KELDRIN_BENCH_DIR "/tracker_import_reference.py", t.templ.string(),
                          t.perf, t.ig, kZone, "5", theirs.string()});
  if (!py || py->exit_code != 0) {
    state.SkipWithError(py ? ("python3 failed: " + py->err).c_str() : py.error().c_str());
    return;
  }
  const double python_ms = std::strtod(py->out.c_str(), nullptr);
  const std::string python_counts =
      py->out.substr(py->out.find(' ') + 1, py->out.find('\n') - py->out.find(' ') - 1);

  std::vector<double> ms;
  std::string counts;
  for (auto _ : state) {
    state.PauseTiming();
    t.fresh(ours);
    auto c = db::Connection::open(ours);
    if (!c || !c->exec("PRAGMA foreign_keys=ON")) {
      state.SkipWithError("the store did not open");
      return;
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto tx = db::Transaction::begin(*c);
    if (!tx) {
      state.SkipWithError(tx.error().c_str());
      return;
    }
    auto n = content::import_tracker(*c, t.perf, t.ig, kZone);
    const bool ok = n && tx->commit();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!ok) {
      state.SkipWithError(n ? "the commit failed" : n.error().c_str());
      return;
    }
    OJson j;
    to_json(j, *n);
    counts = j.dump();
  }
  if (counts != python_counts) {
    state.SkipWithError(("the counts differ: " + counts + " vs " + python_counts).c_str());
    return;
  }
  if (const std::string a = rows_of(ours), b = rows_of(theirs); a != b) {
    // The first line that differs, of each.
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    const auto line = [at](const std::string& s) {
      const auto from = s.rfind('\n', at == 0 ? 0 : at - 1);
      const auto start = from == std::string::npos ? 0 : from + 1;
      return s.substr(start, s.find('\n', start) - start);
    };
    state.SkipWithError(("the written rows differ:\n" + line(a) + "\n" + line(b)).c_str());
    return;
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  std::fprintf(stderr, "identical stores: %s\n", counts.c_str());
  state.counters["import_ms"] = median;
  state.counters["python_ms"] = python_ms;
  state.counters["import_ratio"] = median / python_ms;
}
BENCHMARK(BM_TrackerImport)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

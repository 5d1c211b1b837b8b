// The companion push file with 400 dirty days and 120 dirty snapshots. Beside it, in the same
// run, Python's json.dumps (indent 2, sorted keys, raw UTF-8) writing the same document to a
// file: the layout the file must match byte for byte. The push into /dev/shm measures it without
// the cost of fsync (a no-op there); into the disk's temporary folder with it; and the fsync of
// a file of the same size alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "artist/artist.h"
#include "fixture.h"
#include "core/local_time.h"
#include "core/process.h"
#include "library/library.h"

using namespace keldrin;
namespace fs = std::filesystem;

namespace {

fs::path temp_folder(const fs::path& base) {
  std::string tmpl = (base / "keldrin-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

struct Fixture {
  fs::path dir = temp_folder(fs::temp_directory_path());
  fs::path shm = temp_folder("/dev/shm");
  std::shared_ptr<Library> lib;

  Fixture() {
    lib = *bench::open_library(dir / "data");
    auto c = lib->conn.lock();
    (void)c->exec("BEGIN");
    (void)c->exec(
        "INSERT INTO settings(key, value) VALUES('tavolin_sync', 'true');"
        "INSERT INTO artist_meta(key, value) VALUES('config_dirty', '1'), ('config_remote_at', '1780308000000'),"
        "('config', '{\"goalIncome\":1000,\"goalListeners\":10000,\"goalReleases\":100,\"goalSPL\":5,"
        "\"payoutPer1k\":3.75,\"reelsPerDay\":2}')");
    auto day = *c->prepare(
        "INSERT INTO artist_days(date, data, local_updated_at, remote_updated_at, dirty) VALUES(?1, ?2, ?3, ?4, 1)");
    const std::int64_t base = 1'750'000'000'000;
    const local::Date first = date::local_days{date::year{2025} / 1 / 1};
    for (int i = 0; i < 400; ++i) {
      const std::string date = local::key(first + date::days(i));
      const std::string data = fmt::format(
          R"({{"comments":{},"date":"{}","finished":false,"finishing":true,"reels":{},"released":false,"youtube":{},"note":"day {} – ok"}})",
          i % 2 ? "true" : "false", date, i % 4, i % 7 == 0 ? "true" : "false", i);
      (void)day.bind_all(date, data, base + i, base + i * 1000);
      (void)day.run();
      day.reset();
    }
    auto snap = *c->prepare(
        "INSERT INTO artist_snapshots(date, data, local_updated_at, remote_updated_at, dirty) VALUES(?1, ?2, ?3, NULL, 1)");
    for (int i = 0; i < 120; ++i) {
      const std::string date = local::key(first + date::days(i * 3));
      const std::string data = fmt::format(
          R"({{"date":"{}","followers":{},"listeners":{},"payout":{}.25,"releases":{},"streams":{}}})", date,
          1000 + i * 13, 5000 + i * 71, i, i / 10, 100000 + i * 997);
      (void)snap.bind_all(date, data, base + i);
      (void)snap.run();
      snap.reset();
    }
    (void)c->exec("COMMIT");
    (void)artist::write_push(*c, shm);
  }
  ~Fixture() {
    lib.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove_all(shm, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void push_into(benchmark::State& state, const fs::path& folder) {
  auto& f = fixture();
  for (auto _ : state) {
    auto c = f.lib->conn.lock();
    if (auto st = artist::write_push(*c, folder); !st) state.SkipWithError(st.error().c_str());
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(folder / "push.json"));
}

void BM_WritePushNoFsync(benchmark::State& state) { push_into(state, fixture().shm); }
BENCHMARK(BM_WritePushNoFsync)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_WritePushDisk(benchmark::State& state) { push_into(state, fixture().dir / "sync"); }
BENCHMARK(BM_WritePushDisk)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// What the fsync alone costs on the disk for a file of the push's size.
void BM_FsyncAlone(benchmark::State& state) {
  auto& f = fixture();
  std::ifstream in(f.shm / "push.json", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string bytes = s.str();
  const fs::path file = f.dir / "fsync-probe";
  for (auto _ : state) {
    state.PauseTiming();
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    (void)!::write(fd, bytes.data(), bytes.size());
    state.ResumeTiming();
    ::fsync(fd);
    state.PauseTiming();
    ::close(fd);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FsyncAlone)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The peer: Python loads the same document once, then times json.dumps plus the write of the
// text to a file in /dev/shm, 20 times per iteration; the mean is the iteration's time.
void BM_PythonDumps(benchmark::State& state) {
  auto& f = fixture();
  const std::string script =
      "import json, sys, time\n"
      "doc = json.load(open(sys.argv[1], encoding='utf-8'))\n"
      "n = 20\n"
      "t = time.perf_counter()\n"
      "for _ in range(n):\n"
      "    with open(sys.argv[2], 'w', encoding='utf-8') as out:\n"
      "        out.write(json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False))\n"
      "print((time.perf_counter() - t) / n)\n";
  for (auto _ : state) {
    auto r = process::run({"python3", "-c", script, (f.shm / "push.json").string(), (f.shm / "python.json").string()});
    if (!r || r->exit_code != 0) {
      state.SkipWithError("python3 failed");
      break;
    }
    state.SetIterationTime(std::stod(r->out));
  }
}
BENCHMARK(BM_PythonDumps)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

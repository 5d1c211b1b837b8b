// The library scan on 2,000 generated sets in 200 folders: a rescan with nothing changed, a
// first scan (every set read, in parallel), and the same readings one after the other for
// comparison with the parser's own throughput. Then a first scan of 40 large sets (about 7 MB
// each on disk, shaped like the sets Live writes) beside decompressing the same files with eight
// `gzip -dc` processes at once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <tbb/parallel_for.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/clock.h"
#include "fixture.h"
#include "host/app.h"
#include "library/als.h"
#include "library/library.h"
#include "library/scan.h"
#include "live_set.h"

namespace fs = std::filesystem;
using namespace keldrin;

// Times library scans over two generated corpora, each built once on first use and deleted with
// its static object. The small one serves a rescan, first scans, and plain parsing on one thread
// and in parallel, so the cost of the scan can be told apart from that of the parser. The large
// one serves a first scan and a pool of gzip processes over the same files. The gzip benchmark
// must run before the large scan, because it leaves its mean seconds in a global that the scan
// divides by. First scans need an empty database, so open() deletes the old one each time.
extern char** environ;

namespace {

constexpr int kFolders = 200;
constexpr int kPerFolder = 10;

using bench::QuietApp;

// A set of a modest project: a dozen tracks with devices, plug-ins, clips and locators
// (about 130 KB of XML).
std::string set_xml(int seed) {
  // The seed changes only plug-in names and tempo, so sets are alike in size but not identical.
  // Seed 125 gives tempo 90 + 125 % 60 = 95 and plug-ins Synth 6 to Synth 9.
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ableton Creator=\"Ableton Live 12.1\"><LiveSet>";
  x += "<Tracks>";
  for (int t = 0; t < 12; ++t) {
    // Every third track, starting at 0, is an audio track: 4 audio and 8 MIDI out of 12. The
    // closing tag below must use the same test, or the XML would not be well formed.
    x += t % 3 ? "<MidiTrack Id=\"" : "<AudioTrack Id=\"";
    x += std::to_string(t) + "\"><Name><EffectiveName Value=\"Track " + std::to_string(t) + "\"/></Name>";
    x += "<DeviceChain><Devices>";
    for (int d = 0; d < 4; ++d)
      x += "<PluginDevice><PluginDesc><VstPluginInfo><PlugName Value=\"Synth " +
           std::to_string((seed + d) % 17) + "\"/></VstPluginInfo></PluginDesc><Parameters>" +
           std::string(40, ' ') + "</Parameters></PluginDevice>";
    x += "</Devices><MainSequencer><ClipSlotList/><Sample><ArrangerAutomation><Events>";
    // Clips start every 16 units and last 8, so they never overlap: clip 2 runs from 32 to 40.
    // Twelve tracks of 30 make 360 clips per set.
    for (int c = 0; c < 30; ++c)
      x += "<MidiClip Time=\"" + std::to_string(c * 16) + "\"><CurrentStart Value=\"" +
           std::to_string(c * 16) + "\"/><CurrentEnd Value=\"" + std::to_string(c * 16 + 8) +
           "\"/><Notes><KeyTracks>" +
           "<KeyTrack><MidiKey Value=\"60\"/><Notes><MidiNoteEvent Time=\"0\" Duration=\"1\" "
           "Velocity=\"100\"/>"
           "<MidiNoteEvent Time=\"1\" Duration=\"1\" Velocity=\"90\"/></Notes></KeyTrack></KeyTracks></Notes>"
           "</MidiClip>";
    x += "</Events></ArrangerAutomation></Sample></MainSequencer></DeviceChain>";
    x += t % 3 ? "</MidiTrack>" : "</AudioTrack>";
  }
  x += "<ReturnTrack Id=\"50\"/></Tracks><MasterTrack><DeviceChain><Mixer><Tempo><Manual Value=\"" +
       std::to_string(90 + seed % 60) + "\"/></Tempo></Mixer></DeviceChain></MasterTrack>";
  x += "<Locators><Locators><Locator Id=\"0\"><Time Value=\"32\"/><Name "
       "Value=\"Drop\"/></Locator></Locators></Locators>";
  x += "<ScaleInformation><RootNote Value=\"2\"/><Name Value=\"1\"/></ScaleInformation><InKey "
       "Value=\"true\"/>";
  x += "</LiveSet></Ableton>\n";
  return x;
}

struct Library2000 {
  fs::path root;
  std::vector<std::string> paths;
  Library2000() {
    root = bench::temp_dir();
    for (int f = 0; f < kFolders; ++f) {
      fs::path dir = root / "music" / ("Project " + std::to_string(f));
      fs::create_directories(dir / "Backup");
      for (int s = 0; s < kPerFolder; ++s) {
        fs::path p = dir / ("Idea " + std::to_string(f) + " " + std::to_string(s + 1) + ".als");
        // Seeds run from 0 to 1999 without repeats: folder 12, set index 5 gets seed 125.
        std::string xml = set_xml(f * kPerFolder + s);
        gzFile g = gzopen(p.c_str(), "wb6");
        gzwrite(g, xml.data(), static_cast<unsigned>(xml.size()));
        gzclose(g);
        paths.push_back(p.string());
      }
    }
  }
  ~Library2000() { fs::remove_all(root); }

  // A fresh database with the music folder as its one root.
  std::shared_ptr<Library> open(const std::string& name) {
    // Wiping the folder first means no set is on record, which is what makes the next scan a first
    // scan. The music files lie in a sibling folder and stay as they are.
    fs::remove_all(root / name);
    auto lib = bench::open_library(root / name);
    if (!lib) std::abort();
    // Declared after lib, so the lock is released before the local handle goes; the caller gets a
    // library that it can lock.
    auto c = (*lib)->conn.lock();
    if (!c->execute("INSERT INTO roots(path, added_at) VALUES(?1, 0)", (root / "music").string()))
      std::abort();
    return *lib;
  }
};

Library2000& corpus() {
  static Library2000 lib;
  return lib;
}

void BM_RescanUnchanged(benchmark::State& state) {
  auto& c = corpus();
  auto lib = c.open("rescan");
  bench::QuietApp app(c.root);
  app.manage(lib);  // the loudness analysis a scan starts looks for it (and finds no bounces)
  // This untimed scan fills the database. Without it the first timed pass would read all 2,000
  // sets instead of finding them unchanged.
  if (!library::scan(app, *lib)) std::abort();
  for (auto _ : state) {
    auto r = library::scan(app, *lib);
    // A fast result counts only if the scan still saw all 2,000 sets and parsed none of them.
    if (!r || r->parsed != 0 || r->sets != kFolders * kPerFolder) state.SkipWithError("rescan read sets");
  }
  state.counters["sets"] = kFolders * kPerFolder;
}
BENCHMARK(BM_RescanUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

// CPU seconds of the whole process, every thread counted.
double process_cpu() {
  // RUSAGE_SELF leaves out child processes. User and system time are added: 3.5 s and 1.25 s give
  // 4.75.
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_FirstScan(benchmark::State& state) {
  auto& c = corpus();
  bench::QuietApp app(c.root);
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    // Creating the database is setup, so the benchmark's timer stops here; the separate wall and
    // CPU readings start only after it resumes.
    state.PauseTiming();
    auto lib = c.open("first");
    app.manage(lib);
    state.ResumeTiming();
    double cpu0 = process_cpu();
    auto t0 = std::chrono::steady_clock::now();
    auto r = library::scan(app, *lib);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Taken as a difference because the process total also holds earlier benchmarks and the corpus
    // build. If 8 CPU seconds pass during 2 s of wall time, busy_cores is 4.
    cpu += process_cpu() - cpu0;
    if (!r || r->parsed != kFolders * kPerFolder || r->errors != 0) state.SkipWithError("first scan failed");
  }
  // How many cores were busy on average during the scan.
  state.counters["busy_cores"] = cpu / wall;
  // The count is per iteration and the library multiplies it by the iterations: 3 scans in 6 s
  // report 1,000 sets/s.
  state.counters["sets/s"] =
      benchmark::Counter(kFolders * kPerFolder, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["cores"] = std::thread::hardware_concurrency();
}
BENCHMARK(BM_FirstScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same 2,000 readings on one thread: the first scan's floor divided by the cores.
void BM_ParseSerial(benchmark::State& state) {
  auto& c = corpus();
  for (auto _ : state)
    for (const auto& p : c.paths) {
      auto r = als::parse(p);
      if (!r) state.SkipWithError(r.error().c_str());
      // Keeps the compiler from dropping a result that nothing else reads.
      benchmark::DoNotOptimize(r);
    }
  state.counters["sets/s"] =
      benchmark::Counter(c.paths.size(), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ParseSerial)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The same readings on the scan's work pool, without the database.
void BM_ParseParallel(benchmark::State& state) {
  auto& c = corpus();
  for (auto _ : state)
    tbb::parallel_for(size_t{0}, c.paths.size(), [&](size_t i) {
      auto r = als::parse(c.paths[i]);
      if (!r) std::abort();
      benchmark::DoNotOptimize(r);
    });
  state.counters["sets/s"] =
      benchmark::Counter(c.paths.size(), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ParseParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 40 sets of about 7 MB of gzip (87 MB of XML) each: eight distinct sets, each stored five times.
struct LargeLibrary {
  static constexpr int kSets = 40, kDistinct = 8;
  fs::path root;
  std::vector<std::string> paths;
  double xml_mb = 0, gz_mb = 0;
  LargeLibrary() {
    root = bench::temp_dir();
    fs::create_directories(root / "music");
    std::vector<bench::GeneratedSet> made(kDistinct);
    // Each task writes only its own slot of a vector sized beforehand, so no lock is needed. Seeds
    // are i + 1, that is 1 to 8.
    tbb::parallel_for(0, kDistinct, [&](int i) {
      made[static_cast<size_t>(i)] = bench::generate_set(root / fmt::format("seed {}.als", i), bench::Shape::Dense,
                                                         87'000'000, static_cast<unsigned>(i + 1));
    });
    for (int k = 0; k < kSets; ++k) {
      // Sets repeat every 8 files and folders change every 4, so no folder holds the same set
      // twice: k = 13 is set 5 in Project 3.
      const auto& m = made[static_cast<size_t>(k % kDistinct)];
      fs::path dir = root / "music" / fmt::format("Project {}", k / 4);
      fs::create_directories(dir);
      fs::path p = dir / fmt::format("Song {}.als", k);
      fs::copy_file(m.path, p);
      paths.push_back(p.string());
      // Repeated copies count in full, so the totals cover the work of all 40 files, not just the
      // eight distinct ones.
      xml_mb += static_cast<double>(m.xml_bytes) / 1e6;
      gz_mb += static_cast<double>(m.file_bytes) / 1e6;
    }
    // The seed files sit beside the music folder, outside the scanned root, and are no longer
    // needed once copied.
    for (const auto& m : made) fs::remove(m.path);
  }
  ~LargeLibrary() { fs::remove_all(root); }

  std::shared_ptr<Library> open() {
    fs::remove_all(root / "db");
    auto lib = bench::open_library(root / "db");
    if (!lib) std::abort();
    auto c = (*lib)->conn.lock();
    if (!c->execute("INSERT INTO roots(path, added_at) VALUES(?1, 0)", (root / "music").string())) std::abort();
    return *lib;
  }
};

LargeLibrary& large() {
  static LargeLibrary lib;
  return lib;
}

double g_gzip_seconds = 0;

// Every file through `gzip -dc` into /dev/null, eight processes running at any time.
void BM_GzipEightProcesses(benchmark::State& state) {
  auto& lib = large();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  double wall = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    size_t next = 0;
    int running = 0;
    bool failed = false;
    // The second condition keeps the loop going after the last file has started, until the
    // processes still running have been reaped.
    while (next < lib.paths.size() || running > 0) {
      // Tops the pool up to eight: the first pass starts 8 files, and after that each exit makes
      // room for one more.
      while (running < 8 && next < lib.paths.size()) {
        char gzip[] = "gzip", dc[] = "-dc";
        char* argv[] = {gzip, dc, lib.paths[next].data(), nullptr};
        pid_t pid;
        if (posix_spawnp(&pid, "gzip", &fa, nullptr, argv, environ) != 0) std::abort();
        ++next, ++running;
      }
      int status = 0;
      // Waits for whichever child ends first, so a slow file doesn't hold up the next start. It
      // accepts any child of this process, so nothing else here may have one running meanwhile.
      if (::wait(&status) > 0) {
        --running;
        // Failures are only noted here and reported after the loop, so no gzip process is left
        // behind unreaped.
        failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
      }
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (failed) state.SkipWithError("gzip failed");
  }
  posix_spawn_file_actions_destroy(&fa);
  g_gzip_seconds = wall / static_cast<double>(state.iterations());
  state.counters["xml_MB"] = lib.xml_mb;
  state.counters["gz_MB"] = lib.gz_mb;
}
BENCHMARK(BM_GzipEightProcesses)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FirstScanLarge(benchmark::State& state) {
  auto& lib = large();
  bench::QuietApp app(lib.root);
  double wall = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = lib.open();
    app.manage(db);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto r = library::scan(app, *db);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r || r->parsed != LargeLibrary::kSets || r->errors != 0) state.SkipWithError("first scan failed");
  }
  // A ratio of mean seconds per pass: 2 means the scan took twice as long as the gzip pool. It is
  // left out when the gzip benchmark has not run.
  if (g_gzip_seconds > 0) state.counters["x_gzip"] = wall / static_cast<double>(state.iterations()) / g_gzip_seconds;
  state.counters["xml_MB"] = lib.xml_mb;
}
BENCHMARK(BM_FirstScanLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

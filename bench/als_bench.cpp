// Reading a large Live set: the parser against the bare cost of inflating the same file.
//
// Sets of 10, 50 and 200 MB of XML in two shapes (bench/live_set.h): dense ones shaped like the
// sets Live writes (about one tag per 40 bytes) and the older sparse ones (one per 59). Each is
// generated once, streamed through gzip. BM_InflateZlib decompresses a set with zlib alone and
// BM_InflateIsal with ISA-L alone, both through 64 KiB buffers with the output thrown away;
// BM_Parse runs als::parse and reports its time as a multiple of zlib's on the same set
// ("x_zlib", wall time; "x_zlib_cpu", the thread's CPU time, which a busy machine disturbs
// less), and the process's peak resident memory before the first parse and after each run:
// parsing a twenty times larger set must not raise it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <vector>

#include "library/als.h"
#include "live_set.h"

namespace {
namespace fs = std::filesystem;
using bench::Shape;

constexpr std::int64_t kMB = 1'000'000;

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

struct SetFile : bench::GeneratedSet {
  SetFile(Shape shape, std::int64_t mb)
      : bench::GeneratedSet(bench::generate_set(
            fs::temp_directory_path() / fmt::format("keldrin-bench-{}-{}-{}.als", ::getpid(), shape_name(shape), mb),
            shape, static_cast<std::uint64_t>(mb * kMB))) {}
  ~SetFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

const SetFile& set_of(const benchmark::State& state) {
  static std::map<std::pair<int, std::int64_t>, std::unique_ptr<SetFile>> sets;
  const auto shape = static_cast<Shape>(state.range(0));
  auto& set = sets[{static_cast<int>(shape), state.range(1)}];
  if (!set) set = std::make_unique<SetFile>(shape, state.range(1));
  return *set;
}

std::map<std::pair<std::int64_t, std::int64_t>, double> g_zlib_seconds, g_zlib_cpu;  // per shape and size

double thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void describe(benchmark::State& state, const SetFile& set, std::uint64_t runs) {
  state.SetBytesProcessed(static_cast<std::int64_t>(set.xml_bytes * runs));
  state.counters["xml_MB"] = static_cast<double>(set.xml_bytes) / 1e6;
  state.counters["gz_MB"] = static_cast<double>(set.file_bytes) / 1e6;
  state.counters["bytes_per_tag"] = static_cast<double>(set.xml_bytes) / static_cast<double>(set.tags);
  state.SetLabel(bench::shape_name(static_cast<Shape>(state.range(0))));
}

std::uint64_t inflate_zlib(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<unsigned char> in(64 * 1024), out(64 * 1024);
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0) {
      ssize_t n = ::read(fd, in.data(), in.size());
      if (n <= 0) break;
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    benchmark::DoNotOptimize(out.data());
  }
  std::uint64_t total = z.total_out;
  inflateEnd(&z);
  ::close(fd);
  return total;
}

std::uint64_t inflate_isal(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<unsigned char> in(64 * 1024), out(64 * 1024);
  auto s = std::make_unique<inflate_state>();
  isal_inflate_init(s.get());
  s->crc_flag = ISAL_GZIP;
  std::uint64_t total = 0;
  while (s->block_state != ISAL_BLOCK_FINISH) {
    if (s->avail_in == 0) {
      ssize_t n = ::read(fd, in.data(), in.size());
      if (n <= 0) break;
      s->next_in = in.data();
      s->avail_in = static_cast<std::uint32_t>(n);
    }
    s->next_out = out.data();
    s->avail_out = static_cast<std::uint32_t>(out.size());
    if (isal_inflate(s.get()) != ISAL_DECOMP_OK) break;
    total += out.size() - s->avail_out;
    benchmark::DoNotOptimize(out.data());
  }
  ::close(fd);
  return total;
}

template <std::uint64_t (*Inflate)(const fs::path&)>
void BM_Inflate(benchmark::State& state) {
  const auto& set = set_of(state);
  double seconds = 0.0, cpu = 0.0;
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = thread_cpu();
    if (Inflate(set.path) != set.xml_bytes) state.SkipWithError("short output");
    cpu += thread_cpu() - c0;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++n;
  }
  const std::pair key{state.range(0), state.range(1)};
  if (Inflate == inflate_zlib) {
    g_zlib_seconds[key] = seconds / static_cast<double>(n);
    g_zlib_cpu[key] = cpu / static_cast<double>(n);
  } else if (g_zlib_seconds[key] > 0) {
    state.counters["x_zlib"] = seconds / static_cast<double>(n) / g_zlib_seconds[key];
    state.counters["x_zlib_cpu"] = cpu / static_cast<double>(n) / g_zlib_cpu[key];
  }
  describe(state, set, n);
}

void BM_Parse(benchmark::State& state) {
  const auto& set = set_of(state);
  static const double rss_before = peak_rss_mb();  // first call: sets generated, nothing parsed
  double seconds = 0.0, cpu = 0.0;
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = thread_cpu();
    auto info = keldrin::als::parse(set.path);
    cpu += thread_cpu() - c0;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++n;
    if (!info || info->audio_tracks + info->midi_tracks + info->group_tracks != set.tracks) {
      state.SkipWithError(info ? "wrong track count" : info.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(info);
  }
  const std::pair key{state.range(0), state.range(1)};
  if (g_zlib_seconds[key] > 0) {
    state.counters["x_zlib"] = seconds / static_cast<double>(n) / g_zlib_seconds[key];
    state.counters["x_zlib_cpu"] = cpu / static_cast<double>(n) / g_zlib_cpu[key];
  }
  state.counters["peak_rss_MB_before"] = rss_before;
  state.counters["peak_rss_MB_after"] = peak_rss_mb();
  describe(state, set, n);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "xml_MB"});
  for (auto shape : {Shape::Dense, Shape::Sparse})
    for (std::int64_t mb : {10, 50, 200}) b->Args({static_cast<std::int64_t>(shape), mb});
  b->Unit(benchmark::kMillisecond)->MinTime(2.0);
}

BENCHMARK(BM_Inflate<inflate_zlib>)->Name("BM_InflateZlib")->Apply(sizes);
BENCHMARK(BM_Inflate<inflate_isal>)->Name("BM_InflateIsal")->Apply(sizes);
BENCHMARK(BM_Parse)->Apply(sizes);

}  // namespace

// Uploads of a 1 GiB file, each beside its peer in the same run:
//   b64_sha256 over the file's 8 MiB parts beside `openssl dgst -sha256 -binary` of the file;
//   the whole upload to the loopback stand-in (a process of its own) beside `curl -T` of the same
//   ranges, with the same checksum header, to the same presigned routes.
// Peak resident memory is the process's own, so run one upload path per process:
//   upload_bench --benchmark_filter=Parts   and   upload_bench --benchmark_filter=Simple
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "content/metricool.h"
#include "content/upload.h"
#include "core/fileio.h"
#include "core/process.h"
#include "library/settings.h"

using namespace keldrin;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSize = std::size_t{1} << 30;
constexpr std::size_t kPart = 8'388'608;

const fs::path& dir() {
  static const fs::path d = [] {
    auto p = fs::temp_directory_path() / fmt::format("keldrin-upload-bench-{}", ::getpid());
    fs::create_directories(p);
    return p;
  }();
  return d;
}

// The 1 GiB file, written once per process in 8 MiB blocks of varying bytes.
const fs::path& big_file() {
  static const fs::path f = [] {
    auto path = dir() / "big.mp4";
    std::ofstream out(path, std::ios::binary);
    std::string block(kPart, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t done = 0; done < kSize; done += kPart) {
      for (auto& c : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return path;
  }();
  return f;
}

// The stand-in as its own process, so its copies of what it receives stay out of our memory.
struct Standin {
  std::string url;
  Standin() {
    std::string bin = fs::path(KELDRIN_WEB_BIN).parent_path() / "metricool_standin";
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    if (::fork() == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Our end of its input stays open until this process ends, and the stand-in with it.
    FILE* f = ::fdopen(out[0], "r");
    char line[256] = {0};
    if (f && std::fgets(line, sizeof line, f)) url = std::string(line, std::strlen(line) - 1);
  }
  content::Mc client() const {
    return {"tok-123", "U", "42", http::Client(url + "/api", std::chrono::seconds(600))};
  }
  void uploads(const Json& how) const { http::Client(url).post("/test/uploads", how); }
};

const Standin& standin() {
  static const Standin s;
  return s;
}

double peak_mib() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_maxrss) / 1024.0;
}

void BM_B64Sha256Parts(benchmark::State& state) {
  auto bytes = read_regular_file(big_file());
  for (auto _ : state) {
    std::string_view all = *bytes;
    for (std::size_t at = 0; at < all.size(); at += kPart)
      benchmark::DoNotOptimize(content::b64_sha256(all.substr(at, kPart)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_OpensslDgst(benchmark::State& state) {
  big_file();
  for (auto _ : state) {
    auto out = process::run({"openssl", "dgst", "-sha256", "-binary", big_file().string()});
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void upload_once(benchmark::State& state, bool simple) {
  setup::TEST_BUILD = true;
  big_file();
  standin().uploads({{"simple", simple}});
  auto mc = standin().client();
  const double before = peak_mib();
  for (auto _ : state) {
    auto url = content::upload(mc, big_file().string(), {});
    if (!url) state.SkipWithError(url.error().c_str());
  }
  state.counters["peak_MiB"] = peak_mib();
  state.counters["peak_over_file_MiB"] = peak_mib() - static_cast<double>(kSize >> 20);
  state.counters["peak_before_MiB"] = before;
}

void BM_UploadParts(benchmark::State& state) { upload_once(state, false); }
void BM_UploadSimple(benchmark::State& state) { upload_once(state, true); }

// The same ranges, each already a file of its own, sent by curl to the addresses that an opened
// transaction hands out, with the checksum header those addresses sign.
void BM_CurlPartsPeer(benchmark::State& state) {
  setup::TEST_BUILD = true;
  standin().uploads({{"simple", false}});
  auto whole = read_regular_file(big_file());
  std::vector<std::pair<fs::path, std::string>> ranges;
  Json parts = Json::array();
  for (std::size_t at = 0, i = 0; at < kSize; at += kPart, ++i) {
    std::string_view r = std::string_view(*whole).substr(at, kPart);
    auto path = dir() / fmt::format("part{}", i);
    std::ofstream(path, std::ios::binary).write(r.data(), static_cast<std::streamsize>(r.size()));
    ranges.emplace_back(path, content::b64_sha256(r));
    parts.push_back(
        {{"endByte", at + r.size()}, {"hash", ranges.back().second}, {"size", r.size()}, {"startByte", at}});
  }
  whole->clear();
  whole->shrink_to_fit();
  auto mc = standin().client();
  for (auto _ : state) {
    auto opened = mc.send("PUT", "/v2/media/s3/upload-transactions",
                          Json{{"contentType", "video/mp4"},
                               {"fileExtension", "mp4"},
                               {"parts", parts},
                               {"resourceType", "planner"}});
    if (!opened) state.SkipWithError(opened.error().c_str());
    for (std::size_t i = 0; opened && i < ranges.size(); ++i) {
      auto out = process::run({"curl", "-sS", "-o", "/dev/null", "-H",
                               "x-amz-checksum-sha256: " + ranges[i].second, "-T", ranges[i].first.string(),
                               opened->at("parts")[i].at("presignedUrl").get<std::string>()});
      if (!out || out->exit_code != 0) state.SkipWithError("curl failed");
    }
  }
  for (auto& [p, _] : ranges) fs::remove(p);
}

BENCHMARK(BM_B64Sha256Parts)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_UploadParts)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CurlPartsPeer)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_UploadSimple)->Unit(benchmark::kMillisecond)->Iterations(1);

// The big file and the ranges go with the process.
struct Cleanup {
  Cleanup() { dir(); }
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(dir(), ec);
  }
} cleanup;

}  // namespace

// Reading contacts out of a 25,000,000-byte PDF, with the messages stand-in (its own process,
// built beside this program) answering at once, beside `base64 -w0` of the same file plus `curl`
// posting a body of the request's size to the same stand-in: read_ratio is the figure (at most 2),
// and read_growth_x the growth of resident memory over the file's size (at most 5). Then one
// 3000x3000 noise PNG shrunk to a JPEG through the picture path (no request) beside the same
// `convert` line run by hand: convert_ratio (at most 1.3). One run of each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "catalog/read.h"
#include "content/secrets.h"
#include "core/fileio.h"
#include "core/process.h"
#include "fixture.h"
#include "library/settings.h"

using namespace keldrin;
namespace fs = std::filesystem;

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

long status_kb(const char* field) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// The stand-in as a child process, so that what it receives is not counted as ours.
class Standin {
 public:
  Standin() {
    auto bin = fs::read_symlink("/proc/self/exe").parent_path() / "ai_standin";
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string path = bin.string();
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') url_ += c;
    ::close(out[0]);
  }
  ~Standin() {
    ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string url_;
};

Result<std::optional<std::string>> memory_read(std::string_view, std::string_view) {
  return std::optional<std::string>("sk-bench");
}
Status memory_write(std::string_view, std::string_view, std::string_view) { return {}; }
Status memory_remove(std::string_view, std::string_view) { return {}; }

std::string random_bytes(std::size_t n) {
  std::mt19937_64 gen(42);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    auto v = gen();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

}  // namespace

static void BM_CatalogReadPdf(benchmark::State& state) {
  const auto dir = bench::temp_dir();
  Standin ai;
  if (ai.url().empty()) {
    state.SkipWithError("the stand-in did not start");
    return;
  }
  auto lib = bench::open_library(dir / "data");
  if (!lib) {
    state.SkipWithError(lib.error().c_str());
    return;
  }
  setup::TEST_BUILD = true;
  (void)(*lib)->conn.lock()->execute("INSERT OR REPLACE INTO settings(key, value) VALUES('ai_api_base', ?1)",
                                     dump(Json(ai.url())));
  content::keyring_layer() = {&memory_read, &memory_write, &memory_remove};

  const auto pdf = dir / "list.pdf";
  {
    std::ofstream(pdf, std::ios::binary) << random_bytes(25'000'000);
  }
  // A body of the request's size for curl: the Base64 and the request around it.
  const auto body = dir / "body.json";
  {
    std::ofstream f(body, std::ios::binary);
    f << "{\"data\":\"" << std::string(33'333'336, 'A') << "\",\"pad\":\"" << std::string(2600, ' ') << "\"}";
  }

  double ours = 0, peer = 0, growth_kb = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kb("VmRSS:");
    auto t0 = std::chrono::steady_clock::now();
    auto r = catalog::read_contacts(*lib, pdf.string(), std::nullopt, std::nullopt);
    ours = ms_since(t0);
    growth_kb = static_cast<double>(status_kb("VmHWM:") - before);
    // The stand-in's default answer is prose, which the reader refuses: only the timing counts.
    if (r || !r.error().starts_with("Couldn't read Claude's answer")) state.SkipWithError("unexpected answer");

    t0 = std::chrono::steady_clock::now();
    auto b64 = process::run({"sh", "-c", "base64 -w0 \"$1\" > \"$2\"", "sh", pdf.string(), (dir / "b64").string()});
    auto curl = process::run({"curl", "-s", "-o", "/dev/null", "-H", "content-type: application/json",
                              "--data-binary", "@" + body.string(), ai.url() + "/v1/messages"});
    peer = ms_since(t0);
    if (!b64 || b64->exit_code != 0 || !curl || curl->exit_code != 0) state.SkipWithError("the peer failed");
  }
  state.counters["read_ms"] = ours;
  state.counters["peer_ms"] = peer;
  state.counters["read_ratio"] = ours / peer;
  state.counters["read_growth_x"] = growth_kb * 1024 / 25'000'000.0;
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_CatalogReadPdf)->Iterations(1)->Unit(benchmark::kMillisecond);

static void BM_CatalogShrinkPicture(benchmark::State& state) {
  const auto dir = bench::temp_dir();
  const auto png = dir / "noise.png";
  {
    std::ofstream(dir / "noise.gray", std::ios::binary) << random_bytes(3000 * 3000);
  }
  auto made = process::run({"convert", "-size", "3000x3000", "-depth", "8", "gray:" + (dir / "noise.gray").string(),
                            png.string()});
  if (!made || made->exit_code != 0) {
    state.SkipWithError("convert could not make the picture");
    return;
  }
  double ours = 0, peer = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto bytes = read_file(png);
    auto block = bytes ? catalog::image_block(std::move(*bytes), "png") : Result<Json>(fail(bytes.error()));
    ours = ms_since(t0);
    if (!block || (*block)["source"]["media_type"] != "image/jpeg") state.SkipWithError("no JPEG came back");

    t0 = std::chrono::steady_clock::now();
    auto hand = process::run({"convert", "png:" + png.string() + "[0]", "-resize", "2400x2400>", "-quality", "80",
                              "jpeg:" + (dir / "hand.jpg").string()});
    peer = ms_since(t0);
    if (!hand || hand->exit_code != 0) state.SkipWithError("convert by hand failed");
  }
  state.counters["convert_ms"] = ours;
  state.counters["by_hand_ms"] = peer;
  state.counters["convert_ratio"] = ours / peer;
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_CatalogShrinkPicture)->Iterations(1)->Unit(benchmark::kMillisecond);

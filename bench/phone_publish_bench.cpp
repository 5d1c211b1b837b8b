// Encoding and writing a phone snapshot (gzip at level 9, Base64, the file written in place)
// beside `gzip -9 -n | base64 -w0` of the same JSON into a file, and how the two outputs compare.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "../tests/unit/phone_fixture.h"
#include "content/captions.h"
#include "core/base64.h"
#include "core/process.h"
#include "fixture.h"

namespace {

using namespace keldrin;

// Builds one large JSON document from a fixed seed and lets phone::write_snapshot and a shell
// pipeline encode it in turn, timing each. After the loop both output files are read back whole
// and decoded to compare their gzip sizes. Our gzip bytes are then encoded again by the base64
// tool to see whether the text matches. A file that cannot be opened reads as an empty string.
std::string read(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void BM_PhonePublish(benchmark::State& state) {
  const auto dir = bench::temp_dir();
  // The seeded snapshot: the content section of 2,000 versions and 20,000 songs with long names
  // of random letters, about 5 MB.
  std::mt19937_64 rng(128);
  auto fx = phone_fixture::random_fixture(rng, 2000, 4);
  // The content section needs a connection, but this benchmark puts no rows into the database.
  auto conn = db::Connection::open(dir / "empty.db");
  const auto pattern = content::cta_of(Json::object());
  Json doc = {
      {"content", phone::content_section(fx.vers, fx.metrics, fx.now, Json::object(), *pattern, *conn)},
      {"at", fx.now},
      {"v", 1}};
  Json songs = Json::array();
  for (int i = 0; i < 20000; ++i) {
    std::string name = "Song " + std::to_string(i) + " — ünïcödé ";
    // Each letter is one of 16, so it carries four random bits. The 4,000,000 letters therefore
    // hold about 2 MB that gzip cannot squeeze out, which keeps the compressor busy.
    for (int k = 0; k < 200; ++k) name += "0123456789abcdef"[rng() % 16];
    // The cast comes before the multiplication because the last value, 19,999 * 123,457 =
    // 2,469,016,543, does not fit in a 32-bit int.
    songs.push_back(
        {{"name", std::move(name)}, {"ms", static_cast<std::int64_t>(i) * 123457}, {"tasks", i % 7}});
  }
  doc["songs"] = std::move(songs);
  // Serialised once up front, so neither side's time includes it.
  const std::string json = dump(doc);
  const auto json_file = dir / "doc.json", ours = dir / "ours.txt", theirs = dir / "theirs.txt";
  std::ofstream(json_file, std::ios::binary) << json;

  std::vector<double> ours_ms, theirs_ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (auto st = phone::write_snapshot(ours, json); !st) {
      state.SkipWithError(st.error().c_str());
      return;
    }
    ours_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    t0 = std::chrono::steady_clock::now();
    // -n keeps a name and time stamp out of the gzip header, and -w0 writes the Base64 as one
    // unbroken line.
    auto sh = process::run(
        {"sh", "-c", "gzip -9 -n < \"$1\" | base64 -w0 > \"$2\"", "sh", json_file.string(), theirs.string()});
    theirs_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!sh || sh->exit_code != 0) {
      state.SkipWithError("gzip | base64 failed");
      return;
    }
  }
  // The files hold the last iteration's output. Decoding first means the sizes compare compression
  // alone, without the third that Base64 adds.
  const auto our_gz = base64::decode(read(ours)), their_gz = base64::decode(read(theirs));
  if (!our_gz || !their_gz) {
    state.SkipWithError("an output is not Base64");
    return;
  }
  // The Base64 of our gzip bytes, made by base64 -w0.
  const auto gz_file = dir / "ours.gz";
  std::ofstream(gz_file, std::ios::binary) << *our_gz;
  auto b64 = process::run({"base64", "-w0", gz_file.string()});
  std::sort(ours_ms.begin(), ours_ms.end());
  std::sort(theirs_ms.begin(), theirs_ms.end());
  state.counters["json_bytes"] = static_cast<double>(json.size());
  // Nine samples make this index 4, the middle one.
  state.counters["ours_ms"] = ours_ms[ours_ms.size() / 2];
  state.counters["gzip_base64_ms"] = theirs_ms[theirs_ms.size() / 2];
  state.counters["time_ratio"] = ours_ms[ours_ms.size() / 2] / theirs_ms[theirs_ms.size() / 2];
  state.counters["gz_bytes"] = static_cast<double>(our_gz->size());
  state.counters["gzip_bytes"] = static_cast<double>(their_gz->size());
  state.counters["size_ratio"] = static_cast<double>(our_gz->size()) / static_cast<double>(their_gz->size());
  // Set to 1 only if the tool ran, exited with 0 and printed exactly the text in our file; even a
  // trailing newline would make it 0.
  state.counters["base64_equal"] = b64 && b64->exit_code == 0 && b64->out == read(ours) ? 1 : 0;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_PhonePublish)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

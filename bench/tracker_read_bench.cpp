// Reading a tracker export of 5,000 rows by 30 columns (quoted cells with commas, doubled quotes
// and line breaks, mixed scripts) and finding its header row, beside Python's csv.reader over the
// same file in the same run. BM_TrackerRead is read_csv + header; BM_PythonCsv is the median of
// five reads timed inside one python3 process (start-up left out), reported as manual time. Both
// row counts are compared first. The figure is tracker_ratio on BM_TrackerRead.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "content/tracker.h"
#include "core/process.h"
#include "fixture.h"

using namespace keldrin;

namespace {

constexpr int kRows = 5000;
constexpr int kCols = 30;

struct Export {
  std::filesystem::path dir = bench::temp_dir();
  std::string path = (dir / "tracker.csv").string();
  double python_ms = 0;
  std::size_t python_rows = 0;

  Export() {
    std::ofstream out(path, std::ios::binary);
    out << "\xEF\xBB\xBF" "Content tracker,,\r\n\r\n";
    for (int c = 0; c < kCols; ++c) out << (c ? "," : "") << (c == 0 ? "Date" : c == 1 ? "Caption" : "Col " + std::to_string(c));
    out << "\r\n";
    const char* words[] = {"drop", "Nacht", "日本語", "🎧", "neon", "ölçü"};
    for (int r = 0; r < kRows; ++r) {
      for (int c = 0; c < kCols; ++c) {
        if (c) out << ',';
        if (c == 0)
          out << (r % 12 + 1) << '/' << (r % 28 + 1);
        else if (c == 1)
          out << "\"POV: " << words[r % 6] << ", the \"\"drop\"\"\nDM me " << words[(r + 1) % 6] << " #" << r << '"';
        else if (c % 3 == 0)
          out << (r * c) % 100000 << ',' << 0;  // an unquoted comma makes the row one cell longer
        else
          out << ' ' << words[(r + c) % 6] << ' ' << c << ' ';
      }
      out << "\r\n";
    }
  }
  ~Export() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Export& the_export() {
  static Export e;
  return e;
}

void BM_TrackerRead(benchmark::State& state) {
  auto& e = the_export();
  const char* script = R"PY(
import csv, sys, time
times, n = [], 0
for _ in range(5):
    t = time.perf_counter()
    with open(sys.argv[1], encoding='utf-8-sig', newline='') as f:
        rows = [[c.strip() for c in row] for row in csv.reader(f) if row]
    times.append(time.perf_counter() - t)
    n = len(rows)
times.sort()
print(times[2] * 1000, n)
)PY";
  auto r = process::run({"python3", "-c", script, e.path});
  if (!r || r->exit_code != 0) {
    state.SkipWithError(r ? ("python3 failed: " + r->err).c_str() : r.error().c_str());
    return;
  }
  e.python_ms = std::strtod(r->out.c_str(), nullptr);
  e.python_rows = std::strtoull(r->out.c_str() + r->out.find(' ') + 1, nullptr, 10);
  std::vector<double> ms;
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto read = content::read_csv(e.path);
    auto* got = std::get_if<std::vector<content::CsvRow>>(&read);
    if (!got) {
      state.SkipWithError(std::get<std::string>(read).c_str());
      return;
    }
    auto h = content::header(*got, "date", "caption");
    benchmark::DoNotOptimize(h);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    rows = got->size();
    if (!h || h->first != 1) state.SkipWithError("the header row was not found");
  }
  if (rows != e.python_rows) state.SkipWithError(("row counts differ: " + std::to_string(rows) + " vs " + std::to_string(e.python_rows)).c_str());
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  state.counters["read_ms"] = median;
  state.counters["python_ms"] = e.python_ms;
  state.counters["tracker_ratio"] = median / e.python_ms;
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_TrackerRead)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

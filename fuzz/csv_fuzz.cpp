// Fuzz target for the tracker export reader (libFuzzer): the bytes are a CSV file. Whatever they
// hold, the reader answers rows whose cells are valid UTF-8 with no blank at either end, the
// header search answers, and the cell readers answer. Built and run by fuzz/run.sh.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unicode/utf8.h>

#include "content/tracker.h"

using namespace keldrin;

namespace {

void check(const std::string& s) {
  const auto size = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < size) {
    UChar32 c = 0;
    U8_NEXT(s.data(), i, size, c);
    if (c < 0) {
      std::fprintf(stderr, "a cell is not valid UTF-8\n");
      std::abort();
    }
  }
  if (!s.empty() && (s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t')) {
    std::fprintf(stderr, "a cell keeps a blank at one end\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto rows = content::parse_csv(std::string(reinterpret_cast<const char*>(data), size));
  for (const auto& row : rows) {
    for (const auto& c : row) check(c);
  }
  if (auto h = content::header(rows, "date", "caption")) {
    if (h->first >= rows.size() || h->first > 14) std::abort();
    for (std::size_t r = h->first + 1; r < rows.size(); ++r) {
      (void)content::num(content::cell(rows[r], h->second, "views").value_or(""));
      (void)content::infer_date(content::cell(rows[r], h->second, "date").value_or(""), absl::CivilDay(2026, 3, 12));
      (void)content::post_time(content::cell(rows[r], h->second, "tiktok"), absl::CivilDay(2026, 3, 12), "America/New_York");
    }
  }
  return 0;
}

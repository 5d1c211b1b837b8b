// Fuzz target for the contact paste format (libFuzzer): the bytes are a pasted list. Whatever they
// hold, lines never hold a line feed and stop at the limit, every field is split where the
// separators are and loses the quotes at its ends, and every read line keeps to the limits of a
// stored contact. Built and run by fuzz/run.sh.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/paste.h"
#include "core/text.h"

using namespace keldrin;

namespace {

void must(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool within(const std::string& s, std::size_t n) { return text::cut_chars(s, n) == s; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto lines = catalog::paste_lines(text, 7);
  must(lines.size() <= 7, "more lines than the limit");
  std::size_t seen = 0;
  for (std::string_view line : lines) {
    must(line.find('\n') == std::string_view::npos, "a line holds a line feed");
    seen += line.size();
    const std::string trimmed = text::trim(line);
    if (trimmed.empty()) continue;
    const char sep = trimmed.find('\t') != std::string::npos ? '\t' : ',';
    // The reference cleaning: the Unicode trim, then the quotes at both ends.
    std::vector<std::string> want;
    for (std::size_t start = 0;;) {
      const std::size_t at = trimmed.find(sep, start);
      std::string f = text::trim(std::string_view(trimmed).substr(start, at == std::string::npos ? at : at - start));
      f.erase(0, f.find_first_not_of('"'));
      f.erase(f.find_last_not_of('"') + 1);
      want.push_back(f);
      if (at == std::string::npos) break;
      start = at + 1;
    }
    std::size_t fields = 0;
    catalog::for_each_paste_field(trimmed, [&](std::string_view f) {
      must(fields < want.size() && f == want[fields], "a field is cleaned otherwise than trim and unquote");
      ++fields;
      must(f.empty() || (f.front() != '"' && f.back() != '"'), "a field keeps a quote at an end");
      must(f.find(sep) == std::string_view::npos, "a field holds its separator");
    });
    must(fields == static_cast<std::size_t>(std::count(trimmed.begin(), trimmed.end(), sep)) + 1,
         "fields and separators disagree");
    auto read = catalog::read_paste_line(trimmed);
    if (!read) continue;
    must(within(read->name, 120) && within(read->genres, 200), "a text is longer than its limit");
    must(read->email.empty() || catalog::email_ok(read->email) == read->email, "an address the check refuses");
    must(read->link.empty() || catalog::web_url(read->link) == read->link, "a link the check changes");
    must(catalog::kind_of(read->kind) == read->kind, "not a contact kind");
  }
  must(seen <= text.size(), "lines longer than the text");
  return 0;
}

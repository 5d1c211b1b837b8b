#pragma once
// The paste format of contact lists: one contact per line, "name, email or link, type, genres",
// comma- or tab-separated, straight from a spreadsheet. There is no quoting: a separator between
// double quotes splits all the same.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldrin::catalog {

// One line read by the paste format, its address and link already through the normalisers.
struct PasteLine {
  std::string name;    // trimmed, cut to 120 characters
  std::string email;   // `email_ok` of the address field, or ""
  std::string link;    // `web_url` of the link field, or ""
  std::string kind;    // `kind_of` the first other field, else "label"
  std::string genres;  // the other fields after it joined with ", ", trimmed, cut to 200 characters
};

// The first `max` lines of a pasted text, cut at line feeds (a carriage return before one belongs
// to the break); a break at the very end makes no extra line.
std::vector<std::string_view> paste_lines(std::string_view text, std::size_t max);

// Calls `take` with every field of a trimmed line: split at tabs when it holds one, else at commas;
// each field trimmed and stripped of the double quotes at its ends.
template <class F>
void for_each_paste_field(std::string_view line, F&& take);

// A field as the paste format cleans it: trimmed, then stripped of double quotes at both ends. The
// answer views `raw`, or `scratch` when the trim needed the Unicode white-space table.
std::string_view paste_field(std::string_view raw, std::string& scratch);

// Reads one trimmed, non-empty line; none for a header line (its first field is "name" in any
// ASCII letter case).
std::optional<PasteLine> read_paste_line(std::string_view line);

template <class F>
void for_each_paste_field(std::string_view line, F&& take) {
  const char sep = line.find('\t') != std::string_view::npos ? '\t' : ',';
  std::string scratch;
  for (std::size_t start = 0;;) {
    const std::size_t at = line.find(sep, start);
    take(paste_field(line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start), scratch));
    if (at == std::string_view::npos) return;
    start = at + 1;
  }
}

}  // namespace keldrin::catalog

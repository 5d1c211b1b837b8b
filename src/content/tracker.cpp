/*
 * Turns a spreadsheet export into rows and its cells into typed values. read_csv loads the file
 * within the size limit and passes the text to parse_csv; header then finds the title row and maps
 * names to columns, and cell uses that map to fetch values by name. The remaining functions
 * interpret single cells as dates, times, numbers or flags. Only read_csv reports an error text;
 * elsewhere an absent or unreadable value becomes none or a default. No data is kept between
 * calls.
 */
#include "content/tracker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "content/local_time.h"
#include "core/text.h"

namespace keldrin::content {

namespace {

// A decimal of digits with an optional leading sign ('+' only when `negative` is not allowed).
template <class T>
std::optional<T> decimal(std::string_view s, bool allow_minus) {
  std::string t = text::trim(s);
  std::string_view v = t;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || (allow_minus && v[0] == '-'))) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t n = 0;
  for (char c : v) {
    n = n * 10 + (c - '0');
    // Stopping inside the loop keeps a long run of digits from overflowing the 64-bit sum. The
    // exact range of T is checked afterwards: 4294967296 gets past this line but is then refused
    // for a 32-bit T.
    if (n > std::int64_t{std::numeric_limits<std::uint32_t>::max()} + 1) return std::nullopt;
  }
  if (neg) n = -n;
  if (n < std::int64_t{std::numeric_limits<T>::min()} || n > std::int64_t{std::numeric_limits<T>::max()}) return std::nullopt;
  return static_cast<T>(n);
}

std::optional<absl::CivilDay> exact_day(std::int64_t y, std::int64_t m, std::int64_t d) {
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  absl::CivilDay day(y, static_cast<int>(m), static_cast<int>(d));
  // CivilDay carries an impossible day over into the next month, so 2/30 comes back as a day in
  // March. Comparing the parts detects that and gives none.
  if (day.year() != y || day.month() != m || day.day() != d) return std::nullopt;
  return day;
}

bool valid_utf8(std::string_view s) {
  const auto size = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < size && static_cast<unsigned char>(s[static_cast<std::size_t>(i)]) < 0x80) ++i;
  while (i < size) {
    UChar32 c = 0;
    // U8_NEXT moves `i` forward and sets a negative value for an ill-formed sequence.
    U8_NEXT(s.data(), i, size, c);
    if (c < 0) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out;
  // Most header cells are ASCII: lower-cased here without a round trip through UTF-16.
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    out.assign(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // The root locale makes the result independent of the machine's language settings.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// A cell without its blanks: ASCII ones cut here, the rest of Unicode's left to text::trim.
std::string trimmed(std::string_view v) {
  auto blank = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!v.empty() && blank(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && blank(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  // A Unicode blank outside ASCII starts and ends with bytes of 0x80 or more, so with ASCII at
  // both ends nothing is left to trim.
  if (v.empty() || (static_cast<unsigned char>(v.front()) < 0x80 && static_cast<unsigned char>(v.back()) < 0x80))
    return std::string(v);
  return text::trim(v);
}

// Only A to Z are folded; bytes outside ASCII must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<absl::CivilDay> infer_date(std::string_view text_in, absl::CivilDay reference) {
  const std::string t = text::trim(text_in);
  std::vector<std::string_view> parts;
  std::string_view rest = t;
  while (true) {
    auto slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() < 2) return std::nullopt;
  auto month = decimal<std::uint32_t>(parts[0], false);
  auto day = decimal<std::uint32_t>(parts[1], false);
  if (!month || !day) return std::nullopt;
  if (parts.size() >= 3) {
    // An unreadable third part is ignored and the date is treated as one without a year. Parts
    // after the third are not looked at.
    if (auto year = decimal<std::int32_t>(parts[2], true)) {
      // Two-digit years belong to the 2000s: 24 becomes 2024.
      std::int64_t y = *year < 100 ? std::int64_t{*year} + 2000 : *year;
      return exact_day(y, *month, *day);
    }
  }
  auto same_year = exact_day(reference.year(), *month, *day);
  if (!same_year) return std::nullopt;
  // With a reference of 2025-01-05, "1/6" stays in 2025, while "12/30" would lie too far ahead and
  // becomes 2024-12-30.
  if (*same_year > reference + 1) return exact_day(reference.year() - 1, *month, *day);
  return same_year;
}

std::vector<CsvRow> parse_csv(std::string buf) {
  std::vector<CsvRow> rows;
  std::size_t i = 0;
  const std::size_t n = buf.size();
  // Skips a UTF-8 byte order mark, which would otherwise become part of the first cell and hide
  // its header name.
  if (n >= 3 && std::memcmp(buf.data(), "\xEF\xBB\xBF", 3) == 0) i = 3;
  // Cells are unescaped in place (the result is never longer than the text), so a large cell
  // costs one copy: its trimmed text.
  std::vector<std::string_view> cells;
  bool row_ok = true;
  // Copies the cells out of `buf`, trimmed, unless one of them was invalid. `row_ok` is set again
  // so that a bad row doesn't affect the next.
  auto end_row = [&] {
    if (row_ok) {
      CsvRow row;
      row.reserve(cells.size());
      for (auto c : cells) row.push_back(trimmed(c));
      rows.push_back(std::move(row));
    }
    cells.clear();
    row_ok = true;
  };
  while (i < n) {
    // A record: an empty line gives none.
    if (buf[i] == '\n' || buf[i] == '\r') {
      ++i;
      continue;
    }
    while (true) {
      const std::size_t start = i;
      // `w` is where the next kept byte goes and `i` where the next is read. `w` never passes `i`,
      // so unread text is not overwritten.
      std::size_t w = i;
      bool more = false;  // a "," ended the cell, so another one follows, even at the very end
      // A quote opens a quoted part only as the first byte of a cell; further along it is ordinary
      // text. Commas and line breaks inside the quotes belong to the cell.
      if (i < n && buf[i] == '"') {
        ++i;
        // The quoted part, moved down over its quotes in runs.
        while (i < n) {
          const void* q = std::memchr(buf.data() + i, '"', n - i);
          const std::size_t stop = q ? static_cast<std::size_t>(static_cast<const char*>(q) - buf.data()) : n;
          // The two ranges can overlap, which memmove allows and memcpy does not.
          if (w != i) std::memmove(buf.data() + w, buf.data() + i, stop - i);
          w += stop - i;
          i = stop;
          // A quote that is not closed runs to the end of the text, and what was read so far
          // becomes the cell.
          if (i >= n) break;
          // A doubled quote stands for one: "say ""hi""" in the file yields say "hi".
          if (i + 1 < n && buf[i + 1] == '"') {
            buf[w++] = '"';
            i += 2;
            continue;
          }
          ++i;  // the closing quote; what follows it joins the cell as it stands
          break;
        }
      }
      while (i < n) {
        const char c = buf[i];
        if (c == ',') {
          ++i;
          more = true;
          break;
        }
        if (c == '\n' || c == '\r') {
          ++i;
          // CR and LF together count as one record end.
          if (c == '\r' && i < n && buf[i] == '\n') ++i;
          break;
        }
        if (w != i) buf[w] = c;
        ++w;
        ++i;
      }
      // This view and those in `cells` stay valid because `buf` is not resized while parsing.
      std::string_view value(buf.data() + start, w - start);
      // One invalid cell drops its whole row, but the row is still read to its end so that the
      // next record starts in the right place.
      if (row_ok && !valid_utf8(value)) row_ok = false;
      cells.push_back(value);
      if (!more) break;
    }
    end_row();
  }
  return rows;
}

std::variant<std::vector<CsvRow>, std::string> read_csv(const std::string& path) {
  const std::string too_big = path + ": the file is larger than 32 MB, too big for a tracker export";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return path + ": " + std::strerror(errno);
  struct stat st {};
  // A regular file over the limit is refused before any of it is read. If fstat fails, the zeroed
  // `st` does not count as a regular file and the size is found by reading.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > kTrackerMaxBytes) {
    ::close(fd);
    return too_big;
  }
  // The size known, one read into memory that is not cleared first; a file that grows meanwhile
  // (or a pipe) is read on, up to the limit.
  std::string buf;
  std::size_t have = 0;
  int err = 0;
  // `have` lives outside the lambda, so each round goes on after the bytes already read, which
  // resize_and_overwrite preserves. The returned count becomes the string's length.
  auto fill = [&](char* p, std::size_t n) {
    while (have < n) {
      const ssize_t got = ::read(fd, p + have, n - have);
      // A read interrupted by a signal is repeated rather than reported as an error.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) err = errno;
      if (got <= 0) break;
      have += static_cast<std::size_t>(got);
    }
    return have;
  };
  // The extra byte lets one round prove the end of the file: for 100 bytes the capacity is 101,
  // and stopping at 100 shows that nothing more came.
  std::size_t cap = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : std::size_t{1} << 16;
  while (true) {
    buf.resize_and_overwrite(cap, fill);
    if (err) {
      ::close(fd);
      return path + ": " + std::strerror(err);
    }
    if (have < cap || have > kTrackerMaxBytes) break;
    // The capacity doubles up to one byte past the limit. Filling that last byte proves the input
    // too large without reading the rest.
    cap = std::min<std::size_t>(cap * 2, kTrackerMaxBytes + 1);
  }
  ::close(fd);
  if (have > kTrackerMaxBytes) return too_big;
  return parse_csv(std::move(buf));
}

std::optional<std::pair<std::size_t, HeaderMap>> header(const std::vector<CsvRow>& rows, std::string_view a,
                                                        std::string_view b) {
  // Whether a cell lower-cases to a name; ASCII cells are compared without a copy.
  auto is = [](const std::string& c, std::string_view name) {
    bool ascii = true;
    for (char ch : c) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    // The folded cell is compared with `name` as given, so for cells outside ASCII `name` has to
    // be lower-case already.
    return ascii ? ascii_iequals(c, name) : lower(c) == name;
  };
  for (std::size_t r = 0; r < rows.size() && r < 15; ++r) {
    bool has_a = false, has_b = false;
    for (const auto& c : rows[r]) {
      has_a = has_a || is(c, a);
      has_b = has_b || is(c, b);
      if (has_a && has_b) break;
    }
    if (!has_a || !has_b) continue;
    HeaderMap map;
    // Empty cells name no column and stay out of the map.
    for (std::size_t col = 0; col < rows[r].size(); ++col)
      if (!rows[r][col].empty()) map[lower(rows[r][col])] = col;
    // The number is an index into `rows`, not a line of the file, because parse_csv leaves out
    // empty lines and invalid rows.
    return std::pair{r, std::move(map)};
  }
  return std::nullopt;
}

std::optional<std::string_view> cell(const CsvRow& row, const HeaderMap& map, std::string_view name) {
  auto it = map.find(name);
  if (it == map.end() || it->second >= row.size()) return std::nullopt;
  // The view points into `row` and is valid only while that row is alive and unchanged.
  return std::string_view(row[it->second]);
}

std::optional<double> num(std::string_view t) {
  std::string kept;
  for (char c : t)
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') kept.push_back(c);
  if (kept.empty()) return std::nullopt;
  double v = 0;
  auto [end, err] = std::from_chars(kept.data(), kept.data() + kept.size(), v, std::chars_format::fixed);
  // The kept characters must form one number as a whole: "1.2.3" and "5-7" give none, as does a
  // lone "-". from_chars ignores the locale, so "." is the decimal point everywhere.
  if (err != std::errc{} || end != kept.data() + kept.size()) return std::nullopt;
  return v;
}

bool feed_flag(std::optional<std::string_view> c) { return !(c && ascii_iequals(*c, "false")); }

bool winner_flag(std::optional<std::string_view> c) {
  if (!c) return false;
  const std::string l = lower(*c);
  // "winner" may stand anywhere in the cell, so "Winner!" counts; the other values must be the
  // whole cell.
  return l.find("winner") != std::string::npos || l == "yes" || l == "true" || l == "\u2705";
}

std::optional<std::int64_t> sheet_time(std::string_view t) { return local_to_utc_ms(t, "America/Los_Angeles"); }

std::optional<std::int64_t> local_noon(absl::CivilDay day, std::string_view zone) {
  char buf[64];
  // Builds the text form that local_to_utc_ms is given, such as "2025-03-09T12:00".
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT12:00", static_cast<long long>(day.year()), day.month(), day.day());
  return local_to_utc_ms(buf, zone);
}

PostCell post_time(std::optional<std::string_view> c, absl::CivilDay row_day, std::string_view zone) {
  PostCell out;
  if (!c || c->empty() || ascii_iequals(*c, "false") || ascii_iequals(*c, "no")) return out;
  // Set before the time is parsed: any other non-empty text counts as a post, and the early
  // returns below leave just its time unknown.
  out.posted = true;
  // Compiled once, on the first call. PartialMatch accepts the time anywhere in the cell, with
  // other text around it.
  static const RE2 re(R"((?i)(\d{1,2}/\d{1,2})\s+(\d{1,2}):(\d{2})\s*([ap]m))");
  std::string md, hh, mm, ap;
  if (!RE2::PartialMatch(re2::StringPiece(c->data(), c->size()), re, &md, &hh, &mm, &ap)) return out;
  // Moving the reference 60 days ahead lets a post fall after its row's day, even in the next
  // year. For a row of 2024-12-20 the reference is 2025-02-18, so "1/3" becomes 2025-01-03 and
  // "12/22" becomes 2024-12-22.
  auto date = infer_date(md, row_day + 60);
  if (!date) return out;
  int h = std::stoi(hh);
  // 12 counts as hour 0 before the afternoon's 12 are added, so 12 am is 0 and 12 pm is 12. An
  // entry such as 13:05 pm reaches 25 and is refused below.
  if (h == 12) h = 0;
  if (ap[0] == 'p' || ap[0] == 'P') h += 12;
  const int m = std::stoi(mm);
  if (h >= 24 || m >= 60) return out;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d", static_cast<long long>(date->year()), date->month(),
                date->day(), h, m);
  out.at = local_to_utc_ms(buf, zone);
  return out;
}

std::string song_text(const CsvRow& row, const HeaderMap& map) {
  for (const char* name : {"sound / song", "sound", "song"})
    if (auto c = cell(row, map, name)) return std::string(*c);
  return {};
}

RowStats row_stats(const CsvRow& row, const HeaderMap& map) {
  auto get = [&](std::string_view name) -> std::optional<double> {
    auto c = cell(row, map, name);
    return c ? num(*c) : std::nullopt;
  };
  // Filled by position, so the names must keep the order of RowStats' fields. A missing column and
  // an unreadable number both give none, not 0.
  return {get("views"), get("avg watch (sec)"), get("likes"), get("comments"), get("shares"), get("saves")};
}

}  // namespace keldrin::content

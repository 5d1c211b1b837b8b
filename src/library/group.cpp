/*
 * Turns a set name into the grouping key and cut name that its numbered versions share. The name
 * is decoded to code points and trimmed, its standalone numbers are collected, and they are tried
 * from the right until one looks like a version. The text before that number, less trailing
 * separators, is the cut name; without such a number the trimmed name stays whole.
 */
#include "library/group.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

#include "core/text.h"

namespace keldrin::library {
namespace {

using Chars = std::vector<UChar32>;

Chars decode(std::string_view s) {
  Chars out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT gives a negative value for ill-formed bytes but still moves on, so the loop ends.
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

void append_utf8(std::string& out, UChar32 c) {
  uint8_t buf[U8_MAX_LENGTH];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(buf, len, U8_MAX_LENGTH, c, error);
  if (!error) out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
}

std::string encode(const Chars& chars, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) append_utf8(out, chars[i]);
  return out;
}

bool is_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

bool is_digit(UChar32 c) { return c >= '0' && c <= '9'; }

void trim(const Chars& t, size_t& from, size_t& to) {
  while (from < to && is_space(t[from])) ++from;
  while (to > from && is_space(t[to - 1])) --to;
}

bool is_cut_trailer(UChar32 c) {
  return is_space(c) || c == '-' || c == '_' || c == '.' || c == '#' || c == '(' || c == '[' || c == '{';
}

}  // namespace

std::pair<std::string, std::string> group_key(std::string_view name) {
  Chars all = decode(name);
  size_t from = 0, to = all.size();
  trim(all, from, to);
  const Chars t(all.begin() + static_cast<std::ptrdiff_t>(from),
                all.begin() + static_cast<std::ptrdiff_t>(to));
  const size_t n = t.size();

  // Standalone number tokens: ASCII digits, with a word-initial 'v'/'V' in front counted in,
  // touching no letter or digit on either side.
  std::vector<std::pair<size_t, size_t>> tokens;
  for (size_t i = 0; i < n;) {
    if (!is_digit(t[i])) {
      ++i;
      continue;
    }
    size_t c = i, e = i;
    while (e < n && is_digit(t[e])) ++e;
    size_t s = c;
    // The v counts only at the start of a word: "Song v3" gives the token "v3", while in "rev3"
    // the v stays outside and, being a letter, rules the digits out below.
    if (c > 0 && (t[c - 1] == 'v' || t[c - 1] == 'V') && (c - 1 == 0 || !text::is_alnum(t[c - 2]))) s = c - 1;
    if ((s == 0 || !text::is_alnum(t[s - 1])) && (e == n || !text::is_alnum(t[e]))) tokens.emplace_back(s, e);
    i = e;
  }

  std::string cut;
  bool found = false;
  for (auto it = tokens.rbegin(); it != tokens.rend() && !found; ++it) {
    auto [s, e] = *it;
    if (s == 0) continue;
    size_t rf = e, rt = n;
    trim(t, rf, rt);
    bool bracketed = rt > rf && ((t[rf] == '(' && t[rt - 1] == ')') || (t[rf] == '[' && t[rt - 1] == ']'));
    // A lone digit counts only at the end or before a bracketed remark: "Song 12 mix" and "Song 2
    // (vocal)" give "Song", but "Song 2 mix" stays whole.
    if (e - s >= 2 || rf == rt || bracketed) {
      size_t end = s;
      while (end > 0 && is_cut_trailer(t[end - 1])) --end;
      // With only separators in front, as in "#12", the whole name is kept rather than an empty
      // one.
      cut = end > 0 ? encode(t, 0, end) : encode(t, 0, n);
      found = true;
    }
  }
  if (!found) cut = encode(t, 0, n);
  return {text::normalize(cut), cut};
}

}  // namespace keldrin::library

#include "library/group.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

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

bool is_alnum(UChar32 c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

bool is_digit(UChar32 c) { return c >= '0' && c <= '9'; }

// The full lower-case mapping of one character on its own (it may be several characters, as for
// U+0130), with no context from its neighbours.
void append_lower(std::string& out, UChar32 c) {
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  UChar src[2];
  int32_t src_len = 0;
  UBool error = false;
  U16_APPEND(src, src_len, 2, c, error);
  if (error) return;
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || len > 8) {
    append_utf8(out, c);
    return;
  }
  for (int32_t i = 0; i < len;) {
    UChar32 l;
    U16_NEXT(dst, i, len, l);
    append_utf8(out, l);
  }
}

void trim(const Chars& t, size_t& from, size_t& to) {
  while (from < to && is_space(t[from])) ++from;
  while (to > from && is_space(t[to - 1])) --to;
}

bool is_cut_trailer(UChar32 c) {
  return is_space(c) || c == '-' || c == '_' || c == '.' || c == '#' || c == '(' || c == '[' || c == '{';
}

}  // namespace

std::string normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && is_alnum(c)) {
      if (pending && !out.empty()) out += ' ';
      append_lower(out, c);
      pending = false;
    } else {
      pending = true;
    }
  }
  return out;
}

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
    if (c > 0 && (t[c - 1] == 'v' || t[c - 1] == 'V') && (c - 1 == 0 || !is_alnum(t[c - 2]))) s = c - 1;
    if ((s == 0 || !is_alnum(t[s - 1])) && (e == n || !is_alnum(t[e]))) tokens.emplace_back(s, e);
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
    if (e - s >= 2 || rf == rt || bracketed) {
      size_t end = s;
      while (end > 0 && is_cut_trailer(t[end - 1])) --end;
      cut = end > 0 ? encode(t, 0, end) : encode(t, 0, n);
      found = true;
    }
  }
  if (!found) cut = encode(t, 0, n);
  return {normalize(cut), cut};
}

}  // namespace keldrin::library

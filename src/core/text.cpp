/*
 * Trims, cuts and normalizes UTF-8 text through ICU, and parses integers strictly. Text is walked
 * by code point over int32_t offsets, so it has to be shorter than 2 GiB, and bytes that are not
 * UTF-8 decode to a negative value. Names are filtered by is_alnum, then lowered and re-encoded by
 * the two append helpers; no state is kept between calls.
 */
#include "core/text.h"

#include <charconv>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace keldrin::text {
namespace {

void append_utf8(std::string& out, UChar32 c) {
  uint8_t buf[U8_MAX_LENGTH];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(buf, len, U8_MAX_LENGTH, c, error);
  // U8_APPEND sets the error for a surrogate or a value above U+10FFFF, and nothing is appended
  // then.
  if (!error) out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
}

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
  // A mapping too long for dst is a failure to ICU, and the character is then kept as it was.
  // Exactly 8 units pass without a terminator, which the loop below does not need because it goes
  // by len.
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

}  // namespace

std::string cut_chars(std::string_view s, std::size_t n) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  // With n = 2, "añb" moves i to 1 and then to 3, so three bytes are kept.
  for (std::size_t count = 0; count < n && i < len; ++count) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
  }
  return std::string(s.substr(0, static_cast<std::size_t>(i)));
}

bool is_alnum(std::int32_t c) {
  // A negative value from a failed decode also ends here and answers false.
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A separator only sets this flag; the space is written when the next word starts, so none leads
  // or trails: "--My  Song!" gives "my song".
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

std::string trim(std::string_view s) {
  const auto size = static_cast<std::int32_t>(s.size());
  std::int32_t begin = 0;
  while (begin < size) {
    // Decodes with a copy, so that begin moves only past a character known to be white space.
    std::int32_t i = begin;
    UChar32 c = 0;
    U8_NEXT(s.data(), i, size, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  std::int32_t end = size;
  while (end > begin) {
    std::int32_t i = end;
    UChar32 c = 0;
    U8_PREV(s.data(), begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return std::string(s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  const bool plus = !s.empty() && s.front() == '+';
  std::string_view digits = s.substr(plus || (!s.empty() && s.front() == '-') ? 1 : 0);
  if (digits.empty()) return std::nullopt;
  // This check must come before from_chars: in "+-5" the plus is dropped below, and from_chars
  // would read the rest as -5.
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  if (plus) s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace keldrin::text

#include "core/text.h"

#include <charconv>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace keldrin::text {

std::string trim(std::string_view s) {
  const auto size = static_cast<std::int32_t>(s.size());
  std::int32_t begin = 0;
  while (begin < size) {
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
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  if (plus) s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace keldrin::text

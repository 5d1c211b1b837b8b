#include "core/text.h"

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

}  // namespace keldrin::text

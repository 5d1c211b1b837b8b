#pragma once
#include <string>
#include <string_view>

namespace keldrin::text {

// The text with A to Z made a to z and every other byte as it was: the case SQLite's NOCASE ignores.
inline std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace keldrin::text

#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keldrin::text {

// Cuts Unicode white space (not just ASCII) from both ends; bytes that are not UTF-8 stop the cut.
std::string trim(std::string_view s);

// The first n characters (Unicode scalar values) of a text, never splitting a UTF-8 sequence and
// never trimming what is left (a byte that is not UTF-8 counts as one character).
std::string cut_chars(std::string_view s, std::size_t n);

// A signed 64-bit decimal written as an optional sign and digits only ("+5", "-5", "12"); none
// for anything else, blanks and out-of-range values included.
std::optional<std::int64_t> parse_i64(std::string_view s);

// The canonical form of a name for comparing: its runs of letters and numbers, lower-cased, joined
// by single spaces; everything else only separates words.
std::string normalize(std::string_view text);

// Whether a code point counts as a letter or number for `normalize` (Unicode alphabetic, or a
// decimal, letter or other number).
bool is_alnum(std::int32_t c);

}  // namespace keldrin::text

/*
 * Converts between raw bytes and Base64 text, three bytes to four characters. Both directions
 * gather a group into one 24-bit number and take it apart again, six bits at a time for text and
 * eight for bytes. They share one alphabet, from which the reverse table is computed at compile
 * time, so the two cannot disagree.
 */
#include "core/base64.h"

#include <array>

namespace keldrin::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character's byte to its 6-bit value; -1 marks bytes outside the alphabet, "=" among them.
constexpr std::array<int, 256> reverse_table() {
  std::array<int, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return t;
}
constexpr auto kReverse = reverse_table();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (size_t left = bytes.size() - i) {
    // One or two leftover bytes are filled up with zero bits: "M" (0x4D) gives the values 19 and
    // 16, hence "TQ==".
    unsigned v = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid Base64 text");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    unsigned v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      int d = kReverse[static_cast<unsigned char>(c)];
      // Padding is accepted only as the third or fourth character of the last group; once one "="
      // was seen, anything but another "=" fails, so "TQ=A" is refused.
      if (c == '=' && last && k >= 2) {
        ++pad;
        d = 0;
      } else if (d < 0 || pad) {
        return fail("invalid Base64 text");
      }
      v = v << 6 | static_cast<unsigned>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace keldrin::base64

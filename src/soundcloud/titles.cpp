// The title, version and share-link rules that uploads and the account's track list share.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "bounces/match.h"
#include "core/ascii.h"
#include "core/text.h"
#include "library/util.h"
#include "soundcloud/internal.h"
#include "soundcloud/soundcloud.h"

namespace keldrin::soundcloud {
namespace {

// A missing key and a value that is not an object both give null, so callers only test for the
// type they need.
Json member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

// The next code point of valid UTF-8 text and its length in bytes.
std::pair<char32_t, std::size_t> next_cp(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text shrinks to the bytes left, so the loop below stays
  // inside s. The caller keeps i below s.size().
  len = std::min(len, s.size() - i);
  // The mask strips the length bits of the lead byte, and each following byte adds six bits: C2 A0
  // gives 2, then 2 * 64 + 32 = 160, the no-break space.
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The views point into s, so its text must outlive the result.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, from = 0;
  while (i < s.size()) {
    auto [cp, len] = next_cp(s, i);
    if (unicode_space(cp)) {
      if (i > from) out.push_back(s.substr(from, i - from));
      from = i + len;
    }
    i += len;
  }
  if (s.size() > from) out.push_back(s.substr(from));
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The version number among the words of a stem, searched from the last word back.
std::optional<std::string> number_of_words(std::string_view stem) {
  auto ws = words(stem);
  for (auto it = ws.rbegin(); it != ws.rend(); ++it) {
    // Only the ends are trimmed: "v012b" becomes "012" and then "12", while "v1.2" comes out as
    // "1.2". The length test below still counts leading zeros and inner characters.
    std::string_view w = *it;
    while (!w.empty() && !is_digit(w.front())) w.remove_prefix(1);
    while (!w.empty() && !is_digit(w.back())) w.remove_suffix(1);
    // Five digits or more are no version: a date or a catalogue number.
    if (w.empty() || w.size() > 4) continue;
    while (!w.empty() && w.front() == '0') w.remove_prefix(1);
    // A word of zeros is empty by now, and the search moves on to the word before it: "Mix 3 00"
    // gives "3".
    if (!w.empty()) return std::string(w);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> to_u32(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit value cannot overflow.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// Round and square brackets share one depth, so either kind closes the other. An opening bracket
// without a partner drops the rest of the text.
std::string without_brackets(std::string_view s) {
  std::string out;
  int depth = 0;
  for (char ch : s) {
    if (ch == '(' || ch == '[') {
      ++depth;
    } else if (ch == ')' || ch == ']') {
      // A stray closing bracket is dropped without taking the depth below zero, which would
      // swallow the text after it.
      depth = std::max(0, depth - 1);
    } else if (depth == 0) {
      out += ch;
    }
  }
  return out;
}

std::optional<std::string> share_link(const Json& track) {
  auto permalink = member(track, "permalink_url");
  if (!permalink.is_string()) return std::nullopt;
  std::string base = permalink.get<std::string>();
  base = base.substr(0, base.find_first_of("?#"));
  while (base.ends_with('/')) base.pop_back();
  auto sharing = member(track, "sharing");
  if (!(sharing.is_string() && sharing.get<std::string>() == "private")) return base;
  std::string token;
  if (auto t = member(track, "secret_token"); t.is_string()) {
    token = t.get<std::string>();
  } else if (auto uri = member(track, "secret_uri"); uri.is_string()) {
    constexpr std::string_view key = "secret_token=";
    const std::string& u = uri.get_ref<const std::string&>();
    auto at = u.find(key);
    // A private track without a token gets no link at all, rather than one that lacks the token.
    if (at == std::string::npos) return std::nullopt;
    token = u.substr(at + key.size());
    token = token.substr(0, token.find(key));
    token = token.substr(0, token.find('&'));
  } else {
    return std::nullopt;
  }
  // The permalink may already end with the token; appending it again would double it.
  if (base.ends_with(token)) return base;
  return fmt::format("{}/{}", base, token);
}

std::string track_title(std::string_view artist, std::string_view song_name, std::string_view file_name) {
  std::string stem = library::lossy_utf8(bounces::stem_of(file_name));
  // Bracketed text goes first, so its numbers do not count: the stem "Dawn 03 (120)" gives version
  // 3, not 120.
  auto version = number_of_words(without_brackets(stem));
  std::string a = text::trim(artist);
  std::string body = a.empty() ? text::trim(song_name) : fmt::format("{} - {}", a, text::trim(song_name));
  if (version) body += fmt::format(" (v{})", *version);
  return body;
}

std::optional<std::uint32_t> version_of(std::string_view text) {
  std::string lower = keldrin::text::lower_ascii(text);
  // The position found in the lowered copy is used in the original text, which works because ASCII
  // lowering keeps byte positions.
  if (auto at = lower.rfind("(v"); at != std::string::npos) {
    std::size_t from = at + 2, to = from;
    while (to < text.size() && is_digit(text[to])) ++to;
    // A "(v" without a digit behind it, as in "(vocal)", falls through to the word search.
    if (to > from) return to_u32(text.substr(from, to - from));
  }
  std::string_view stem = text;
  if (auto slash = stem.rfind('/'); slash != std::string_view::npos) stem = stem.substr(slash + 1);
  auto number = number_of_words(library::lossy_utf8(stem));
  if (!number) return std::nullopt;
  // A number with inner characters, such as "1.2", is rejected here and counts as no version.
  return to_u32(*number);
}

}  // namespace keldrin::soundcloud

/*
 * Reduces captions and hooks to plain words so that texts written differently can be compared.
 * norm is the base: hook_key, hook_sim and WordSets all work on its output, while riff_line keeps
 * case and punctuation and drops only hashtag words. hook_sim compares two texts directly;
 * WordSets gives words numbers first, and both count matches through share_seen, which keeps their
 * answers equal.
 */
#include "content/text_keys.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <set>
#include <vector>

#include "content/captions.h"

namespace keldrin::content {

namespace {

bool word_char(UChar32 c) {
  if (u_isUAlphabetic(c)) return true;
  auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The words of a normal form that count: longer than one byte, or one ASCII digit.
std::vector<std::string_view> sim_words(std::string_view normal) {
  // The views point into `normal`, so the caller must keep that string alive while it uses them.
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (from < normal.size()) {
    auto sp = normal.find(' ', from);
    if (sp == std::string_view::npos) sp = normal.size();
    auto w = normal.substr(from, sp - from);
    // Length is in bytes, so "a" is dropped but "é", two bytes in UTF-8, counts. Empty pieces
    // between blanks are dropped here too.
    if (w.size() > 1 || (w.size() == 1 && w[0] >= '0' && w[0] <= '9')) out.push_back(w);
    from = sp + 1;
  }
  return out;
}

// hook_sim's answer from the hook's words and a test for each of them.
template <class Words, class Seen>
double share_seen(const Words& hook, Seen&& seen) {
  // Avoids dividing by zero. Otherwise repeats weigh in: the hook "go go home" against a text with
  // only "go" scores 2 of 3.
  if (hook.empty()) return 0.0;
  std::size_t hits = 0;
  for (const auto& w : hook) hits += seen(w);
  return static_cast<double>(hits) / static_cast<double>(hook.size());
}

}  // namespace

std::string norm(std::string_view text) {
  // Invalid bytes become U+FFFD here, which is no word character.
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The whole text at once, so that a final capital sigma becomes "ς".
  u.toLower(icu::Locale::getRoot());
  const char16_t* p = u.getBuffer();
  const std::int32_t n = u.length();
  std::string out;
  out.reserve(static_cast<std::size_t>(n) + 2);
  out += ' ';
  bool gap = false;
  for (std::int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U16_NEXT(p, i, n, c);
    if (!word_char(c)) {
      gap = true;
      continue;
    }
    // A run of other characters becomes one blank, written only when another word follows, and
    // none is added after the opening blank. "Don't  stop!" becomes " don t stop ", and a text
    // without words becomes two blanks.
    if (gap && out.size() > 1) out += ' ';
    gap = false;
    char buf[4];
    std::int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, c);
    out.append(buf, static_cast<std::size_t>(len));
  }
  out += ' ';
  return out;
}

std::string hook_key(std::string_view text) {
  std::string line = first_line(text);
  auto cut = line.find(" #");
  // Without a " #" `cut` is npos and the whole line is kept. "Big News! #fyp" gives "big news".
  std::string key = norm(std::string_view(line).substr(0, cut));
  auto b = key.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return key.substr(b, key.find_last_not_of(' ') - b + 1);
}

double hook_sim(std::string_view seen, std::string_view hook) {
  std::string h = norm(hook);
  auto words = sim_words(h);
  if (words.empty()) return 0.0;
  std::string s = norm(seen);
  auto seen_words = sim_words(s);
  // `set` holds views into `s`, which must outlive it. Repeats in the seen text make no
  // difference.
  std::set<std::string_view> set(seen_words.begin(), seen_words.end());
  return share_seen(words, [&](std::string_view w) { return set.contains(w); });
}

std::vector<std::uint32_t> WordSets::ids(std::string_view text) {
  std::string normal = norm(text);
  std::vector<std::uint32_t> out;
  // One dictionary serves both sides, so equal words get equal numbers. The size is read before
  // the insertion, which numbers new words 0, 1, 2 and so on; a known word keeps its number.
  for (auto w : sim_words(normal))
    out.push_back(dict_.try_emplace(std::string(w), static_cast<std::uint32_t>(dict_.size())).first->second);
  return out;
}

std::size_t WordSets::add_seen(std::string_view text) {
  auto words = ids(text);
  // sim uses a binary search on this list, so it has to be sorted.
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  seen_.push_back(std::move(words));
  return seen_.size() - 1;
}

std::size_t WordSets::add_hook(std::string_view text) {
  hooks_.push_back(ids(text));
  return hooks_.size() - 1;
}

// Both arguments must be numbers returned by add_seen and add_hook; they are not range-checked.
double WordSets::sim(std::size_t seen, std::size_t hook) const {
  const auto& set = seen_[seen];
  return share_seen(hooks_[hook],
                    [&](std::uint32_t w) { return std::binary_search(set.begin(), set.end(), w); });
}

std::string riff_line(std::string_view text) {
  std::string line = first_line(text);
  const auto size = static_cast<std::int32_t>(line.size());
  std::string out;
  std::int32_t i = 0;
  while (i < size) {
    // Skip white space, then take one word.
    std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT_UNSAFE(line.data(), i, c);
    if (u_isUWhiteSpace(c)) continue;
    std::int32_t end = i;
    while (end < size) {
      // `k` reads ahead, so `end` stays before the white space that ends the word.
      std::int32_t k = end;
      U8_NEXT_UNSAFE(line.data(), k, c);
      if (u_isUWhiteSpace(c)) break;
      end = k;
    }
    i = end;
    // Only a leading "#" makes a hashtag: "So  good #fyp a#b" becomes "So good a#b".
    if (line[static_cast<std::size_t>(start)] == '#') continue;
    if (!out.empty()) out += ' ';
    out.append(line, static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
  }
  return out;
}

}  // namespace keldrin::content

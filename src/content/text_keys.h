#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Keys for comparing captions and hooks that reach the store with different case, punctuation,
// spacing and hashtags. Pure; any thread.
namespace keldrin::content {

// Lower-cased words (letters and numbers) joined by single blanks, with one blank at each end.
std::string norm(std::string_view text);

// The normal words of the first line before its hashtag block (" #"), without the outer blanks.
std::string hook_key(std::string_view text);

// The share of the hook's words (repeats counted) that occur in `seen`; a word is longer than one
// byte or a lone ASCII digit. 0 for a hook without words.
double hook_sim(std::string_view seen, std::string_view hook);

// Many texts compared many to many by hook_sim's rule, each normalised once and its words
// numbered, so that a comparison is a few integer look-ups and answers exactly hook_sim's value.
class WordSets {
 public:
  // Adds a text on the `seen` side (a set of words) or the `hook` side (words with repeats);
  // answers its number on that side.
  std::size_t add_seen(std::string_view text);
  std::size_t add_hook(std::string_view text);
  // hook_sim(seen text, hook text) of two added texts.
  double sim(std::size_t seen, std::size_t hook) const;

 private:
  std::vector<std::uint32_t> ids(std::string_view text);
  std::unordered_map<std::string, std::uint32_t> dict_;
  std::vector<std::vector<std::uint32_t>> seen_;  // sorted, without repeats
  std::vector<std::vector<std::uint32_t>> hooks_;
};

// The first line without its hashtag words, words joined by single blanks.
std::string riff_line(std::string_view text);

}  // namespace keldrin::content

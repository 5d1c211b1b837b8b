#pragma once
#include <string>
#include <string_view>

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

// The first line without its hashtag words, words joined by single blanks.
std::string riff_line(std::string_view text);

}  // namespace keldrin::content

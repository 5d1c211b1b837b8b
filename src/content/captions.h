#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "core/json.h"

namespace keldrin::db {
class Connection;
}

// Captions as each network gets them, and the small text operations the content code shares.
// Text that is not valid UTF-8 is read with each bad sequence as U+FFFD; every answer is valid
// UTF-8. Nothing here fails.
namespace keldrin::content {

// The call-to-action pattern: the `cta_regex` setting (trimmed), or `(?i)\bdm me\b` when it does
// not compile. Matching is linear in the text, whatever the pattern.
std::unique_ptr<RE2> cta_of(const Json& settings);

// Line ends made LF, lines the pattern matches anywhere dropped, white space cut from line ends,
// no empty line first, last or twice in a row.
std::string clean_caption(std::string_view text, const RE2& cta);

// The cleaned body, and for "instagram" and "facebook" (exactly) with a non-blank keyword the
// template's line (keyword trimmed into "{keyword}") above the closing hashtag paragraph, or as a
// last paragraph of its own.
std::string caption_for(std::string_view network, std::string_view body, const std::optional<std::string>& keyword,
                        std::string_view tmpl, const RE2& cta);

// The caption of one version on one network: the version's own `cta` (blank: none), else its
// song's line or keyword, else the settings' template. Reads under the caller's `Library` lock;
// a database error counts as nothing stored.
std::string caption_for_variant(db::Connection& c, const Json& settings, std::string_view network,
                                std::int64_t variant_id, std::string_view body, const RE2& cta);

// What a caption holds below its description: the cleaned text after its first blank line,
// trimmed; without a blank line, its hashtags joined by single spaces; else empty.
std::string caption_body(std::string_view text, const RE2& cta);

// The hashtags of a text, "#" and the letters, digits and "_" after it, in order; a tag again in
// other letter case is left out.
std::vector<std::string> hashtags(std::string_view text);

// The first line that is not blank, trimmed; empty when there is none.
std::string first_line(std::string_view text);

// The first n characters (Unicode scalar values) with trailing white space cut, when the text is
// longer; otherwise the text.
std::string truncate_chars(std::string_view text, std::size_t n);

// A YouTube title of at most 100 characters: the first line, then the hashtags it lacks while they fit.
std::string yt_title(std::string_view caption);

// The text with each invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

}  // namespace keldrin::content

#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

namespace keldrin::content {

// The text of the first brand of a brand list (an array, or the "data" member of an object) whose
// last "id" is `blog_id` written as it stands, in or out of quotes, found in one pass over the text
// without building a document. `blog_id` is an integer as the whole reader writes one; `readable`
// bytes from the text's start may be read (at least its size plus 64).
//
// None whenever the answer might differ from the whole reader's: escapes anywhere, "data" named
// twice, nesting past 64 levels, brackets that don't pair, text after the value, no brand found.
// Faults between the brackets and quotes (a missing colon, a broken literal) are not looked for.
std::optional<std::string_view> scan_for_brand(std::string_view text, std::size_t readable,
                                               std::string_view blog_id);

}  // namespace keldrin::content

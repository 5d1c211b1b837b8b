/*
 * Cleans stored captions and derives the texts posted from them: the caption with its
 * call-to-action line, the hashtags, the first line, a YouTube title and the body. The public
 * functions that take raw text first pass it through `valid_utf8`, directly or by way of
 * `clean_caption`, because the helpers step through UTF-8 without checking it. `clean_caption`
 * also removes old call-to-action lines and leaves at most one empty line in a row; `caption_for`
 * and `caption_body` rely on that when they split at an empty line. Lengths are counted in code
 * points, not bytes.
 */
#include "content/captions.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <set>

#include "core/text.h"

namespace keldrin::content {

namespace {

// Code points of a valid UTF-8 text.
struct Cursor {
  std::string_view s;
  std::int32_t i = 0;
  bool done() const { return i >= static_cast<std::int32_t>(s.size()); }
  UChar32 next() {
    UChar32 c = 0;
    // The unsafe macro checks neither the bytes nor the end, so the text must be valid and
    // `done()` false before each call.
    U8_NEXT_UNSAFE(s.data(), i, c);
    return c;
  }
};

std::string_view trim_end(std::string_view s) {
  auto end = static_cast<std::int32_t>(s.size());
  while (end > 0) {
    std::int32_t i = end;
    UChar32 c = 0;
    // Steps back a whole code point, so wide blanks of several bytes are removed complete. Like
    // `Cursor`, this needs valid UTF-8.
    U8_PREV_UNSAFE(s.data(), i, c);
    if (!u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(0, static_cast<std::size_t>(end));
}

std::string_view trim_start(std::string_view s) {
  Cursor at{s};
  while (!at.done()) {
    std::int32_t before = at.i;
    if (!u_isUWhiteSpace(at.next())) return s.substr(static_cast<std::size_t>(before));
  }
  return {};
}

bool blank(std::string_view s) { return trim_start(s).empty(); }

std::string lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool tag_char(UChar32 c) {
  if (c == '_' || u_isUAlphabetic(c)) return true;
  auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted: "é" is C3 A9 and counts
  // as one.
  for (unsigned char b : s) n += (b & 0xC0) != 0x80;
  return n;
}

std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  // The search resumes behind each match, so inserted text is never searched again. `what` must
  // not be empty, or the loop would never advance.
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, from)) {
    out.append(text.substr(from, at - from)).append(with);
    from = at + what.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

std::string valid_utf8(std::string_view text) {
  const auto size = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  bool ok = true;
  while (ok && i < size) {
    UChar32 c = 0;
    U8_NEXT(text.data(), i, size, c);
    ok = c >= 0;
  }
  // Text that is already valid comes back unchanged; the second pass runs only when something has
  // to be replaced.
  if (ok) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  i = 0;
  while (i < size) {
    std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(text.data(), i, size, c);
    // Each malformed sequence becomes U+FFFD, the replacement character.
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(text.data() + start, static_cast<std::size_t>(i - start));
  }
  return out;
}


std::string clean_caption(std::string_view input, const RE2& cta) {
  const std::string text = valid_utf8(input);
  std::string s;
  s.reserve(text.size());
  // Drops a carriage return only when a newline follows, so Windows line ends become plain ones.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) s += text[i];
  std::string out;
  bool any = false, last_empty = false;
  std::size_t pending_empty = 0;  // one kept empty line, written only when a line follows
  std::size_t from = 0;
  while (from < s.size()) {
    auto nl = s.find('\n', from);
    std::string_view line(s.data() + from, (nl == std::string::npos ? s.size() : nl) - from);
    from = nl == std::string::npos ? s.size() : nl + 1;
    // A match anywhere drops the whole line. It leaves `last_empty` alone, so the empty lines
    // around it merge: "a", "", "dm me", "", "b" becomes "a", "", "b".
    if (RE2::PartialMatch(line, cta)) continue;
    line = trim_end(line);
    if (line.empty()) {
      // Empty lines before the first text are ignored, and only the first of a run is noted. One
      // noted at the end is never written, so the result doesn't end in a newline.
      if (any && !last_empty) {
        last_empty = true;
        ++pending_empty;
      }
      continue;
    }
    if (any) out += '\n';
    if (pending_empty) out += '\n';
    pending_empty = 0;
    out.append(line);
    any = true;
    last_empty = false;
  }
  return out;
}

std::string caption_for(std::string_view network, std::string_view body, const std::optional<std::string>& keyword,
                        std::string_view tmpl, const RE2& cta) {
  std::string cleaned = clean_caption(body, cta);
  // Only these two networks get the line; others, and calls without a usable keyword, get the
  // cleaned caption.
  if (network != "facebook" && network != "instagram") return cleaned;
  if (!keyword) return cleaned;
  std::string word = text::trim(valid_utf8(*keyword));
  if (word.empty()) return cleaned;
  std::string line = replace_all(valid_utf8(tmpl), "{keyword}", word);
  std::vector<std::string> paras;
  std::size_t from = 0;
  for (;;) {
    auto at = cleaned.find("\n\n", from);
    std::string_view p = std::string_view(cleaned).substr(from, at == std::string::npos ? std::string::npos : at - from);
    if (!blank(p)) paras.emplace_back(p);
    if (at == std::string::npos) break;
    from = at + 2;
  }
  // A closing paragraph of hashtags stays last, with the line directly above it: "Song", "", "#a
  // #b" becomes "Song", "", "DM me X", "#a #b". Otherwise the line becomes the last paragraph, or
  // the whole caption when the body is empty.
  if (!paras.empty() && trim_start(paras.back()).starts_with('#'))
    paras.back() = line + "\n" + paras.back();
  else
    paras.push_back(line);
  std::string out;
  for (std::size_t i = 0; i < paras.size(); ++i) {
    if (i) out += "\n\n";
    out += paras[i];
  }
  return out;
}

std::vector<std::string> hashtags(std::string_view input) {
  const std::string text = valid_utf8(input);
  std::vector<std::string> out;
  std::set<std::string> seen;
  Cursor at{text};
  bool word_start = true;
  while (!at.done()) {
    UChar32 c = at.next();
    if (u_isUWhiteSpace(c)) {
      word_start = true;
      continue;
    }
    // A tag has to begin a word: "a#b" has none, and "#a#b" gives only "#a".
    if (!word_start) continue;
    word_start = false;
    if (c != '#') continue;
    std::int32_t begin = at.i, end = at.i;
    while (!at.done()) {
      std::int32_t before = at.i;
      UChar32 d = at.next();
      if (!tag_char(d)) {
        // Puts the ending character back so the outer loop sees it. If the blank in "#a #b" were
        // swallowed here, "#b" would not count as a word start.
        at.i = before;
        break;
      }
      end = at.i;
    }
    if (end == begin) continue;
    std::string tag(text.data() + begin, static_cast<std::size_t>(end - begin));
    // Repeats are found regardless of case, and the first spelling is the one kept.
    if (seen.insert(lower(tag)).second) out.push_back("#" + tag);
  }
  return out;
}

std::string first_line(std::string_view input) {
  const std::string text = valid_utf8(input);
  std::size_t from = 0;
  while (from <= text.size()) {
    auto nl = text.find('\n', from);
    std::string line = text::trim(std::string_view(text).substr(from, nl == std::string::npos ? std::string::npos : nl - from));
    if (!line.empty()) return line;
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return {};
}

std::string truncate_chars(std::string_view input, std::size_t n) {
  const std::string text = valid_utf8(input);
  std::size_t count = 0, i = 0;
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  // Text that fits is returned as it stands, trailing blanks included; only a cut text is trimmed
  // at its end.
  if (i >= text.size()) return text;
  return std::string(trim_end(std::string_view(text).substr(0, i)));
}

std::string yt_title(std::string_view caption) {
  const std::string text = valid_utf8(caption);
  std::string line = first_line(text);
  std::string title = truncate_chars(line, 100);
  std::string lower_line = lower(line);
  std::size_t size = char_count(title);
  for (const auto& tag : hashtags(text)) {
    // Compared with the full first line, not the cut title, so a tag lost in the cut isn't added
    // again. The match is on part of the text: "#art" counts as present when the line has
    // "#artist".
    if (lower_line.find(lower(tag)) != std::string::npos) continue;
    std::size_t grown = size + 1 + char_count(tag);
    // The 1 is the blank before the tag: at 90 characters a tag of 9 makes exactly 100 and fits,
    // one of 10 is skipped. Later, shorter tags still get their chance.
    if (grown > 100) continue;
    title += ' ';
    title += tag;
    size = grown;
  }
  return title;
}

std::string caption_body(std::string_view text, const RE2& cta) {
  const std::string clean = clean_caption(text, cta);
  // Everything after the first empty line is the body. A caption without one gives just its
  // hashtags, or an empty text if it has none.
  if (auto gap = clean.find("\n\n"); gap != std::string::npos) return text::trim(std::string_view(clean).substr(gap + 2));
  std::string out;
  for (const auto& tag : hashtags(clean)) {
    if (!out.empty()) out += ' ';
    out += tag;
  }
  return out;
}

}  // namespace keldrin::content

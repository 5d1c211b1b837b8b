/*
 * Turns plan fields and file paths into the text that names and matches release files. The pack
 * name is built by reading the plan's fields as trimmed text, joining them and cleaning the result
 * for use as a folder name. Matching goes through root-locale lower-casing, so the user's language
 * doesn't change which files are recognised. The functions keep no state.
 */
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>

#include "core/text.h"
#include "library/util.h"
#include "release/release.h"

namespace keldrin::release {

namespace {

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace

std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Gives a plan field as trimmed text whatever its JSON type: true becomes "Yes" and 120 becomes
// "120". Missing, null, array and object values all give an empty string, so callers need only one
// test.
std::string s(const Json& plan, std::string_view key) {
  if (!plan.is_object()) return {};
  auto it = plan.find(key);
  if (it == plan.end()) return {};
  if (it->is_string()) return text::trim(it->get_ref<const std::string&>());
  if (it->is_boolean()) return it->get<bool>() ? "Yes" : "No";
  if (it->is_number()) return dump(*it);
  return {};
}

// "Song.WAV" gives "wav"; ".wav" and "song." give nothing. Only ASCII letters are lowered, which
// is enough for comparing with the fixed lists of extensions.
std::string ext_of(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  std::string ext = name.substr(dot + 1);
  if (library::lossy_utf8(ext) != ext) return {};
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::string clean_name(std::string_view text) {
  // 1. Characters that no file system or distributor takes in a name.
  std::string swapped(text);
  for (char& c : swapped)
    if (contains("\"*/:<>?\\|", std::string_view(&c, 1))) c = '-';
  // 2. Runs of white space become one space; the ends lose theirs.
  std::string joined;
  const auto n = static_cast<std::int32_t>(swapped.size());
  bool gap = false;
  for (std::int32_t i = 0; i < n;) {
    std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(swapped.data(), i, n, c);
    // U8_NEXT moves i on even over malformed bytes and then makes c negative; those bytes are
    // copied as they are.
    if (c >= 0 && u_isUWhiteSpace(c)) {
      gap = true;
      continue;
    }
    // The space is written only once more text follows, which is what drops white space at both
    // ends.
    if (gap && !joined.empty()) joined += ' ';
    gap = false;
    joined.append(swapped, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
  }
  // 3. A name that starts with a dot is hidden; one that ends with a dot loses it on some systems.
  std::size_t from = joined.find_first_not_of('.');
  // Nothing but dots, or nothing at all, gives an empty name.
  if (from == std::string::npos) return {};
  std::size_t to = joined.find_last_not_of('.');
  // 4. What the dots hid at the ends.
  return text::trim(std::string_view(joined).substr(from, to - from + 1));
}

// Artist "A", title "T", featuring "B" and version "Live" give "A - T (feat. B) (Live)". With no
// artist, " - T" loses its dangling separator and becomes "T".
std::string base_name(const Json& plan) {
  std::string b = s(plan, "artist") + " - " + s(plan, "title");
  if (auto f = s(plan, "featuring"); !f.empty()) b += " (feat. " + f + ")";
  if (auto v = s(plan, "version"); !v.empty()) b += " (" + v + ")";
  std::string_view v(b);
  while (v.starts_with(" - ")) v.remove_prefix(3);
  while (v.ends_with(" - ")) v.remove_suffix(3);
  return clean_name(v);
}

std::string lower_name(const std::filesystem::path& path) {
  auto name = path.filename();
  if (name.empty()) return {};
  return lower(library::lossy_utf8(name.native()));
}

bool is_instrumental(std::string_view name) {
  // The short "inst" marks need a space or bracket in front, so "against" doesn't match while
  // "Song (Inst)" does.
  static constexpr std::array<std::string_view, 8> kMarks = {"instrumental", "instr",  " inst", "(inst",
                                                             "[inst",        "no vox", "novox", "no vocal"};
  std::string l = lower(name);
  for (auto m : kMarks)
    if (contains(l, m)) return true;
  return false;
}

}  // namespace keldrin::release

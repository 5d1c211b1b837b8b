/*
 * Stores JSON values by key in the settings table, merges submitted catalog preferences into their
 * stored row, and normalizes a typed kind and e-mail address. The two settings functions take a
 * connection and lock nothing themselves; catalog_set_prefs takes the `Library` lock and reads,
 * changes and writes through them. kind_of and email_ok use no shared state.
 */
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <utility>

#include "catalog/catalog.h"
#include "core/error.h"
#include "core/text.h"

namespace keldrin::catalog {

std::string es(const std::exception& e) { return error_text(e); }
std::string es(const std::error_code& ec) { return error_text(ec); }

// A failed query and an absent key both give nullopt, so a caller cannot tell them apart.
std::optional<Json> get_setting(db::Connection& c, std::string_view key) {
  auto st = c.prepare("SELECT value FROM settings WHERE key=?1");
  if (!st || !st->bind(1, key)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return parse_json(st->text(0));
}

Status set_setting(db::Connection& c, std::string_view key, const Json& value) {
  auto r = c.execute(
      "INSERT INTO settings(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      key, dump(value));
  if (!r) return fail(es(r.error()));
  return {};
}

namespace {

// Anything but a string gives an empty text, so null sent for a subject or signoff clears the
// stored one.
std::string trimmed_cut(const Json& v, std::size_t n) {
  return v.is_string() ? text::cut_chars(text::trim(v.get_ref<const std::string&>()), n) : std::string();
}

}  // namespace

Status catalog_set_prefs(Library& lib, const Json& prefs) {
  // Held from the read to the write, so that two calls cannot undo each other's changes.
  auto conn = lib.conn.lock();
  Json stored = get_setting(*conn, "catalog_prefs").value_or(Json::object());
  if (!stored.is_object()) stored = Json::object();
  // Keys missing from prefs keep their stored value; keys unknown here are ignored.
  for (const auto& [key, v] : prefs.items()) {
    if (key == "mail")
      stored["mail"] = v.is_string() && v.get_ref<const std::string&>() == "mail" ? "mail" : "gmail";
    else if (key == "subject")
      stored["subject"] = trimmed_cut(v, 200);
    else if (key == "signoff")
      stored["signoff"] = trimmed_cut(v, 400);
  }
  return set_setting(*conn, "catalog_prefs", stored);
}

std::string kind_of(std::string_view text) {
  // The longest word, "youtube channel", has 15 bytes; adding a longer one means raising the
  // length limit below with it.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kinds{{
      {"label", "label"},
      {"labels", "label"},
      {"youtube", "youtube"},
      {"yt", "youtube"},
      {"channel", "youtube"},
      {"youtube channel", "youtube"},
      {"curator", "curator"},
      {"playlist", "curator"},
      {"spotify", "curator"},
      {"blog", "blog"},
      {"person", "person"},
      {"other", "other"},
  }};
  const std::string t = text::trim(text);
  // Lower-casing turns no letter outside ASCII into one of a kind word's, so a longer text is none
  // of them; this keeps a pasted field of megabytes from being lower-cased whole.
  if (t.size() > 15) return "other";
  std::string low;
  icu::UnicodeString::fromUTF8(t).toLower(icu::Locale::getRoot()).toUTF8String(low);
  for (const auto& [word, kind] : kinds)
    if (word == low) return std::string(kind);
  return "other";
}

std::string email_ok(std::string_view input) {
  std::string s = text::trim(input);
  if (s.size() > 200) return "";
  if (std::count(s.begin(), s.end(), '@') != 1) return "";
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    // Whole code points are decoded, so a multi-byte space such as U+00A0 is caught too.
    U8_NEXT(p, i, len, c);
    if (c >= 0 && u_isUWhiteSpace(c)) return "";
  }
  if (s.find('.', s.find('@')) == std::string::npos) return "";
  return s;
}

}  // namespace keldrin::catalog

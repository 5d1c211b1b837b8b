#include "bounces/match.h"

#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <fmt/format.h>

#include "library/group.h"

namespace keldrin::bounces {
namespace {

using Chars = std::vector<UChar32>;

// Full Unicode lower-casing, as code points; invalid bytes become U+FFFD.
Chars lower_chars(std::string_view s) {
  std::u16string wide;
  wide.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) c = 0xFFFD;
    if (U16_LENGTH(c) == 1) {
      wide.push_back(static_cast<char16_t>(c));
    } else {
      wide.push_back(static_cast<char16_t>(U16_LEAD(c)));
      wide.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  std::u16string low(wide.size() * 3 + 4, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = u_strToLower(reinterpret_cast<UChar*>(low.data()), static_cast<int32_t>(low.size()),
                             reinterpret_cast<const UChar*>(wide.data()), static_cast<int32_t>(wide.size()),
                             "", &status);
  if (U_FAILURE(status)) {
    low = wide;
    len = static_cast<int32_t>(wide.size());
  }
  Chars out;
  out.reserve(static_cast<size_t>(len));
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U16_NEXT(low.data(), i, len, c);
    out.push_back(c);
  }
  return out;
}

Chars decode(std::string_view s) {
  Chars out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

std::size_t distance(const Chars& a, const Chars& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string_view set_base(std::string_view file_name) {
  if (file_name.ends_with(".als") || file_name.ends_with(".ALS")) file_name.remove_suffix(4);
  return file_name;
}

// The set of the same name, ignoring ASCII case.
std::optional<SongMatch> same_set(db::Connection& c, std::string_view stem, std::string_view folder) {
  auto st = c.prepare(
      "SELECT s.path, s.song_id FROM sets s JOIN songs g ON g.id=s.song_id WHERE lower(s.file_name)=lower(?1) "
      "ORDER BY (s.folder=?2) DESC, s.mtime DESC LIMIT 1");
  if (!st || !st->bind_all(fmt::format("{}.als", stem), folder)) return std::nullopt;
  auto r = st->step();
  if (!r || !*r) return std::nullopt;
  return SongMatch{st->int64(1), st->text(0)};
}

std::optional<SongMatch> same_song(db::Connection& c, std::string_view stem) {
  auto id = c.query_int(
      "SELECT g.id FROM songs g WHERE lower(g.name)=lower(?1) AND EXISTS(SELECT 1 FROM sets WHERE "
      "song_id=g.id) ORDER BY g.hidden LIMIT 1",
      stem);
  if (!id || !*id) return std::nullopt;
  return SongMatch{**id, std::nullopt};
}

std::optional<SongMatch> same_group(db::Connection& c, std::string_view stem, std::string_view folder) {
  auto key = library::group_key(stem).first;
  if (key.empty()) return std::nullopt;
  auto id = c.query_int(
      "SELECT s.song_id FROM sets s JOIN songs g ON g.id=s.song_id WHERE s.group_key=?1 "
      "ORDER BY (s.folder=?2) DESC, s.mtime DESC LIMIT 1",
      key, folder);
  if (!id || !*id) return std::nullopt;
  return SongMatch{**id, std::nullopt};
}

// Struct holding what rule 5 needs to know of a song
struct Named {
  std::int64_t id;
  std::string key;
  std::int64_t newest;
};

}  // namespace

std::vector<std::string> numbers(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    std::string_view run = text.substr(i, j - i);
    while (!run.empty() && run.front() == '0') run.remove_prefix(1);
    out.emplace_back(run);
    i = j;
  }
  return out;
}

std::string_view stem_of(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

std::size_t edit_distance(std::string_view a, std::string_view b) { return distance(decode(a), decode(b)); }

std::optional<SongMatch> near_set(db::Connection& c, std::string_view stem) {
  const Chars low = lower_chars(stem);
  if (low.size() < 8) return std::nullopt;
  const auto digits = numbers(stem);
  auto st = c.prepare("SELECT s.path, s.song_id, s.file_name FROM sets s JOIN songs g ON g.id=s.song_id");
  if (!st) return std::nullopt;
  std::optional<SongMatch> best;
  std::size_t best_d = 0;
  bool ambiguous = false;
  for (;;) {
    auto r = st->step();
    if (!r || !*r) break;
    auto path = st->strict_text(0);
    auto song = st->strict_int64(1);
    auto file = st->strict_text(2);
    if (!path || !song || !file) continue;
    const std::string_view base = set_base(*file);
    if (numbers(base) != digits) continue;
    const Chars other = lower_chars(base);
    const auto diff = other.size() > low.size() ? other.size() - low.size() : low.size() - other.size();
    if (diff > 2) continue;
    const auto d = distance(low, other);
    if (d < 1 || d > 2) continue;
    if (!best || d < best_d) {
      best = SongMatch{*song, *path};
      best_d = d;
      ambiguous = false;
    } else if (d == best_d && *song != best->song_id) {
      ambiguous = true;
    }
  }
  if (ambiguous) return std::nullopt;
  return best;
}

std::optional<SongMatch> match_song(db::Connection& c, std::string_view name, std::string_view folder) {
  const std::string_view stem = stem_of(name);
  if (auto m = same_set(c, stem, folder)) return m;
  if (auto m = near_set(c, stem)) return m;
  if (auto m = same_song(c, stem)) return m;
  if (auto m = same_group(c, stem, folder)) return m;

  const std::string hay = " " + library::normalize(stem) + " ";
  auto st = c.prepare(
      "SELECT g.id, g.name, COALESCE((SELECT MAX(mtime) FROM sets WHERE song_id=g.id),0) FROM songs g "
      "WHERE g.hidden=0 AND EXISTS(SELECT 1 FROM sets WHERE song_id=g.id)");
  if (!st) return std::nullopt;
  std::optional<Named> best;
  for (;;) {
    auto r = st->step();
    if (!r || !*r) break;
    auto id = st->strict_int64(0);
    auto song_name = st->strict_text(1);
    if (!id || !song_name || st->type(2) != SQLITE_INTEGER) continue;
    Named n{*id, library::group_key(*song_name).first, st->int64(2)};
    if (n.key.size() < 4 || hay.find(" " + n.key + " ") == std::string::npos) continue;
    if (!best || n.key.size() > best->key.size() ||
        (n.key.size() == best->key.size() && n.newest > best->newest))
      best = std::move(n);
  }
  if (!best) return std::nullopt;
  return SongMatch{best->id, std::nullopt};
}

}  // namespace keldrin::bounces

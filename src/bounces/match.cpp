/*
 * Matches file names to songs against an in-memory copy of the sets and songs tables.
 * SongMatcher::load fills two vectors and three multimaps that lead from a key to positions in
 * them; match then tries its rules from strict to loose and returns the first hit. Only the
 * same-name rule and near, the rule for small spelling differences, name a set as well as a song.
 * A loaded matcher is not refreshed, while near_set and match_song load a new one for each call.
 */
#include "bounces/match.h"

#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <fmt/format.h>

#include "core/text.h"
#include "library/group.h"

namespace keldrin::bounces {
namespace {

using Chars = std::vector<UChar32>;

// Full Unicode lower-casing, as code points; invalid bytes become U+FFFD.
Chars lower_chars(std::string_view s) {
  // ICU's string lower-casing works on UTF-16, so the text is converted there and back. The byte
  // count is enough room, as no UTF-8 sequence yields more UTF-16 units than it has bytes.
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
  // Lower-casing can lengthen a text, as U+0130 becomes two code points, hence the spare room. The
  // extra 4 keeps the buffer non-empty for an empty text.
  std::u16string low(wide.size() * 3 + 4, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = u_strToLower(reinterpret_cast<UChar*>(low.data()), static_cast<int32_t>(low.size()),
                             reinterpret_cast<const UChar*>(wide.data()), static_cast<int32_t>(wide.size()),
                             "", &status);
  // When ICU reports an error the text is used without lower-casing, so the name can still be
  // compared, only with regard to case.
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

// Decodes without lower-casing, so edit_distance counts a difference in case as an edit, while
// near, which uses lower_chars, does not.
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

// Levenshtein distance with two rows instead of a full table. prev[j] holds the cost of turning
// the first i-1 characters of a into the first j of b; the swap after each row is why the answer
// is read from prev. An empty a skips the loop and gives b.size().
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

// SQLite's lower(): ASCII letters only, so names differing in other letters' case stay apart.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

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
    // The digits stay text, so a run of any length fits. A run of zeros is added as an empty
    // string and still counts: "Mix 00" does not have the same numbers as "Mix".
    out.emplace_back(run);
    i = j;
  }
  return out;
}

// The result is a view into the argument and must not outlive it. "a.b.wav" gives "a.b", while
// ".wav" stays whole.
std::string_view stem_of(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

std::size_t edit_distance(std::string_view a, std::string_view b) { return distance(decode(a), decode(b)); }

// The lower-cased name and its numbers are worked out once at load, because near compares every
// set with each file name it is given.
struct SongMatcher::Set {
  std::string path;
  std::int64_t song_id = 0;
  std::string folder;
  std::string group_key;
  std::int64_t mtime = 0;
  Chars low_base;  // the name without ".als", fully lower-cased
  std::vector<std::string> digits;
};

struct SongMatcher::Song {
  std::int64_t id = 0;
  bool hidden = false;
  std::string key;  // the name's group key
  std::int64_t newest = 0;
};

// These are defined here because the vectors need Set and Song to be complete types when they are
// destroyed or moved, and the header only declares them.
SongMatcher::SongMatcher() = default;
SongMatcher::SongMatcher(SongMatcher&&) noexcept = default;
SongMatcher& SongMatcher::operator=(SongMatcher&&) noexcept = default;
SongMatcher::~SongMatcher() = default;

Result<SongMatcher> SongMatcher::load(db::Connection& c) {
  SongMatcher m;
  // The join drops sets whose song row is gone, so a match through a set leads to a song that
  // existed at load time.
  auto sets = c.prepare(
      "SELECT s.path, s.song_id, s.file_name, s.folder, s.group_key, s.mtime FROM sets s JOIN songs g ON "
      "g.id=s.song_id");
  if (!sets) return fail(sets.error());
  for (;;) {
    auto r = sets->step();
    if (!r) return fail(r.error());
    if (!*r) break;
    auto path = sets->strict_text(0);
    auto song = sets->strict_int64(1);
    auto file = sets->strict_text(2);
    // A row whose path, song id or file name cannot be read strictly is passed over; it does not
    // fail the load.
    if (!path || !song || !file) continue;
    const std::string_view base = set_base(*file);
    Set s{.path = std::move(*path),
          .song_id = *song,
          .folder = sets->text(3),
          .group_key = sets->text(4),
          .mtime = sets->int64(5),
          .low_base = lower_chars(base),
          .digits = numbers(base)};
    // The indexes hold positions rather than pointers, which stay valid as the vector grows. The
    // position is taken before the push, and the group key is read before s is moved.
    const auto at = m.sets_.size();
    m.by_file_.emplace(ascii_lower(*file), at);
    m.by_group_.emplace(s.group_key, at);
    m.sets_.push_back(std::move(s));
  }
  // Songs without any set are left out, so the rules that go by song name cannot choose them.
  auto songs = c.prepare(
      "SELECT g.id, g.name, g.hidden, COALESCE((SELECT MAX(mtime) FROM sets WHERE song_id=g.id),0) FROM songs g "
      "WHERE EXISTS(SELECT 1 FROM sets WHERE song_id=g.id)");
  if (!songs) return fail(songs.error());
  for (;;) {
    auto r = songs->step();
    if (!r) return fail(r.error());
    if (!*r) break;
    auto id = songs->strict_int64(0);
    auto name = songs->strict_text(1);
    if (!id || !name || songs->type(3) != SQLITE_INTEGER) continue;
    const auto at = m.songs_.size();
    m.by_name_.emplace(ascii_lower(*name), at);
    m.songs_.push_back(Song{.id = *id,
                            .hidden = songs->int64(2) != 0,
                            .key = library::group_key(*name).first,
                            .newest = songs->int64(3)});
  }
  return m;
}

// Of the sets under one key, those in `folder` first, then the newest.
std::optional<std::size_t> SongMatcher::best_set(const Index& index, const std::string& key,
                                                 std::string_view folder) const {
  // A set in the folder beats a newer one elsewhere: with times 100 in the folder and 900 outside,
  // the first wins. Times are compared only when both or neither lie there, and on a tie the one
  // met first stays.
  std::optional<std::size_t> best;
  auto [from, to] = index.equal_range(key);
  for (auto it = from; it != to; ++it) {
    if (!best) {
      best = it->second;
      continue;
    }
    const Set& s = sets_[it->second];
    const Set& b = sets_[*best];
    const bool here = s.folder == folder, best_here = b.folder == folder;
    if (here != best_here ? here : s.mtime > b.mtime) best = it->second;
  }
  return best;
}

std::optional<SongMatch> SongMatcher::near(std::string_view stem) const {
  const Chars low = lower_chars(stem);
  // In a shorter name two edits would be too large a share of the text to mean the same song.
  if (low.size() < 8) return std::nullopt;
  const auto digits = numbers(stem);
  const Set* best = nullptr;
  std::size_t best_d = 0;
  bool ambiguous = false;
  for (const Set& s : sets_) {
    const Chars& other = s.low_base;
    const auto diff = other.size() > low.size() ? other.size() - low.size() : low.size() - other.size();
    // The difference in length is a lower bound of the distance, so most sets can be dropped
    // without computing it. The numbers must agree because "Sunset v2" and "Sunset v3" are one
    // edit apart yet different versions.
    if (diff > 2 || s.digits != digits) continue;
    const auto d = distance(low, other);
    if (d < 1 || d > 2) continue;
    if (!best || d < best_d) {
      best = &s;
      best_d = d;
      // A nearer set makes an earlier tie meaningless. A tie counts only between different songs;
      // of two equally near sets of one song, the first loaded is kept.
      ambiguous = false;
    } else if (d == best_d && s.song_id != best->song_id) {
      ambiguous = true;
    }
  }
  if (ambiguous || !best) return std::nullopt;
  return SongMatch{best->song_id, best->path};
}

std::optional<SongMatch> SongMatcher::match(std::string_view name, std::string_view folder) const {
  const std::string_view stem = stem_of(name);
  // The set of the same name, ignoring ASCII case.
  if (auto i = best_set(by_file_, ascii_lower(fmt::format("{}.als", stem)), folder))
    return SongMatch{sets_[*i].song_id, sets_[*i].path};
  if (auto m = near(stem)) return m;
  {
    // A song of that name, a shown one before a hidden one.
    const Song* found = nullptr;
    auto [from, to] = by_name_.equal_range(ascii_lower(stem));
    for (auto it = from; it != to; ++it)
      if (!found || (found->hidden && !songs_[it->second].hidden)) found = &songs_[it->second];
    if (found) return SongMatch{found->id, std::nullopt};
  }
  // An empty key is skipped, since it would match every set stored with an empty group key.
  if (auto key = library::group_key(stem).first; !key.empty())
    if (auto i = best_set(by_group_, key, folder)) return SongMatch{sets_[*i].song_id, std::nullopt};

  // The shown song whose name's words stand in the file name, the longest such name first.
  const std::string hay = " " + text::normalize(stem) + " ";
  const Song* best = nullptr;
  for (const Song& s : songs_) {
    // The spaces around both texts make this a search for whole words: "rain" is found in " heavy
    // rain mix " but not in " training ". Keys under four bytes are too common to count as
    // evidence.
    if (s.hidden || s.key.size() < 4 || hay.find(" " + s.key + " ") == std::string::npos) continue;
    if (!best || s.key.size() > best->key.size() || (s.key.size() == best->key.size() && s.newest > best->newest))
      best = &s;
  }
  if (!best) return std::nullopt;
  return SongMatch{best->id, std::nullopt};
}

// A failed load gives none, the same as no match. The result holds its own copy of the path, so it
// outlives the matcher.
std::optional<SongMatch> near_set(db::Connection& c, std::string_view stem) {
  auto m = SongMatcher::load(c);
  if (!m) return std::nullopt;
  return m->near(stem);
}

std::optional<SongMatch> match_song(db::Connection& c, std::string_view name, std::string_view folder) {
  auto m = SongMatcher::load(c);
  if (!m) return std::nullopt;
  return m->match(name, folder);
}

}  // namespace keldrin::bounces

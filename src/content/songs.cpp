/*
 * Builds the song list with its figures and proposes studio songs for the unlinked titles.
 * `songs_json` loads the studio songs and their normal forms, groups the version totals by song,
 * then walks the song rows and joins both in memory. Proposals compare `norm_title` output on both
 * sides, so a change to that function moves both together. `norm_title` and `slug` decode without
 * checks, which holds only because `lower` hands them well-formed UTF-8.
 */
#include "content/songs.h"

#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "content/text_keys.h"
#include "content/totals.h"
#include "core/text.h"

namespace keldrin::content {
namespace {

constexpr std::string_view kStudioQuery =
    "SELECT id, name FROM songs WHERE hidden=0 ORDER BY active DESC, name COLLATE NOCASE";
// The left join keeps songs that have no link or whose studio song is gone; their name is NULL.
// `songs_json` reads the columns by number, so a change of order here must be made there too.
constexpr std::string_view kSongsQuery =
    "SELECT c.id, c.title, c.library_song_id, s.name, c.dm_keyword, (SELECT COUNT(*) FROM c_videos v WHERE v.song_id=c.id),\n"
    "       (SELECT COUNT(*) FROM c_videos v WHERE v.song_id=c.id AND v.winner=1), c.cta_line\n"
    "       FROM c_songs c LEFT JOIN songs s ON s.id=c.library_song_id ORDER BY c.title COLLATE NOCASE";
// UNION drops repeats, so a title spelled the same in both tables comes once.
constexpr std::string_view kNamesQuery = "SELECT title FROM c_songs UNION SELECT name FROM songs WHERE hidden=0";

// Compared with whole lower-case words: "remix" is dropped, "remixed" stays. An entry with a
// capital or a space would never match.
constexpr std::array<std::string_view, 11> kStopWords = {"demo",    "wip",  "old",   "live", "project", "ableton",
                                                         "file",    "remix", "vip",  "final", "the"};

// Full Unicode lower-casing of the whole text; invalid bytes become U+FFFD.
std::string lower(std::string_view text) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale gives the same result on every machine; Turkish rules, for one, would turn "I"
  // into a dotless letter and break the matching.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> words_of(std::string_view normal) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (from < normal.size()) {
    auto sp = normal.find(' ', from);
    if (sp == std::string_view::npos) sp = normal.size();
    if (sp > from) out.push_back(normal.substr(from, sp - from));
    from = sp + 1;
  }
  // `std::includes` needs sorted input and counts repeats: without the removal, "la la land" would
  // not fit within "la land".
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Both sorted and without repeats.
bool all_in(const std::vector<std::string_view>& some, const std::vector<std::string_view>& all) {
  return std::includes(all.begin(), all.end(), some.begin(), some.end());
}

struct Studio {
  std::int64_t id;
  std::string name;
  std::string normal;
  std::vector<std::string_view> words;  // views into `normal`
};

// The studio song proposed for an unlinked title: an equal normal form first, else the first
// whose words hold all of the title's, or (when longer than 3 bytes) lie all within them.
const Studio* suggestion(std::string_view title, const std::vector<Studio>& studio) {
  const std::string t = norm_title(title);
  // This also covers titles made up of stop words and brackets, such as "The Demo (v2)". Their
  // word list is empty and would count as contained in the first studio song.
  if (t.size() < 3) return nullptr;
  for (const auto& s : studio)
    if (s.normal == t) return &s;
  const auto tw = words_of(t);
  // The studio list has active songs first, so they win when several fit. "night drive" finds
  // "night drive home" by the first test and "night" by the second; "sun", at 3 bytes, is too
  // short for the second.
  for (const auto& s : studio) {
    if (s.normal.empty()) continue;
    if (all_in(tw, s.words) || (s.normal.size() > 3 && all_in(s.words, tw))) return &s;
  }
  return nullptr;
}

}  // namespace

// Reduces a title to its telling words: "Night Drive (Live) FINAL v2" is lower-cased, loses the
// bracketed part, then the stop word "final", and ends as "night drive v2".
std::string norm_title(std::string_view title) {
  // Brackets aren't nested: a match ends at the first closing one, so "a (b (c) d)" keeps "a" and
  // "d".
  static const RE2 brackets(R"(\([^)]*\)|\[[^\]]*\])");
  std::string s = lower(title);
  RE2::GlobalReplace(&s, brackets, " ");
  std::string out;
  const auto size = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < size) {
    std::int32_t start = i, end = i;
    // `end` moves only past accepted characters, so the one that stops the run is left for the
    // else branch. An apostrophe splits a word: "don't" gives "don t".
    while (end < size) {
      std::int32_t k = end;
      UChar32 c = 0;
      U8_NEXT_UNSAFE(s.data(), k, c);
      if (!text::is_alnum(c)) break;
      end = k;
    }
    if (end > start) {
      std::string_view word(s.data() + start, static_cast<std::size_t>(end - start));
      if (std::find(kStopWords.begin(), kStopWords.end(), word) == kStopWords.end()) {
        if (!out.empty()) out += ' ';
        out += word;
      }
      i = end;
    } else {
      UChar32 c = 0;
      U8_NEXT_UNSAFE(s.data(), i, c);
    }
  }
  return out;
}

// Keeps ASCII letters and digits and turns each run of other characters into one hyphen, written
// only when a kept character follows: "Café del Mar!" gives "caf-del-mar". A title with nothing to
// keep gives "video".
std::string slug(std::string_view title) {
  const std::string s = lower(title);
  std::string out;
  bool gap = false;
  const auto size = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < size && out.size() < 40;) {
    UChar32 c = 0;
    U8_NEXT_UNSAFE(s.data(), i, c);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += '-';
    gap = false;
    // The hyphen just added may have been the 40th byte, so the limit is tested again.
    if (out.size() < 40) out += static_cast<char>(c);
  }
  return out.empty() ? std::string("video") : out;
}

std::vector<std::string> song_names(db::Connection& c) {
  std::vector<std::string> out;
  auto st = c.prepare(kNamesQuery);
  if (!st) return {};
  for (;;) {
    auto row = st->step();
    // A fault halfway discards the names read so far: the caller gets a full list or an empty one.
    if (!row) return {};
    if (!*row) break;
    if (auto t = st->strict_text(0)) out.push_back(std::move(*t));
  }
  return out;
}

std::string_view content_songs_query() { return kSongsQuery; }

Result<Json> songs_json(db::Connection& c) {
  std::vector<Studio> studio;
  {
    auto st = c.prepare(kStudioQuery);
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto id = st->strict_int64(0);
      auto name = st->strict_text(1);
      if (!id || !name) continue;
      studio.push_back({*id, std::move(*name), {}, {}});
    }
    // Runs once the vector is complete: growth moves its elements, and a short string's characters
    // move with it, which would leave the word views dangling.
    for (auto& s : studio) {
      s.normal = norm_title(s.name);
      s.words = words_of(s.normal);
    }
  }

  auto totals = version_totals(c);
  if (!totals) return fail(totals.error());
  // The counting versions of each song, in the order of the totals.
  std::unordered_map<std::int64_t, std::vector<const VersionTotal*>> counting;
  // Versions without a song or a first publication time don't count. The map points into `totals`,
  // which must stay unchanged until the rows are done.
  for (const auto& t : *totals)
    if (t.song_id && t.first_pub_ms) counting[*t.song_id].push_back(&t);

  auto st = c.prepare(kSongsQuery);
  if (!st) return fail(st.error());
  Json songs = Json::array();
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto id = st->strict_int64(0);
    auto title = st->strict_text(1);
    auto videos = st->strict_int64(5), winners = st->strict_int64(6);
    // A NULL passes, a value of another type doesn't; such a row is left out and the rest of the
    // list still goes through.
    auto nullable = [&](int col, int type) { return st->is_null(col) || st->type(col) == type; };
    if (!id || !title || !videos || !winners || !nullable(2, SQLITE_INTEGER) || !nullable(3, SQLITE_TEXT) ||
        !nullable(4, SQLITE_TEXT) || !nullable(7, SQLITE_TEXT))
      continue;
    const auto link = st->opt_int64(2);

    std::int64_t versions = 0;
    double views = 0;
    const VersionTotal* best = nullptr;
    std::optional<std::int64_t> last;
    if (auto it = counting.find(*id); it != counting.end()) {
      for (const auto* t : it->second) {
        ++versions;
        views += t->views;
        // A tie goes to the later version in the totals' order: of 500, 900 and 900 views the
        // third is best.
        if (!best || t->views >= best->views) best = t;
        if (!last || *t->first_pub_ms > *last) last = t->first_pub_ms;
      }
    }

    // `views`, `avg`, `best` and `last` rest on the counting versions alone: 500, 900 and 900 give
    // 2300 views and an average near 766.7. With none the average is 0 and the division is
    // skipped. `videos` and `winners` come from the query's own counts.
    Json song = {
        {"avg", versions ? views / static_cast<double>(versions) : 0.0},
        {"best", nullptr},
        {"cta_line", st->is_null(7) ? Json() : Json(st->text(7))},
        {"id", *id},
        {"keyword", st->is_null(4) ? Json() : Json(st->text(4))},
        {"last", last ? Json(*last) : Json()},
        {"library_name", st->is_null(3) ? Json() : Json(st->text(3))},
        {"library_song_id", link ? Json(*link) : Json()},
        {"suggest", nullptr},
        {"title", *title},
        {"versions", versions},
        {"videos", *videos},
        {"views", views},
        {"winners", *winners},
    };
    if (best)
      song["best"] = {{"desc", riff_line(best->caption)},
                      {"hook", best->hook ? Json(*best->hook) : Json()},
                      {"variant_id", best->variant_id},
                      {"views", best->views}};
    // The link decides, not the name: a song whose linked studio song is gone gets no proposal.
    if (!link)
      if (const Studio* s = suggestion(*title, studio)) song["suggest"] = {{"id", s->id}, {"name", s->name}};
    songs.push_back(std::move(song));
  }

  Json list = Json::array();
  for (const auto& s : studio) list.push_back({{"id", s.id}, {"name", s.name}});
  return Json{{"songs", std::move(songs)}, {"studio", std::move(list)}};
}

Result<Json> content_songs(Library& lib) {
  // Held for the whole build, so that its queries see one state of the database.
  auto c = lib.conn.lock();
  return songs_json(*c);
}

}  // namespace keldrin::content

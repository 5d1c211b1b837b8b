// The best past description for a hook: the first line of what worked with the same hook, or
// with a hook of nearly the same words.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "content/hooks.h"
#include "content/text_keys.h"
#include "core/text.h"

namespace keldrin::content {
namespace {

// A post counts with its latest capture only, since captures of the same post would otherwise be
// added together: captures of 100 then 250 views on one post and 40 on another give 290. A version
// without metrics gets 0 and sorts last among positive counts.
constexpr std::string_view kExactQuery =
    "SELECT x.caption, COALESCE((SELECT SUM(m.views) FROM c_posts p JOIN c_metrics m ON m.post_id=p.id\n"
    "                 AND m.captured_at_utc=(SELECT MAX(captured_at_utc) FROM c_metrics WHERE post_id=p.id) WHERE "
    "p.variant_id=x.id), 0) AS v\n"
    "             FROM c_variants x JOIN c_hooks h ON h.id=x.hook_id\n"
    "             WHERE lower(trim(replace(replace(h.text, char(10), ' '), '  ', ' ')))=?1 ORDER BY v DESC";
// Reads every version that has a hook, in no set order, so `best_riff` has to compare the rows
// itself. It relies on the column order text, caption, views.
constexpr std::string_view kSimilarQuery =
    "SELECT h.text, x.caption, COALESCE((SELECT SUM(m.views) FROM c_posts p JOIN c_metrics m ON m.post_id=p.id\n"
    "                 AND m.captured_at_utc=(SELECT MAX(captured_at_utc) FROM c_metrics WHERE post_id=p.id) WHERE "
    "p.variant_id=x.id), 0)\n"
    "             FROM c_variants x JOIN c_hooks h ON h.id=x.hook_id";

// The least `similarity` that counts as a match. Hooks of 4 and 5 words sharing 3 score 3 / 6 =
// 0.5 and pass; sharing 2 they score 2 / 7, about 0.29, and fail.
constexpr double kEnough = 0.45;

// The text's white-space pieces joined by single blanks, lower-cased.
std::string key_of(std::string_view text) {
  std::string joined;
  const auto n = static_cast<std::int32_t>(text.size());
  bool gap = false;
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(text.data(), i, n, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      gap = true;
      continue;
    }
    // A blank is written only when a piece follows one already written, so leading and trailing
    // white space vanishes: "  Big \n News " becomes "big news".
    if (gap && !joined.empty()) joined += ' ';
    gap = false;
    joined.append(text.data() + start, static_cast<std::size_t>(i - start));
  }
  std::string out;
  // The root locale keeps lower-casing the same whatever the machine's language is.
  icu::UnicodeString::fromUTF8(icu::StringPiece(joined.data(), static_cast<std::int32_t>(joined.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The key's runs of word characters that are at least two bytes long, sorted and unique.
std::vector<std::string> words_of(std::string_view text) {
  const std::string key = key_of(text);
  std::vector<std::string> out;
  const auto n = static_cast<std::int32_t>(key.size());
  std::int32_t from = -1;
  auto close = [&](std::int32_t end) {
    // The length is in bytes, so a lone "a" is dropped while a lone "é", two bytes in UTF-8, is
    // kept.
    if (from >= 0 && end - from >= 2) out.emplace_back(key.data() + from, static_cast<std::size_t>(end - from));
    from = -1;
  };
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(key.data(), i, n, c);
    if (c >= 0 && text::is_alnum(c)) {
      if (from < 0) from = start;
    } else {
      close(start);
    }
  }
  // A run that reaches the end of the key has no following character to close it.
  close(n);
  // `similarity` merges the two lists in step, which needs both sorted and free of duplicates.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Shared words over all words, the whole counted as at least one.
double similarity(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::size_t shared = 0;
  for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end();) {
    if (*i < *j)
      ++i;
    else if (*j < *i)
      ++j;
    else
      ++shared, ++i, ++j;
  }
  // Shared words sit in both sizes, so they are taken off once. `shared` can't exceed either size,
  // so the unsigned subtraction never wraps.
  const std::size_t all = a.size() + b.size() - shared;
  return static_cast<double>(shared) / static_cast<double>(std::max<std::size_t>(all, 1));
}

std::optional<std::string_view> text_cell(db::Statement& st, int c) {
  // The type is checked first because SQLite would otherwise convert a number to text. The view
  // returned points into SQLite's memory and ends with the statement's next step or reset.
  if (st.type(c) != SQLITE_TEXT) return std::nullopt;
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), c));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), c))) : std::string_view();
}

std::optional<double> number_cell(db::Statement& st, int c) {
  const int t = st.type(c);
  if (t != SQLITE_INTEGER && t != SQLITE_FLOAT) return std::nullopt;
  const double v = st.real(c);
  // An infinite view count would beat every real one, so it is treated as unreadable.
  return std::isfinite(v) ? std::optional(v) : std::nullopt;
}

}  // namespace

std::string_view best_riff_similar_query() { return kSimilarQuery; }

std::optional<std::string> best_riff(db::Connection& c, std::string_view hook) {
  // 1. Versions that carried this very hook, best viewed first.
  {
    auto st = c.prepare(kExactQuery);
    if (!st) return std::nullopt;
    if (auto b = st->bind_all(key_of(hook)); !b) return std::nullopt;
    for (;;) {
      auto row = st->step();
      // A read error here isn't final: the search goes on with similar hooks.
      if (!row || !*row) break;
      auto caption = text_cell(*st, 0);
      if (!caption) continue;
      // Rows arrive best viewed first, so the first caption that yields a line is the answer.
      if (std::string line = riff_line(*caption); !line.empty()) return line;
    }
  }

  // 2. Versions whose hook shares enough words.
  const std::vector<std::string> mine = words_of(hook);
  // Without words each similarity would be 0, below the threshold, so the full read is spared.
  if (mine.empty()) return std::nullopt;
  auto st = c.prepare(kSimilarQuery);
  if (!st) return std::nullopt;
  // Many versions carry the same hook: each text is compared once.
  std::unordered_map<std::string, double> sim_of;
  std::optional<std::string> best;
  double best_sim = 0, best_views = 0;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    auto text = text_cell(*st, 0);
    auto caption = text_cell(*st, 1);
    auto views = number_cell(*st, 2);
    if (!text || !caption || !views) continue;
    auto found = sim_of.find(std::string(*text));
    // The key is an owned copy because the text view dies at the next step.
    if (found == sim_of.end()) found = sim_of.emplace(std::string(*text), similarity(mine, words_of(*text))).first;
    const double sim = found->second;
    if (sim < kEnough) continue;
    // Of rows equal in both, the one read last wins.
    if (best && (sim < best_sim || (sim == best_sim && *views < best_views))) continue;
    std::string line = riff_line(*caption);
    // Checked before the best values change, so a caption without a usable line can't shut out a
    // weaker match that has one.
    if (line.empty()) continue;
    best = std::move(line);
    best_sim = sim;
    best_views = *views;
  }
  return best;
}

}  // namespace keldrin::content

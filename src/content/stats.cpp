/*
 * Turns the analytics lists of four networks into uniform `Stat` records and brings post addresses
 * to one comparable form. `parse_stats` picks the network's key table, then fills each field from
 * the first key whose value can be read, so the differences between networks sit mostly in data.
 * Numbers may arrive as JSON numbers or as text, and both go through the same readers; an
 * unreadable value leaves its field empty and keeps the record. `norm_url` stands apart and works
 * on any address text.
 */
#include "content/stats.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "content/local_time.h"
#include "core/ascii.h"
#include "core/http.h"
#include "core/saturate.h"
#include "core/text.h"

namespace keldrin::content {

namespace {

using Keys = std::vector<std::string_view>;

// Where each field of a Stat is read from, keys in the order they are tried.
struct Columns {
  // The tables below fill these by position, so a field moved or added here must move in each of
  // them. An empty key list means the field is not read for that network.
  Keys id, url, text, at, duration, views, avg_watch, likes, comments, shares, saves, skip_rate;
};

// Names are matched exactly, in lower case; another name gives null, for which `parse_stats`
// answers an empty list.
const Columns* columns_of(std::string_view network) {
  static const Columns instagram{
      {"reelId"},           {"url"},   {"content"},  {"publishedAt"}, {"durationSeconds"}, {"views"},
      {"averageWatchTime"}, {"likes"}, {"comments"}, {"shares"},      {"saved"},           {"reelsSkipRate"}};
  static const Columns facebook{{"reelId"},
                                {"reelUrl"},
                                {"description"},
                                {"created"},
                                {"length"},
                                {"blueReelsPlayCount"},
                                {"postVideoAvgTimeWatchedSeconds"},
                                {"postVideoReactions"},
                                {},
                                {},
                                {},
                                {}};
  static const Columns tiktok{{"videoId"},
                              {"shareUrl"},
                              {"videoDescription"},
                              {"createTime"},
                              {"duration"},
                              {"viewCount"},
                              {"averageTimeWatched"},
                              {"likeCount"},
                              {"commentCount"},
                              {"shareCount"},
                              {"saves"},
                              {}};
  static const Columns youtube{{"videoId", "id", "video_id", "videoID"},
                               {"watchUrl", "url", "link"},
                               {"title", "description"},
                               {"publishedAt", "published", "publishedDate", "date", "created"},
                               {"durationSeconds", "duration"},
                               {"views", "viewCount", "videoViews"},
                               {"averageViewDuration", "avgViewDuration", "averageViewDurationSeconds"},
                               {"likes", "likeCount"},
                               {"comments", "commentCount"},
                               {"shares", "shareCount"},
                               {},
                               {}};
  if (network == "instagram") return &instagram;
  if (network == "facebook") return &facebook;
  if (network == "tiktok") return &tiktok;
  if (network == "youtube") return &youtube;
  return nullptr;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A text too large or too small for a double (from_chars reports no value for it): its sign and
// whether its decimal point sits left or right of the first significant digit decide.
double out_of_range(std::string_view s) {
  // Only the size class matters here. "1e400" has place 1 and exponent 400, and 401 is above zero,
  // so it reads as infinity. "0.001e-400" has place -2 and exponent -400, and -402 gives zero. A
  // leading minus carries over to either result.
  const bool negative = s.starts_with('-');
  std::int64_t place = 0;  // the power of ten of the first significant digit, plus one
  bool significant = false, fraction = false;
  std::size_t i = negative ? 1 : 0;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      fraction = true;
    } else if (significant) {
      if (!fraction) ++place;
    } else if (s[i] != '0') {
      significant = true;
      if (!fraction) place = 1;
    } else if (fraction) {
      --place;
    }
  }
  std::int64_t exponent = 0;
  if (i < s.size()) {
    std::size_t j = i + 1;
    const bool down = j < s.size() && s[j] == '-';
    if (j < s.size() && (s[j] == '-' || s[j] == '+')) ++j;
    // Capped at each digit, so an exponent of any length can't overflow the integer, while its
    // sign still decides.
    for (; j < s.size(); ++j) exponent = std::min<std::int64_t>(exponent * 10 + (s[j] - '0'), 1'000'000'000);
    if (down) exponent = -exponent;
  }
  const double magnitude =
      significant && place + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

// A decimal number written as text ("12", "12.5", "1e3", "-0.25"), whatever the process locale;
// no blanks, separators, "inf" or "nan".
std::optional<double> read_decimal(std::string_view s) {
  const std::size_t lead = s.starts_with('-') ? 1 : 0;
  // `from_chars` would accept "inf" and "nan", so the first character after an optional minus must
  // be a digit or a point. The size test turns away an empty text and a lone minus.
  if (s.size() <= lead || !(std::isdigit(static_cast<unsigned char>(s[lead])) || s[lead] == '.'))
    return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole text must be the number: "1,200" stops at the comma and reads as none. The test
  // comes before the range error, so `out_of_range` sees only text that follows the number form.
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return out_of_range(s);
  if (ec != std::errc{}) return std::nullopt;
  return v;
}

std::string first_text(const Json& item, const Keys& keys) {
  for (auto key : keys)
    if (std::string v = v_s(item, key); !v.empty()) return v;
  return {};
}

// A key that is present but unreadable, null included, passes the turn to the next one. The test
// is on the optional and not on its value, so a count of 0 is an answer and ends the search.
template <typename Read>
auto first_read(const Json& item, const Keys& keys, Read read) -> decltype(read(item)) {
  for (auto key : keys)
    if (const Json* v = member(item, key))
      if (auto r = read(*v)) return r;
  return std::nullopt;
}

bool is_short(std::string_view type) {
  constexpr std::string_view kShort = "short";
  if (type.size() != kShort.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    char c = type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kShort[i]) return false;
  }
  return true;
}

// The root locale: the default one follows LANG, and under Turkish "WWW" would become "wıw".
std::string lower(std::string_view s) {
  bool ascii = true;
  // Plain ASCII takes the short path and needs no conversion to UTF-16 and back.
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return text::lower_ascii(s);
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

void replace_first(std::string& s, std::string_view from, std::string_view to) {
  if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
}

}  // namespace

// A number is given as its JSON text, so an id sent as 123 and one sent as "123" come out alike. A
// missing key, null, boolean, list or object gives an empty text.
std::string v_s(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) return {};
  if (v->is_string()) return v->get_ref<const std::string&>();
  if (v->is_number()) return v->dump();
  return {};
}

std::optional<std::int64_t> read_count(const Json& value) {
  // Unsigned values must be tested first: the JSON library counts them as integers too, and one
  // above the signed maximum would not survive the plain read below. Here it is held at that
  // maximum.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return sat_round(value.get<double>());
  if (value.is_string())
    if (auto d = read_decimal(value.get_ref<const std::string&>())) return sat_round(*d);
  return std::nullopt;
}

std::optional<double> read_real(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return read_decimal(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::vector<Stat> parse_stats(const Json& items, std::string_view network, std::string_view tz) {
  const Columns* cols = columns_of(network);
  std::vector<Stat> out;
  if (!cols || !items.is_array()) return out;
  const bool youtube = network == "youtube";
  const auto when = [tz](const Json& v) { return parse_when(v, tz); };
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    if (youtube) {
      const std::string type = v_s(item, "videoType");
      // Only an entry that names another type is left out; one with no type is kept.
      if (!type.empty() && !is_short(type)) continue;
    }
    Stat s;
    s.id = first_text(item, cols->id);
    s.url = first_text(item, cols->url);
    // The address is built only when YouTube sent none, and the id is escaped because it goes into
    // a query.
    if (youtube && s.url.empty() && !s.id.empty())
      s.url = "https://" + std::string(kYouTubeWwwHost) + "/watch?v=" + http::url_encode(s.id);
    // An entry with neither id nor address has nothing to identify it and gives no record.
    if (s.id.empty() && s.url.empty()) continue;
    s.network = network;
    s.text = first_text(item, cols->text);
    s.at = first_read(item, cols->at, when);
    s.duration = first_read(item, cols->duration, read_real);
    s.views = first_read(item, cols->views, read_count);
    s.avg_watch = first_read(item, cols->avg_watch, read_real);
    // When TikTok sends no average, it is worked out from the total: 900 s over 300 views gives 3
    // s. The test for views above zero also keeps the division from a zero divisor.
    if (!s.avg_watch && network == "tiktok" && s.views && *s.views > 0)
      if (const Json* total = member(item, "totalTimeWatched"))
        if (auto t = read_real(*total)) s.avg_watch = *t / static_cast<double>(*s.views);
    s.likes = first_read(item, cols->likes, read_count);
    s.comments = first_read(item, cols->comments, read_count);
    s.shares = first_read(item, cols->shares, read_count);
    s.saves = first_read(item, cols->saves, read_count);
    s.skip_rate = first_read(item, cols->skip_rate, read_real);
    out.push_back(std::move(s));
  }
  return out;
}

// Watch addresses carry their identity in the query, so they are handled before the general path
// cuts the query off: one ending in `/watch?t=5&v=Ab1#x` becomes one ending in `/watch/Ab1`. The
// id keeps its case, since YouTube ids differ by case.
std::string norm_url(std::string_view address) {
  static const std::string watch = std::string(kYouTubeDomain) + "/watch";
  const std::string t = text::trim(address);
  if (t.find(watch) != std::string::npos) {
    for (std::size_t start = 0;;) {
      // Walks the pieces between `?` and `&`, so `v` is found wherever it stands among the
      // parameters. Without one, the address takes the general path below.
      std::size_t end = t.find_first_of("?&", start);
      if (end == std::string::npos) end = t.size();
      std::string_view piece(t.data() + start, end - start);
      if (piece.size() > 1 && piece.starts_with("v=")) {
        piece.remove_prefix(2);
        return "https://" + std::string(kYouTubeDomain) + "/watch/" +
               std::string(piece.substr(0, piece.find('#')));
      }
      if (end == t.size()) break;
      start = end + 1;
    }
  }
  std::string_view kept(t);
  // The query or fragment goes first, so that slashes in front of it become trailing ones:
  // `/Reel/9/?x=1` ends as `/reel/9`.
  kept = kept.substr(0, kept.find_first_of("?#"));
  while (kept.ends_with('/')) kept.remove_suffix(1);
  std::string out = lower(kept);
  replace_first(out, "://www.", "://");
  replace_first(out, "http://", "https://");
  return out;
}

}  // namespace keldrin::content

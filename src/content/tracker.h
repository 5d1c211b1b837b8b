#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/time/civil_time.h>

// Reading the tracker spreadsheet exports: rows of a CSV file, the header row, numbers, short
// dates and the cells the import turns into flags and instants.
namespace keldrin::content {

using CsvRow = std::vector<std::string>;
using HeaderMap = std::map<std::string, std::size_t, std::less<>>;

// Larger exports are refused unread: the import reads the file whole under the database lock.
inline constexpr std::uintmax_t kTrackerMaxBytes = 32u << 20;

// A month/day or month/day/year text as a day. Without a year, the reference day's year, or the
// year before when the date would lie more than one day after the reference.
std::optional<absl::CivilDay> infer_date(std::string_view text, absl::CivilDay reference);

// The rows of a CSV file ("," and double quotes; records end at LF, CR or CRLF), cells trimmed;
// a row that is not UTF-8 is left out. Errors read "{path}: {message}".
std::variant<std::vector<CsvRow>, std::string> read_csv(const std::string& path);
// The same for text already in memory.
std::vector<CsvRow> parse_csv(std::string text);

// The first of rows 0 to 14 holding both (lower-case) names as whole cells, lower-cased, and its
// map of every non-empty lower-cased cell to its column (a later column wins).
std::optional<std::pair<std::size_t, HeaderMap>> header(const std::vector<CsvRow>& rows, std::string_view a,
                                                        std::string_view b);

// The cell of a row under a header name; none when the map lacks it or the row is too short.
std::optional<std::string_view> cell(const CsvRow& row, const HeaderMap& map, std::string_view name);

// Only the digits, "-" and "." of the text, read as a decimal ("1,234" 1234, "12.5s" 12.5).
std::optional<double> num(std::string_view text);

// "shared to feed?": false only for "false" in any ASCII case.
bool feed_flag(std::optional<std::string_view> cell);
// "winner?": contains "winner", or is "yes", "true" or "✅", lower-cased.
bool winner_flag(std::optional<std::string_view> cell);
// A sheet time ("posted at", "last synced"): a local text of the sheet's own Pacific zone.
std::optional<std::int64_t> sheet_time(std::string_view text);
// Local noon of a day in the zone.
std::optional<std::int64_t> local_noon(absl::CivilDay day, std::string_view zone);

// A post-time cell ("tiktok", "yt"): no post, or a post with its time when the cell gives one.
struct PostCell {
  bool posted = false;
  std::optional<std::int64_t> at;
};
PostCell post_time(std::optional<std::string_view> cell, absl::CivilDay row_day, std::string_view zone);

// The row's song: the first of "sound / song", "sound" and "song" in the map whose column the row
// reaches, even when that cell is empty; else empty.
std::string song_text(const CsvRow& row, const HeaderMap& map);

struct RowStats {
  std::optional<double> views, avg_watch, likes, comments, shares, saves;
};
RowStats row_stats(const CsvRow& row, const HeaderMap& map);

}  // namespace keldrin::content

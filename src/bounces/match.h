#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db.h"
#include "core/result.h"

// Ties an exported audio file to a song by its name and the folder it lies in.
namespace keldrin::bounces {

struct SongMatch {
  std::int64_t song_id = 0;
  std::optional<std::string> set_path;  // only when one set was matched
  bool operator==(const SongMatch&) const = default;
};

// The runs of ASCII digits of a text, in order, without their leading zeros ("007" -> "7",
// "00" -> "").
std::vector<std::string> numbers(std::string_view text);

// The file name without its last extension; a name whose only dot leads it is its own stem.
std::string_view stem_of(std::string_view file_name);

// Edit distance over code points (invalid bytes count as one character each).
std::size_t edit_distance(std::string_view a, std::string_view b);

// Every set and song the rules look at, read once: a scan matches thousands of files while it
// holds the lock, and reading the tables for each of them cost seconds. Answers what
// `match_song` would while the sets and songs stay as they were read.
class SongMatcher {
 public:
  static Result<SongMatcher> load(db::Connection& c);
  SongMatcher(SongMatcher&&) noexcept;
  SongMatcher& operator=(SongMatcher&&) noexcept;
  ~SongMatcher();

  std::optional<SongMatch> match(std::string_view name, std::string_view folder) const;
  std::optional<SongMatch> near(std::string_view stem) const;

 private:
  struct Set;
  struct Song;
  using Index = std::unordered_multimap<std::string, std::size_t>;
  SongMatcher();
  std::optional<std::size_t> best_set(const Index& index, const std::string& key, std::string_view folder) const;

  std::vector<Set> sets_;
  std::vector<Song> songs_;
  Index by_file_;   // ASCII-lowered file name -> set
  Index by_group_;  // group key -> set
  Index by_name_;   // ASCII-lowered song name -> song
};

// A set whose name is one or two edits away from the stem and carries the same numbers; none
// when two songs are equally near.
std::optional<SongMatch> near_set(db::Connection& c, std::string_view stem);

// The song of a file name, trying the strictest rule first; sets in `folder` are preferred. Never
// fails: a query that fails counts as a rule that found nothing. The caller holds the lock.
std::optional<SongMatch> match_song(db::Connection& c, std::string_view name, std::string_view folder);

}  // namespace keldrin::bounces

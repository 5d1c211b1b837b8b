#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"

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

// A set whose name is one or two edits away from the stem and carries the same numbers; none
// when two songs are equally near.
std::optional<SongMatch> near_set(db::Connection& c, std::string_view stem);

// The song of a file name, trying the strictest rule first; sets in `folder` are preferred. Never
// fails: a query that fails counts as a rule that found nothing. The caller holds the lock.
std::optional<SongMatch> match_song(db::Connection& c, std::string_view name, std::string_view folder);

}  // namespace keldrin::bounces

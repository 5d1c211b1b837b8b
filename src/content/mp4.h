#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The movie header of MP4 and QuickTime files (also ".mov" and ".m4v"), read with a few small
// reads: no media is decoded and no program is started, so it is cheap on every file of a folder.
namespace keldrin::content {

// The length in seconds stored in the movie header ("mvhd" inside a top-level "moov"), rounded to
// one decimal, halves away from zero. None when the path is not a regular file, cannot be read,
// has no such header or a time scale of 0. Never blocks on a FIFO or a device; takes no lock.
std::optional<double> mp4_duration(const std::string& path);

// The recording time in the movie header (its creation time), in ms since the Unix epoch; none for
// a time up to 2010-01-01T00:00:00Z (an unset camera clock), or on the same failures as above.
std::optional<std::int64_t> mp4_created(const std::string& path);

namespace mp4 {

// Where a box's payload starts and where the box ends, as byte offsets in the file.
struct Box {
  std::uint64_t payload = 0;
  std::uint64_t end = 0;
};

// The first box of type `type` (four bytes, compared exactly) among the boxes that follow each
// other from `start`, before `end`, in the open file `fd`. A size of 1 takes the 64-bit size after
// the type, a size of 0 runs to `end`; a size too small for its header, a short read or a size
// that would pass the largest offset ends the search with none, and so do more than a thousand
// boxes on the level. The walk only moves forward; a box found may claim more bytes than its
// parent holds.
std::optional<Box> find(int fd, std::uint64_t start, std::uint64_t end, std::string_view type);

}  // namespace mp4

}  // namespace keldrin::content

#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "library/library.h"

// The bounce commands: the lists of exported files, the manual link, the player's audio and the
// reference track. Every command takes the `Library` lock itself, for its database work only.
namespace keldrin::bounces {

// One row of a bounce list, in the field order the pages receive.
struct BounceOut {
  std::string path;
  std::string file_name;
  std::optional<std::int64_t> song_id;
  std::optional<std::string> song;
  std::optional<std::string> set_path;
  std::int64_t mtime = 0;
  std::int64_t size = 0;
  bool manual = false;
  std::optional<double> duration;
  std::optional<double> lufs;
  std::optional<double> true_peak;
  std::optional<std::vector<std::uint8_t>> peaks;
  std::optional<std::string> error;
};
void to_json(OJson& j, const BounceOut& b);

// The stored waveform; none unless the text is exactly a JSON array of integers 0 to 255.
std::optional<std::vector<std::uint8_t>> parse_peaks(std::string_view text);

// The rows matching one of the fixed filters ("1=1", "b.song_id IS NULL", "b.song_id=?1" with the
// song id bound), newest first. A row of unexpected types is left out; a failing step ends the
// list with the rows read so far. The caller holds the lock.
Result<std::vector<BounceOut>> rows(db::Connection& c, std::string_view where,
                                    std::optional<std::int64_t> song_id = {});

OJson bounce_state(Library& lib);
Result<std::vector<BounceOut>> bounce_all(Library& lib);
Result<std::vector<BounceOut>> bounce_unmatched(Library& lib);
Result<std::vector<BounceOut>> bounce_list(Library& lib, std::int64_t song_id);

// Links a file to a song, or to none, for good: later scans leave the link alone. Emits
// "bounces-changed" under the lock.
Status bounce_assign(host::App& app, Library& lib, const std::string& path, std::optional<std::int64_t> song_id);

// The bytes of a known bounce or of the stored reference track; any other path is refused. The
// file is read after the lock is released.
Result<Bytes> bounce_audio(Library& lib, const std::string& path);

// Asks for an audio file, measures it without any lock and stores it as the reference track;
// null when the user cancels. Blocks until the dialog closes: never on the main thread.
Result<Json> bounce_pick_reference(host::App& app);
Status bounce_clear_reference(Library& lib);

}  // namespace keldrin::bounces

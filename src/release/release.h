#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "library/library.h"

// Release packs: the plan of what goes into a song's release folder, its checks, and the build
// that copies the files under consistent names beside two metadata files. Functions that take a
// connection expect the caller to hold the `Library` lock.
namespace keldrin::release {

// One of the song's exported files as the plan sees it.
struct BounceLite {
  std::optional<double> lufs;
  std::optional<double> true_peak;
  std::string path;
  std::string file_name;
};

struct SongInfo {
  std::string name, folder, genre, key;
  std::optional<std::string> current_set;
  std::optional<double> bpm;           // tempo of the current (else newest) set
  std::optional<std::string> set_key;  // key of that set
};

// A plan field as text: strings trimmed, true/false as "Yes"/"No", numbers as their JSON text,
// anything else (absent, null, arrays, objects) empty.
std::string s(const Json& plan, std::string_view key);
// The lowered extension of a file name; empty for none, a leading-dot-only name, a trailing dot
// or bytes that are not UTF-8.
std::string ext_of(const std::filesystem::path& path);
// A text made safe as a file name.
std::string clean_name(std::string_view text);
// "{artist} - {title} (feat. {featuring}) ({version})", cleaned.
std::string base_name(const Json& plan);
// Full Unicode lower case; invalid bytes become U+FFFD first.
std::string lower(std::string_view text);
// The last path component as lower-cased text; empty when there is none.
std::string lower_name(const std::filesystem::path& path);
bool is_instrumental(std::string_view name);

std::optional<Json> setting(db::Connection& c, std::string_view key);
Status set_setting(db::Connection& c, std::string_view key, const Json& value);
// The chosen output folder, else "Music/Varnel Releases" in the home folder.
std::string out_dir(db::Connection& c);
// The audio files of a folder and of its non-hidden sub-folders (one level), in path order.
std::vector<std::filesystem::path> stem_files(const std::filesystem::path& folder);

Result<SongInfo> song_info(db::Connection& c, std::int64_t song_id);
Result<std::vector<BounceLite>> song_bounces(db::Connection& c, std::int64_t song_id);
std::optional<std::string> find_artwork(const std::filesystem::path& folder);

// The findings about a filled plan, as an array of {level, text}. Reads headers only; never fails.
Json checks(const Json& plan, const std::vector<BounceLite>& bounces);

// Everything the release dialog shows for one song. Writes nothing.
Result<Json> plan_for(db::Connection& c, std::int64_t song_id, std::string_view artist);

// The record of a build that was killed after it exchanged the packs, when `pack` on disk is
// that build's; nothing otherwise.
std::optional<Json> unrecorded_build(db::Connection& c, std::int64_t song_id, const std::filesystem::path& pack);

struct Built {
  std::string dir;
  std::vector<std::string> files;
};
// Copies the plan's files into `out`/base name and writes the metadata files, stamped `at`.
// The new pack replaces the old one whole or not at all. Touches no database and holds no
// lock; the user's files are only read.
Result<Built> build(const Json& plan, const std::filesystem::path& out, std::int64_t at);

// The commands of the release dialog.
Result<Json> release_plan(Library& lib, std::int64_t song_id, const std::string& artist);
Status release_save(Library& lib, std::int64_t song_id, const Json& plan);
Status release_set_out(Library& lib, const std::optional<std::string>& dir);
// Waits for the native chooser: never on the main thread.
std::optional<std::string> release_pick(host::App& app, const std::string& kind);
// Runs its copies on the calling (blocking) thread with no lock held.
Result<Json> release_build(host::App& app, Library& lib, std::int64_t song_id, const Json& plan);

}  // namespace keldrin::release

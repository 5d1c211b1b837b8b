#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "library/als.h"
#include "library/library.h"

namespace keldrin::library {

// One set file of a song as the pages get it.
struct SetOut {
  std::string path;
  std::string file_name;
  std::string folder;
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;
  std::int64_t size = 0;
  std::int64_t backups = 0;
  std::optional<als::AlsInfo> info;  // none when not stored or not readable
  std::optional<std::string> parse_error;
};

// One song with its figures from the other tables and its sets, newest first.
struct SongOut {
  std::int64_t id = 0;
  std::string name;
  std::string folder;
  std::int64_t created_at = 0;
  std::string genre;
  std::string status;
  std::string key;
  std::string tier;
  std::vector<std::string> tags;
  std::string notes;
  bool favorite = false;
  bool pinned = false;
  bool active = false;
  bool hidden = false;
  std::optional<std::string> current_set;
  std::int64_t time_ms = 0;
  std::int64_t sessions = 0;
  std::optional<std::int64_t> last_session;
  std::string stage;
  std::optional<std::int64_t> stage_at;
  std::int64_t stage_max = -1;
  std::optional<std::int64_t> snooze_until;
  std::int64_t open_notes = 0;
  std::int64_t open_tasks = 0;
  std::int64_t tasks = 0;
  std::int64_t notes_total = 0;
  std::int64_t bounces = 0;
  std::optional<std::string> latest_bounce;
  std::string soundcloud;
  std::optional<std::string> sc_done;
  std::optional<std::int64_t> latest_bounce_at;
  bool sc_auto = false;
  std::optional<std::string> sc_track;
  bool harvested = false;
  std::string harvest_parts;
  std::string grp;
  std::optional<std::string> release_date;
  bool release_public = false;
  std::vector<SetOut> sets;
};

// The JSON text of a record, members in field order. The song list is written this way: building
// a JSON value for it first took longer than reading the library.
void write_json(std::string& out, const SetOut& s);
void write_json(std::string& out, const SongOut& s);
void to_json(OJson& j, const SetOut& s);
void to_json(OJson& j, const SongOut& s);

// Reads a set's stored contents as `als::from_json` does (same rules, same record), without
// building a JSON document: the list reads tens of thousands of them. None when unreadable.
std::optional<als::AlsInfo> read_set_info(std::string_view text);

// A song's stored tags, a JSON array of texts; anything else reads as no tags.
std::vector<std::string> read_tags(const std::string& text);

// Every song that has a set, in id order. A row whose values do not fit the record is left out;
// a database failure at any point is the answer, never a shortened list.
Result<std::vector<SongOut>> lib_list(Library& lib);

// The list's two queries (sets, then songs with their figures), for measuring them elsewhere.
std::string list_queries();

// The JSON text of `lib_list`'s answer, byte for byte, written straight from the rows. The text is
// handed out again until the database changes, so a reload after nothing happened costs no build.
struct SongListText {
  std::shared_ptr<const std::string> text;
};
void write_json(std::string& out, const SongListText& list);
// The text itself, which the hosts send without copying it.
std::shared_ptr<const std::string> shared_json(const SongListText& list);
// Takes the connection's lock for the whole call, like `lib_list`.
Result<SongListText> lib_list_json(Library& lib);

}  // namespace keldrin::library

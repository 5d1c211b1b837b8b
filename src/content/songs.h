#pragma once
// The content songs: the list the Songs tab shows with each song's results and a proposed studio
// song, the title forms other content code shares, and the commands that rename, link, merge and
// set the keyword and call-to-action line of a song or the song of videos.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "library/library.h"

namespace keldrin::content {

// The words of a title that name the song: lower-cased, parts in parentheses or square brackets
// left out, the working words ("demo", "wip", "final" and the like) dropped, joined by single
// blanks. Pure; any thread.
std::string norm_title(std::string_view title);

// A file-name form of a title: lower-case ASCII letters and digits joined by single hyphens, at
// most 40 characters, "video" when nothing is left. Pure; any thread.
std::string slug(std::string_view title);

// Every content song title and visible studio song name, once each; empty when the query fails.
// The caller holds the `Library` lock.
std::vector<std::string> song_names(db::Connection& c);

// The content-song query, for runs that set it beside others.
std::string_view content_songs_query();

// The list on a connection the caller has locked: {"songs", "studio"}.
Result<Json> songs_json(db::Connection& c);

// The commands below run on the main thread. Each holds the `Library` lock for its statements
// (one by one, no transaction: a failure keeps what ran), then emits "content-changed" without it,
// only on success. An id that names no row is no error.

// Command: the list, under the `Library` lock from the first query to the last.
Result<Json> content_songs(Library& lib);

// Command: renames (a blank title is refused), then links (`library_song_id` ≤ 0 unlinks).
Status content_update_song(host::App& app, Library& lib, std::int64_t id, std::optional<std::string> title,
                           std::optional<std::int64_t> library_song_id);

// Command: moves the videos of each song of `from` (but `into`) to `into`, which takes the first
// link and non-empty keyword it lacks, and deletes the emptied song. Answers the videos moved.
Result<std::int64_t> content_merge_songs(host::App& app, Library& lib, std::int64_t into,
                                         const std::vector<std::int64_t>& from);

// Command: sets the song of the videos to the song of that title (made when missing; a blank
// title clears their song). Answers the videos changed.
Result<std::int64_t> content_set_videos_song(host::App& app, Library& lib, const std::vector<std::int64_t>& video_ids,
                                             const std::string& song);

// Command: the song's own call-to-action line, trimmed; a blank one clears it.
Status content_set_song_cta(host::App& app, Library& lib, std::int64_t song_id, const std::string& line);

// Command: the song's DM keyword, trimmed and without double quotes around it; an empty one clears it.
Status content_set_song_keyword(host::App& app, Library& lib, std::int64_t song_id, const std::string& keyword);

}  // namespace keldrin::content

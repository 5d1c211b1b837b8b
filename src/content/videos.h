#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "library/library.h"

// Editing videos and their numbered versions, and opening or showing their files. The four
// database commands run on the main thread, hold the `Library` lock for all their work and send
// "content-changed" after releasing it, only when they succeed.
namespace keldrin::content {

// Command: the other video's file becomes the next version of `video_id` and the other video goes.
// Refused before any write when the ids are equal, the other video is missing or has posts (drafts
// too) or `video_id` already has 5 versions. The delete and the insert run in one transaction, so
// a failed insert (no video `video_id`) loses nothing.
Status content_attach(host::App& app, Library& lib, std::int64_t video_id, std::int64_t other_id);

// Command: a version other than V1, with a file and no sent posts, becomes V1 of a new inbox video;
// the versions after it move down by one. Its drafts go with it. All writes run in one transaction,
// so a failed insert (another video already owns the file) leaves the version as it was.
Status content_detach(host::App& app, Library& lib, std::int64_t variant_id);

// Command: sets "song", "sound", "format", "status" or "environment" of a video, keys in byte
// order, each value as text ("" for a non-text). Any other key answers "unknown field {key}"; the
// keys before it stay written.
Status content_update_video(host::App& app, Library& lib, std::int64_t id, JsonObject fields);

// Command: sets or clears the library-hidden flag of each id; answers the rows matched, counted
// once per occurrence of an id.
Result<std::int64_t> content_archive_videos(host::App& app, Library& lib,
                                            const std::vector<std::int64_t>& ids, bool archived);

// Commands: open a file or a web address with the desktop's default program, or show a file in
// the file manager. Only http/https addresses (open) and absolute paths are handed over, so an
// address of another kind cannot start a program; neither waits for the program nor takes a lock.
Status content_open(const std::string& path);
Status content_reveal(const std::string& path);

}  // namespace keldrin::content

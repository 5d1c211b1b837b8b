#pragma once
// The description writer: the AI model writes the opening line of each version's caption of one
// video, and the new captions are stored in the versions and their unsent posts.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "content/descriptions.h"
#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "library/library.h"

namespace keldrin::content {

// One version the writer may write for, in `variant_no` order.
struct Candidate {
  std::int64_t id = 0;
  std::optional<std::string> hook;
  std::string caption;
  std::optional<std::string> song;
};

// What one run reads under the lock before its request: the versions kept (with a non-blank hook,
// in `ids` when given, with an empty riff line when `only_blank`), the past posts and the settings.
struct DescriptionJob {
  std::vector<Candidate> kept;
  std::vector<PastPost> past;
  Json settings;
};

// The caller holds the `Library` lock. Fails with the database's text when the version query can't
// be run, or with the totals' error.
Result<DescriptionJob> description_job(db::Connection& c, std::int64_t video_id,
                                       const std::optional<std::vector<std::int64_t>>& ids, bool only_blank);

// The body the job sends for the artist's name.
Json description_body(const DescriptionJob& job, std::string_view artist);

// Has the AI model write the opening line of the video's versions that have a hook (those in `ids`
// when given; only those without a description when `only_blank`), and stores each new caption
// (the line, a blank line, and what the old caption held below its description or else the
// `hashtags` setting) in the version and its "draft" and "failed" posts. A caption edited while
// the model wrote is kept and not counted. Answers {"captions": {id: text}, "written": n}.
// Blocks for the AI call; takes the `Library` lock only for the read before the request and the
// stores after it, never during it. Any thread but the main one.
Result<Json> write_descriptions(host::App& app, std::int64_t video_id,
                                const std::optional<std::vector<std::int64_t>>& ids, bool only_blank);

// Commands. `content_write_descriptions` runs on the blocking pool; `content_set_caption` on the
// main thread, holding the `Library` lock for its one statement; it stores the text exactly as
// typed and touches no post.
Result<Json> content_write_descriptions(host::App& app, std::int64_t video_id,
                                        std::optional<std::vector<std::int64_t>> variant_ids,
                                        std::optional<bool> only_blank);
Status content_set_caption(Library& lib, std::int64_t variant_id, std::string caption);

}  // namespace keldrin::content

#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "host/app.h"

// Another version of a video taking over one version's upcoming posts, on the service too.
namespace keldrin::content {

// The progress text of a version's upload after `done` of `total` parts: none for a file sent
// whole.
std::optional<std::string> upload_message(std::int64_t number, std::size_t done, std::size_t total);

// Moves the draft, failed and scheduled posts of version `from` to version `to` of the same
// video; sent ones are deleted on the service and sent again with `to`'s media. Runs under the
// video's `VideoGuard`, on a blocking-pool worker. Answers {"replaced", "rescheduled"[, "result"]}.
Result<Json> replace_video(host::App& app, std::int64_t from, std::int64_t to);
Result<Json> content_replace_video(host::App& app, std::int64_t from, std::int64_t to);

}  // namespace keldrin::content

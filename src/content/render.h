#pragma once
// Rendering hook versions: the page's hook images burned onto one video in a single ffmpeg run, and
// the new versions recorded in the content library.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "host/app.h"

namespace keldrin::content {

// Renders one version per hook (1 to 5, one image each: a PNG data URL or bare Base64) into the
// `render_dir` setting and records them: a video with a scheduled or published post gets them
// after its highest version, any other gets a fresh set from V1 (its old versions, their posts and
// metrics dropped). Answers {"appended", "files", "seconds"}. Takes the `Library` lock for the
// reads before ffmpeg and for one transaction after it, never during the run; blocks for the whole
// render. When an AI key is stored, a detached worker then writes the blank descriptions and
// reports a failure as "content-toast". Any thread but the main one.
Result<Json> render_video(host::App& app, std::int64_t video_id, const std::vector<std::string>& hooks,
                          const std::vector<std::string>& pngs);

// The same with the ffmpeg program given (none: missing), for tests that put a stand-in there.
Result<Json> render_video_with(host::App& app, const std::optional<std::string>& ffmpeg, std::int64_t video_id,
                               const std::vector<std::string>& hooks, const std::vector<std::string>& pngs);

// Command (blocking pool): `render_video`.
Result<Json> content_render(host::App& app, std::int64_t video_id, std::vector<std::string> hooks,
                            std::vector<std::string> pngs);

}  // namespace keldrin::content

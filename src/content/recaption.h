#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/args.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"

// A version's new description carried to its posts that have not gone out, sent ones replaced on
// the service.
namespace keldrin::content {

// The version's call-to-action choice as sent: a text as given, anything else (null included)
// none, which means the song's line.
struct CtaChoice {
  std::optional<std::string> text;
};

// Command (blocking pool): stores the caption (and the choice when the key was sent), recomposes
// the draft, failed and scheduled posts' captions, and replaces the sent ones on the service under
// the video's `VideoGuard`. Answers {"updated"[, "result"]}.
Result<Json> content_update_description(host::App& app, std::int64_t variant_id, const std::string& caption,
                                        const std::optional<CtaChoice>& cta);

}  // namespace keldrin::content

namespace keldrin::arg {
// A present key always reads, null included, so that only a left-out key means "unchanged".
template <>
struct Reader<std::optional<content::CtaChoice>> {
  static Result<std::optional<content::CtaChoice>> read(const Json& v) {
    return std::optional(content::CtaChoice{v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt});
  }
};
}  // namespace keldrin::arg

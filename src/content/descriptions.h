#pragma once
// The request that asks the AI model for one opening line per hook in the artist's own voice, and
// the reading of its answer. Pure; any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/totals.h"
#include "core/json.h"
#include "core/result.h"

namespace keldrin::content {

// One past post the model learns the voice from.
struct PastPost {
  std::string hook;  // white space collapsed; empty without a hook
  std::string riff;  // the caption's riff line
  double views = 0;
};

// One version to write for, in the writer's order.
struct HookLine {
  std::string hook;
  std::optional<std::string> song;
};

// At most this many past posts travel with a request.
inline constexpr std::size_t kMaxPastPosts = 120;

// The most viewed totals first (equal views keep their order), one per hook and riff line in any
// letter case, those with neither left out, at most kMaxPastPosts.
std::vector<PastPost> riff_examples(const std::vector<VersionTotal>& totals);

// The system text: who the artist is, how to write, and the past posts best first. `genres` is the
// setting as stored (trimmed here).
std::string description_system(std::string_view artist, std::string_view genres, const std::vector<PastPost>& past);

// The user message: the hooks numbered from 1, each with its song when it has one.
std::string description_prompt(const std::vector<HookLine>& hooks);

// The whole request body; its objects' members come out in alphabetical order.
Json description_request(std::string_view artist, std::string_view genres, const std::vector<PastPost>& past,
                         const std::vector<HookLine>& hooks);

// The cleaned descriptions of a messages answer: at least `n`, each one line without hashtags or
// enclosing double quotes (possibly empty), or the sentence saying what was wrong with the answer.
Result<std::vector<std::string>> ai_parse(const Json& answer, std::size_t n);

// One description as the model wrote it, made into one clean line. Linear in the text.
std::string clean_description(const Json& element);

}  // namespace keldrin::content

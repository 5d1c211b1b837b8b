#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

// Per-post analytics of the four networks read into one form. Pure; any thread.
namespace keldrin::content {

inline constexpr std::string_view kYouTubeDomain = "youtube.com";
inline constexpr std::string_view kYouTubeWwwHost = "www.youtube.com";

// One analytics item of one network. It exists only with a non-empty `id` or `url`.
struct Stat {
  std::string network;             // "instagram", "facebook", "tiktok" or "youtube"
  std::string id;                  // the platform's media id
  std::string url;                 // the public address
  std::string text;                // caption, title or description
  std::optional<std::int64_t> at;  // publication, ms since the epoch
  std::optional<double> duration;  // seconds
  std::optional<std::int64_t> views;
  std::optional<double> avg_watch;  // seconds
  std::optional<std::int64_t> likes;
  std::optional<std::int64_t> comments;
  std::optional<std::int64_t> shares;
  std::optional<std::int64_t> saves;
  std::optional<double> skip_rate;

  bool operator==(const Stat&) const = default;
};

// The items of one answer (an array; anything else has none) as Stats, in item order. Dates
// without an offset are read in `tz`. Items that yield nothing are left out; an unknown network
// gives none. Never fails.
std::vector<Stat> parse_stats(const Json& items, std::string_view network, std::string_view tz);

// A member as text: a JSON text as it is, a number as its JSON text, anything else "".
std::string v_s(const Json& object, std::string_view key);

// A figure: an integer as it is; a fraction, an unsigned beyond the signed range or a text that
// reads as a decimal number rounded half away from zero and clamped, NaN 0. None otherwise.
std::optional<std::int64_t> read_count(const Json& value);
// A number as it is, or a text that reads as a decimal number.
std::optional<double> read_real(const Json& value);

// The form in which two public addresses of one post compare equal: a YouTube watch address as
// its video id, anything else without query, fragment, trailing slashes, case, "www." and http.
std::string norm_url(std::string_view address);

}  // namespace keldrin::content

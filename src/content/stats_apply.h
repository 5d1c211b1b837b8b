#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "content/stats.h"
#include "core/db.h"
#include "core/result.h"

// Analytics items written onto the local posts they belong to. Every call runs under the caller's
// `Library` lock and takes no lock itself.
namespace keldrin::content {

// A local post as the matching sees it: one per post that is "published", "scheduled" or
// "removed".
struct PostRef {
  std::int64_t id = 0;
  std::int64_t variant_id = 0;
  std::string platform;
  std::optional<std::string> media_id;
  std::optional<std::string> permalink;
  std::optional<std::int64_t> at;  // published, else scheduled
  std::string key;                 // hook_key of the caption
};

// Whether two caption keys name the same post: both non-empty and equal, or both at least 12
// bytes long and one the beginning of the other.
bool keys_match(std::string_view a, std::string_view b);

// The posts read once for a whole call, with look-ups by network and media id or address, and
// kept current as the call adds and completes posts.
class Posts {
 public:
  const std::vector<PostRef>& list() const { return list_; }
  // The first post of a network in read order with this media id, or normal address.
  const PostRef* by_media(std::string_view platform, std::string_view id) const;
  const PostRef* by_link(std::string_view platform, std::string_view norm) const;
  void add(PostRef p);
  // Replaces the post of the same id with what the store now holds.
  void update(const PostRef& p);

 private:
  void index(std::size_t i);
  std::vector<PostRef> list_;
  std::unordered_map<std::int64_t, std::size_t> by_id_;
  std::unordered_map<std::string, std::size_t> by_media_, by_link_;  // "platform\0value"
};

// The posts that take part in matching, in id order. A row that does not read is left out.
Result<Posts> load_posts(db::Connection& c);

// The local post of one item, or none (nothing found, or two close candidates by caption).
const PostRef* match_post(const Stat& stat, const Posts& posts);

struct StatCounts {
  std::int64_t matched = 0;  // onto an existing post
  std::int64_t added = 0;    // a new post, under another network's version or an imported video
  std::int64_t skipped = 0;  // left unapplied
};

// Writes each item onto its post (matched, joined to another network's version, or imported as
// a video), completes the post and records its figures at `now_ms`. Each item is applied whole
// or not at all; the first failure ends the call with its text, the items before it stay.
// The caller holds the `Library` lock for the whole call.
Result<StatCounts> apply_stats(db::Connection& c, const std::vector<Stat>& stats, std::int64_t now_ms);

}  // namespace keldrin::content

// Other members: a profile with its year of days, counts and the viewer's follow; the search; a
// handle's member id.
#include <fmt/format.h>
#include <unicode/utf8.h>

#include "community/community.h"
#include "core/local_time.h"
#include "core/text.h"

namespace keldrin::community {
namespace {

constexpr std::string_view kColumns =
    "handle,display_name,avatar_url,level,title,streak,genres,open_to_collab,looking_for,city,last_seen";

// Counts follow rows by fetching them: "followee" counts the members who follow `id`, "follower"
// those whom `id` follows. A failed request gives 0 instead of an error, so a profile still opens
// when only its counts could not be read.
std::size_t count_of(std::string_view column, const std::string& id) {
  auto rows = rest("GET", fmt::format("follows?{0}={1}&select={0}", column, eq_id(id)));
  return rows && rows->is_array() ? rows->size() : 0;
}

// Letters, numbers, spaces and "_" only, so nothing of the text can reach the filter's syntax.
std::string search_text(std::string_view q) {
  std::string kept;
  std::size_t n = 0;
  // `n` counts kept characters, not bytes, so 30 accented letters fit although they take more than
  // 30 bytes.
  for (std::int32_t i = 0, len = static_cast<std::int32_t>(q.size()); i < len && n < 30;) {
    const std::int32_t from = i;
    UChar32 c;
    U8_NEXT(q.data(), i, len, c);
    // U8_NEXT gives a negative `c` for malformed bytes, which are dropped too. It has already
    // moved `i` on by then, so skipping a character can't stall the loop.
    if (c < 0 || !(text::is_alnum(c) || c == ' ' || c == '_')) continue;
    kept.append(q.substr(from, i - from));
    ++n;
  }
  return text::trim(kept);
}

}  // namespace

// A failed request keeps its own error text, while an empty answer and a row without a text id
// both end in the sentence below.
Result<std::string> profile_id(std::string_view handle) {
  auto rows = rest("GET", "profiles?handle=eq." + clean_handle(handle) + "&select=id");
  if (!rows) return fail(rows.error());
  if (rows->is_array() && !rows->empty() && (*rows)[0].is_object()) {
    auto it = (*rows)[0].find("id");
    if (it != (*rows)[0].end() && it->is_string()) return it->get<std::string>();
  }
  return fail("No member with that handle");
}

Result<Json> community_profile(std::string handle) {
  auto rows = rest("GET", "profiles?handle=eq." + clean_handle(handle) + "&select=*");
  if (!rows) return fail(rows.error());
  if (!rows->is_array() || rows->empty()) return fail("No profile with that handle");
  const Json profile = (*rows)[0];
  std::string id;
  if (profile.is_object() && profile.contains("id") && profile["id"].is_string()) id = profile["id"];

  // Reaches back 371 days, the same number that `sync` asks the game summary for.
  const std::string since = local::key(local::today() - date::days(371));
  auto days = rest("GET", "daily_stats?user_id=" + eq_id(id) + "&day=gte." + since +
                              "&select=day,xp,studio_minutes,songs_finished,songs_released,posts&order=day");
  if (!days) return fail(days.error());

  auto t = token();
  if (!t) return fail(t.error());
  const auto* in = std::get_if<SignedIn>(&*t);
  const bool is_me = in && in->user_id == id;
  bool i_follow = false;
  // Without a session, or on the viewer's own profile, there is no follow to look up, so the
  // request is skipped and `i_follow` stays false.
  if (in && !is_me) {
    auto mine = rest("GET", "follows?follower=" + eq_id(in->user_id) + "&followee=" + eq_id(id) + "&select=followee");
    if (!mine) return fail(mine.error());
    i_follow = mine->is_array() && !mine->empty();
  }
  const std::size_t followers = count_of("followee", id);
  const std::size_t following = count_of("follower", id);
  return Json{{"days", *days},          {"followers", followers}, {"following", following},
              {"i_follow", i_follow}, {"is_me", is_me},         {"profile", profile}};
}

Result<Json> community_search(std::string q, std::optional<bool> collab) {
  const std::string cleaned = search_text(q);
  const std::string filter = collab.value_or(false) ? "&open_to_collab=eq.true" : "";
  // A search with nothing left after cleaning lists up to 500 members, the last seen first and
  // those without a time at the end.
  if (cleaned.empty())
    return rest("GET", fmt::format("profiles?select={}{}&order=last_seen.desc.nullslast,level.desc&limit=500",
                                   kColumns, filter));
  std::string pattern = cleaned;
  // "lo fi" becomes "*lo*fi*", so the words match in that order with anything between them. The
  // stars can only come from here, because `search_text` drops typed ones.
  std::ranges::replace(pattern, ' ', '*');
  pattern = "*" + pattern + "*";
  return rest("GET", fmt::format("profiles?select={0}{1}&or=(handle.ilike.{2},display_name.ilike.{2},genres.ilike.{2},"
                                 "city.ilike.{2})&order=level.desc&limit=200",
                                 kColumns, filter, pattern));
}

}  // namespace keldrin::community

// The member's relations and messages: follows, blocks, kudos, reports, and direct messages
// between members who follow each other.
#include <fmt/format.h>

#include <limits>
#include <set>

#include "community/community.h"
#include "core/text.h"

namespace keldrin::community {
namespace {

// The viewer's member id, or the text every command here answers without a session.
Result<std::string> viewer() {
  auto t = token();
  if (!t) return fail(t.error());
  const auto* in = std::get_if<SignedIn>(&*t);
  if (!in) return fail(std::string(kSignInFirst));
  return in->user_id;
}

// Drops the answer's content for commands whose caller needs only success or the error.
Result<Json> done(const Result<Json>& r) {
  if (!r) return fail(r.error());
  return Json(nullptr);
}

}  // namespace

Result<Json> community_send_message(std::string handle, std::string body) {
  auto me = viewer();
  if (!me) return fail(me.error());
  // Trimming comes before the cut, so blanks at the start don't use up the 2000 characters, and a
  // message of blanks alone is caught as empty before a request is spent on the handle.
  const std::string text = text::cut_chars(text::trim(body), 2000);
  if (text.empty()) return fail("Write something first");
  auto them = profile_id(handle);
  if (!them) return fail(them.error());
  // The follow rule is not tested here: the message is simply posted, and a refusal is recognized
  // below by its error text.
  auto r = rest("POST", "messages", Json::array({{{"body", text}, {"recipient", *them}, {"sender", *me}}}),
                "return=minimal");
  if (!r) {
    if (r.error().find("row-level security") != std::string::npos || r.error().find("violates") != std::string::npos)
      return fail("You can message someone when you both follow each other (and neither has blocked the other).");
    return fail(r.error());
  }
  return Json(nullptr);
}

// The cleaned handle goes straight to the database function, without a `profile_id` lookup. The
// viewer's id is used only to refuse the call when there is no session.
Result<Json> community_thread(std::string handle) {
  if (auto me = viewer(); !me) return fail(me.error());
  return rest("POST", "rpc/thread", Json{{"h", clean_handle(handle)}, {"lim", 300}});
}

// Both lists are needed: if either request fails the whole call fails, so the caller doesn't get
// conversations without their people.
Result<Json> community_conversations() {
  if (auto me = viewer(); !me) return fail(me.error());
  auto conversations = rest("POST", "rpc/my_conversations", Json::object());
  if (!conversations) return fail(conversations.error());
  auto people = rest("POST", "rpc/message_people", Json::object());
  if (!people) return fail(people.error());
  return Json{{"conversations", *conversations}, {"people", *people}};
}

Result<std::int64_t> community_unread() {
  auto t = token();
  if (!t) return fail(t.error());
  // Being signed out counts as nothing unread rather than an error, which is why this doesn't go
  // through `viewer`.
  if (!std::holds_alternative<SignedIn>(*t)) return 0;
  auto n = rest("POST", "rpc/unread_messages", Json::object());
  if (!n) return fail(n.error());
  // The unsigned case comes first because the JSON library also reports unsigned numbers as
  // integers, and reading one above the signed range directly would not keep its value. Such a
  // number gives 0, as does an answer that is no integer.
  if (n->is_number_unsigned()) {
    if (n->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    return n->get<std::int64_t>();
  }
  return n->is_number_integer() ? n->get<std::int64_t>() : 0;
}

// Turning a follow on or off twice is harmless: a pair that already exists is ignored on insert,
// and a delete that matches no row still succeeds.
Result<Json> community_follow(std::string handle, bool on) {
  auto me = viewer();
  if (!me) return fail(me.error());
  auto rows = rest("GET", "profiles?handle=eq." + clean_handle(handle) + "&select=id");
  if (!rows) return fail(rows.error());
  // The id must be a text before it is read as one below; a row without it is treated like an
  // unknown handle.
  if (!rows->is_array() || rows->empty() || !(*rows)[0].is_object() || !(*rows)[0].contains("id") ||
      !(*rows)[0]["id"].is_string())
    return fail("No profile with that handle");
  const std::string them = (*rows)[0]["id"];
  if (on)
    return done(rest("POST", "follows?on_conflict=follower,followee",
                     Json::array({{{"followee", them}, {"follower", *me}}}), "resolution=ignore-duplicates"));
  return done(rest("DELETE", "follows?follower=" + eq_id(*me) + "&followee=" + eq_id(them)));
}

// Lists the followers the viewer does not follow back, by fetching both sides and subtracting by
// handle. With followers "ann" and "bob" and a viewer who follows "bob", only "ann" is answered.
// The limit of 100 applies before the subtraction, so fewer may remain even when there are older
// followers.
Result<Json> community_new_followers() {
  auto me = viewer();
  if (!me) return fail(me.error());
  auto followers = rest("GET", "follows?followee=" + eq_id(*me) +
                                   "&select=created_at,p:profiles!follower(handle,display_name,avatar_url,level,title,"
                                   "last_seen)&order=created_at.desc&limit=100");
  if (!followers) return fail(followers.error());
  auto followed = rest("GET", "follows?follower=" + eq_id(*me) + "&select=f:profiles!followee(handle)&limit=2000");
  if (!followed) return fail(followed.error());
  std::set<std::string, std::less<>> mine;
  // Rows of an unexpected shape are skipped, and an answer that is no list leaves the set empty,
  // so no follower is filtered out.
  if (followed->is_array())
    for (const auto& row : *followed)
      if (row.is_object() && row.contains("f") && row["f"].is_object() && row["f"].contains("handle") &&
          row["f"]["handle"].is_string())
        mine.insert(row["f"]["handle"].get<std::string>());
  Json out = Json::array();
  if (!followers->is_array()) return out;
  for (const auto& row : *followers) {
    if (!row.is_object() || !row.contains("p") || !row["p"].is_object()) continue;
    const Json& p = row["p"];
    // A follower without a text handle is compared as an empty one, and so normally stays in the
    // list.
    const std::string handle = p.contains("handle") && p["handle"].is_string() ? p["handle"].get<std::string>() : "";
    if (mine.contains(handle)) continue;
    // The nested profile is lifted to the top level and given the time of the follow, so the
    // caller gets one flat object for a member. The newest-first order of the request is kept.
    Json kept = p;
    kept["followed_at"] = row.value("created_at", Json(nullptr));
    out.push_back(std::move(kept));
  }
  return out;
}

// Like a follow, a block can be repeated: an existing pair is ignored on insert. The follows table
// is not touched from here.
Result<Json> community_block(std::string handle, bool on) {
  auto me = viewer();
  if (!me) return fail(me.error());
  auto them = profile_id(handle);
  if (!them) return fail(them.error());
  if (on)
    return done(rest("POST", "blocks?on_conflict=blocker,blocked", Json::array({{{"blocked", *them}, {"blocker", *me}}}),
                     "resolution=ignore-duplicates,return=minimal"));
  return done(rest("DELETE", "blocks?blocker=" + eq_id(*me) + "&blocked=" + eq_id(*them)));
}

// Works in two steps, first the blocked ids and then their profiles, because the block rows are
// read for ids alone.
Result<Json> community_blocked() {
  auto me = viewer();
  if (!me) return fail(me.error());
  auto rows = rest("GET", "blocks?blocker=" + eq_id(*me) + "&select=blocked");
  if (!rows) return fail(rows.error());
  std::vector<std::string> ids;
  if (rows->is_array())
    for (const auto& row : *rows)
      if (row.is_object() && row.contains("blocked") && row["blocked"].is_string()) ids.push_back(row["blocked"]);
  // With nobody blocked the answer is known, so no profile request is built from an empty list of
  // ids.
  if (ids.empty()) return Json::array();
  return rest("GET", "profiles?id=" + in_ids(ids) + "&select=handle,display_name,avatar_url");
}

// The event and the viewer together identify a kudos, so a second one for the same event is
// ignored and turning it off removes only the viewer's own.
Result<Json> community_kudos(std::int64_t event_id, bool on) {
  auto me = viewer();
  if (!me) return fail(me.error());
  if (on)
    return done(rest("POST", "kudos?on_conflict=event_id,user_id", Json::array({{{"event_id", event_id}, {"user_id", *me}}}),
                     "resolution=ignore-duplicates"));
  return done(rest("DELETE", fmt::format("kudos?event_id=eq.{}&user_id={}", event_id, eq_id(*me))));
}

Result<Json> community_report(std::string handle, std::optional<std::int64_t> message_id, std::string reason) {
  auto me = viewer();
  if (!me) return fail(me.error());
  auto them = profile_id(handle);
  if (!them) return fail(them.error());
  // A report without a message id carries an explicit null there. The reason is trimmed and cut to
  // 500 characters but may be empty, since nothing here requires one.
  Json row = {{"message_id", message_id ? Json(*message_id) : Json(nullptr)},
              {"reason", text::cut_chars(text::trim(reason), 500)},
              {"reported", *them},
              {"reporter", *me}};
  return done(rest("POST", "reports", Json::array({row}), "return=minimal"));
}

}  // namespace keldrin::community

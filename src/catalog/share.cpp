/*
 * Publishes the local contacts to the community directory and carries out the catalog screen's
 * directory requests. Contacts are read under the `Library` lock, copied out, and sent in batches
 * after the lock is released. The sharing switch and the background thread meet at `TURN`, which
 * keeps a push and a withdrawal from overlapping, while `FLIGHT` lets many quick changes end in
 * few pushes. The directory commands below them are plain requests that check or trim their input
 * first.
 */
#include "catalog/share.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "catalog/catalog.h"
#include "community/community.h"
#include "core/saturate.h"
#include "core/text.h"

namespace keldrin::catalog {
namespace {

constexpr const char* kShareJoin =
    "Join the Varnel community first (Community tab) to share or browse the directory.";
constexpr const char* kListJoin = "Join the Varnel community first (Community tab) to browse the directory.";

// Whatever reaches the directory (a push or the withdrawal) takes this turn, so a list read before
// sharing was switched off can never arrive after the withdrawal. Taken before the `Library` lock.
std::mutex TURN;

// The background pusher: at most one thread, and at most one more push asked of it.
struct Flight {
  bool running = false;
  // One flag serves any number of changes, since the push it asks for reads the whole list anew.
  bool again = false;
};
// Guards `FLIGHT` and is held just to read or change the flags, never during a push.
std::mutex FLIGHT_MU;
std::condition_variable FLIGHT_DONE;
Flight FLIGHT;

// A missing, unreadable or non-boolean setting counts as off, so nothing is sent in the background
// without a stored true.
bool sharing_on(Library& lib) {
  auto conn = lib.conn.lock();
  auto prefs = get_setting(*conn, "catalog_prefs");
  if (!prefs || !prefs->is_object()) return false;
  auto it = prefs->find("share");
  return it != prefs->end() && it->is_boolean() && it->get<bool>();
}

bool member_signed_in() {
  auto t = community::token();
  return t && std::holds_alternative<community::SignedIn>(*t);
}

// Counts the backend did not answer as a signed 64-bit integer add nothing.
std::int64_t taken_in(const Json& answer) {
  // The JSON library counts unsigned numbers as integers too, so a value such as 2^63 gets past
  // this check and needs the next one.
  if (!answer.is_number_integer()) return 0;
  if (answer.is_number_unsigned() &&
      answer.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return 0;
  return answer.get<std::int64_t>();
}

Result<std::int64_t> push(Library& lib) {
  Json items;
  {
    auto conn = lib.conn.lock();
    auto read = shareable(*conn);
    if (!read) return fail(read.error());
    items = std::move(*read);
  }
  auto t = community::token();
  if (!t) return fail(t.error());
  if (std::holds_alternative<community::SignedOut>(*t)) return fail("Sign in to the community first");
  std::int64_t total = 0;
  // 600 items go out as 250, 250 and 100; an empty list sends no request and answers 0. A failing
  // batch ends the push, and the batches before it have already been sent.
  for (std::size_t at = 0; at < items.size(); at += kShareBatch) {
    Json batch = Json::array();
    for (std::size_t i = at; i < std::min(items.size(), at + kShareBatch); ++i)
      batch.push_back(std::move(items[i]));
    auto r = community::rest("POST", "rpc/directory_share", Json{{"items", std::move(batch)}});
    if (!r) return fail(r.error());
    total = sat_add(total, taken_in(*r));
  }
  return total;
}

// One background push, checked again when its turn comes: the switch or the session may have gone
// while it waited.
void background_push(host::App& app) {
  std::lock_guard turn(TURN);
  auto lib = app.state<Library>();
  if (!lib || !sharing_on(*lib) || !community::session()) return;
  (void)push(*lib);
}

void fly(host::App* app) {
  for (;;) {
    background_push(*app);
    // Testing `again` and clearing `running` under one hold of the lock keeps a request from being
    // lost: share_in_background either sets `again` before this test or finds `running` false and
    // starts a new thread.
    std::lock_guard l(FLIGHT_MU);
    if (!FLIGHT.again) {
      FLIGHT.running = false;
      FLIGHT_DONE.notify_all();
      return;
    }
    FLIGHT.again = false;
  }
}

}  // namespace

Result<Json> shareable(db::Connection& c) {
  auto st = c.prepare(
      "SELECT email, genres, kind, name, submit_url FROM cat_contacts WHERE archived = 0 AND kind <> "
      "'person' "
      "ORDER BY id");
  if (!st) return fail(es(st.error()));
  // Same order as the columns of the SELECT, since the loop pairs them by position.
  static constexpr std::array<const char*, 5> keys{"email", "genres", "kind", "name", "submit_url"};
  Json items = Json::array();
  for (;;) {
    auto row = st->step();
    if (!row) return fail(es(row.error()));
    if (!*row) break;
    Json item = Json::object();
    for (int i = 0; i < 5; ++i) {
      auto v = st->strict_text(i);
      if (!v) break;
      item[keys[static_cast<std::size_t>(i)]] = std::move(*v);
    }
    // The loop above stops at the first value that is not text, so such a row ends with fewer than
    // five keys and is dropped.
    if (item.size() == keys.size()) items.push_back(std::move(item));
  }
  return items;
}

Result<std::int64_t> push_shares(host::App& app) {
  auto lib = app.state<Library>();
  if (!lib) return fail("The library is not open");
  return push(*lib);
}

void share_in_background(host::App& app) {
  auto lib = app.state<Library>();
  if (!lib || !sharing_on(*lib)) return;
  lib.reset();
  if (!community::session()) return;
  {
    std::lock_guard l(FLIGHT_MU);
    if (FLIGHT.running) {
      FLIGHT.again = true;
      return;
    }
    // Set before the thread exists, so a second caller does not start another and wait_for_shares
    // does not return too early.
    FLIGHT.running = true;
  }
  try {
    std::thread(fly, &app).detach();
  } catch (const std::system_error&) {
    std::fputs("contact sharing: failed to spawn thread\n", stderr);
    std::lock_guard l(FLIGHT_MU);
    // No thread will clear the flags now. Left set, `running` would block wait_for_shares forever
    // and turn later calls into requests nobody serves.
    FLIGHT = {};
    FLIGHT_DONE.notify_all();
  }
}

void wait_for_shares() {
  std::unique_lock l(FLIGHT_MU);
  FLIGHT_DONE.wait(l, [] { return !FLIGHT.running; });
}

Result<Json> catalog_dir_share(host::App& app, std::shared_ptr<Library> lib, bool on) {
  if (!member_signed_in()) return fail(kShareJoin);
  {
    auto conn = lib->conn.lock();
    // The document is read, changed and written under one lock, which keeps its other keys, such
    // as "mail".
    Json prefs = get_setting(*conn, "catalog_prefs").value_or(Json::object());
    if (!prefs.is_object()) prefs = Json::object();
    prefs["share"] = on;
    if (auto st = set_setting(*conn, "catalog_prefs", prefs); !st) return fail(st.error());
  }
  std::int64_t shared = 0;
  {
    // The switch is stored before this turn is taken, and background_push reads it after taking
    // the turn: a push that went first ends before the withdrawal is sent, and one that comes
    // later finds sharing off. The `Library` lock is released above because push takes it inside
    // the turn; holding it here would reverse that order and could deadlock.
    std::lock_guard turn(TURN);
    if (on) {
      auto r = push(*lib);
      if (!r) return fail(r.error());
      shared = *r;
    } else if (auto r = community::rest("POST", "rpc/directory_unshare_all", Json::object()); !r) {
      return fail(r.error());
    }
  }
  app.emit("catalog-changed", nullptr);
  return Json{{"shared", shared}};
}

std::string directory_query(std::string_view q) {
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(q.data());
  const auto n = static_cast<int32_t>(q.size());
  std::size_t kept = 0;
  for (int32_t i = 0; i < n && kept < 40;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT has already moved `i` past the malformed bytes, so skipping them cannot loop
    // forever.
    if (c < 0) continue;
    if (text::is_alnum(c) || c == ' ' || c == '-' || c == '&' || c == '\'' || c == '.') {
      // Copies the character's original bytes while `kept` counts characters: "a_é" gives "aé",
      // which is 2 kept but 3 bytes.
      out.append(q.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      ++kept;
    }
  }
  return out;
}

Result<Json> catalog_dir_list(std::string q, std::string kind) {
  if (!member_signed_in()) return fail(kListJoin);
  static constexpr std::array<std::string_view, 6> kinds{"label", "youtube", "curator",
                                                         "blog",  "person",  "other"};
  // An unknown kind is blanked, not refused.
  if (std::ranges::find(kinds, kind) == kinds.end()) kind.clear();
  auto entries = community::rest("POST", "rpc/directory_list", Json{{"k", kind}, {"q", directory_query(q)}});
  if (!entries) return fail(entries.error());
  auto admin = community::rest("POST", "rpc/is_admin", Json::object());
  if (!admin) return fail(admin.error());
  // An answer that is not a boolean counts as no admin.
  return Json{{"admin", admin->is_boolean() && admin->get<bool>()}, {"entries", std::move(*entries)}};
}

Result<Json> catalog_dir_flag(std::int64_t id, std::string reason) {
  auto r = community::rest("POST", "rpc/directory_flag",
                           Json{{"entry", id}, {"why", text::cut_chars(reason, 300)}});
  if (!r) return fail(r.error());
  return Json(nullptr);
}

Result<Json> catalog_dir_review(std::int64_t id, std::string action) {
  // A placeholder: each known action replaces it, and an unknown one returns before any request.
  Result<Json> r = Json(nullptr);
  if (action == "approve" || action == "reject")
    r = community::rest("POST", "rpc/directory_review",
                        Json{{"approve", action == "approve"}, {"entry", id}});
  else if (action == "remove")
    r = community::rest("POST", "rpc/directory_remove", Json{{"entry", id}});
  else
    return fail("Unknown action");
  if (!r) return fail(r.error());
  return Json(nullptr);
}

}  // namespace keldrin::catalog

#pragma once
// Sharing contacts through the community directory: the push of every shareable contact, the
// background push after a contact change, and the directory commands of the catalog screen.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "library/library.h"

namespace keldrin::catalog {

// Contacts go to the backend in batches of this many.
inline constexpr std::size_t kShareBatch = 250;

// The shared items of every contact that is not archived and not a person, in id order, each
// {email, genres, kind, name, submit_url} as stored; a row that is not all text is left out. The
// caller holds the `Library` lock.
Result<Json> shareable(db::Connection& c);

// Sends every shareable contact to the directory and answers the total the backend took in. Takes
// the `Library` lock only for the read; blocks on the network.
Result<std::int64_t> push_shares(host::App& app);

// Republishes the contacts when sharing is on and a member is signed in, on a thread of its own.
// Pushes run one at a time: a change made while one runs asks for one more push, which reads the
// list when it starts. Call it without the `Library` lock; it never fails and never waits for the
// network.
void share_in_background(host::App& app);
// Waits until no background push runs or is asked for; the tests call it before the app goes.
void wait_for_shares();

// Commands (blocking pool); none holds the `Library` lock during a request.
// Stores the sharing switch, then pushes (on) or withdraws everything (off): {"shared": n}.
Result<Json> catalog_dir_share(host::App& app, std::shared_ptr<Library> lib, bool on);
// The directory's entries for a cleaned query and kind: {"admin", "entries"}.
Result<Json> catalog_dir_list(std::string q, std::string kind);
Result<Json> catalog_dir_flag(std::int64_t id, std::string reason);
Result<Json> catalog_dir_review(std::int64_t id, std::string action);

// The query as sent: letters, numbers, space and -&'. only, at most 40 of them.
std::string directory_query(std::string_view q);

}  // namespace keldrin::catalog

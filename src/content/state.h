#pragma once
#include <memory>
#include <string>

#include "core/db.h"
#include "core/result.h"
#include "library/library.h"

// The content screen's snapshot: the whole content store in one answer.
namespace keldrin::content {

// The answer's JSON text, written directly: a large store makes hundreds of thousands of objects,
// and building them as values first would cost more than the queries.
struct StateText {
  std::shared_ptr<std::string> text;
};
void write_json(std::string& out, const StateText& state);

// Builds the snapshot on a connection the caller has locked. Fails with the database's text when
// one of the list queries can't be prepared; unreadable rows are left out.
Result<StateText> state_json(db::Connection& c);

// The list queries and the live-hook count as one script, for runs that set them beside others.
std::string state_queries();

// Command: the snapshot, under the `Library` lock from the first query to the file checks.
Result<StateText> content_state(Library& lib);

}  // namespace keldrin::content

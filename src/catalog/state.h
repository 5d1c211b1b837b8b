#pragma once
// The catalog screen's one read: every pitchable song, every contact and every pitch, the stored
// preferences and whether the AI model and the community can be used.
#include <cstdint>
#include <functional>
#include <string>

#include "core/db.h"
#include "core/result.h"
#include "library/library.h"

namespace keldrin::catalog {

// The answer's JSON text, written directly: thousands of pitches with their texts would cost more
// as values first than the queries do.
struct StateText {
  std::string text;
};
inline void write_json(std::string& out, const StateText& s) { out += s.text; }

// The three list queries, for runs that set them beside others.
std::string state_queries();

// The answer on a connection the caller has locked, with `now` dating the follow-up flags and the
// two switches given. Fails only when a list query can't be prepared; unreadable rows are left out
// and a failing step ends its list.
Result<StateText> state_json(db::Connection& c, std::int64_t now, const std::function<bool()>& ai,
                             const std::function<bool()>& community);

// Command (main thread): holds the `Library` lock from the first query through the AI key and
// community session look-ups, which may each run the keyring while their caches are empty.
Result<StateText> catalog_state(Library& lib);

}  // namespace keldrin::catalog

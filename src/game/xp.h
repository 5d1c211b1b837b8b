#pragma once
// The command that overrides the point table.
#include "core/args.h"
#include "core/result.h"

namespace keldrin {
struct Library;
namespace host {
class App;
}
}  // namespace keldrin

namespace keldrin::game {

// Command: stores the overrides (only keys of the table with number values, as non-negative
// integers, in key order), rewrites the companion exchange file and emits "game-changed" {}.
// Main thread; holds the Library lock through the store, the rewrite and the emission.
Status game_set_xp(host::App& app, Library& lib, JsonObject values);

}  // namespace keldrin::game

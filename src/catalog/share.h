#pragma once
#include "host/app.h"

namespace keldrin::catalog {

// Republishes the contacts to the community directory when sharing is on, on a thread of its own.
// Call it without the `Library` lock; it never fails and never waits for the network.
void share_in_background(host::App& app);

}  // namespace keldrin::catalog

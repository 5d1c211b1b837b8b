#pragma once

namespace keldrin::shell {

// Hands the library what the features add to it: every step of the open sequence in its order,
// the scan's steps for saves and after its commit, and the folders the watcher adds. Once at
// start-up, before the library is opened; a new subsystem adds its lines here.
void wire_library();

}  // namespace keldrin::shell

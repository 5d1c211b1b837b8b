#pragma once
#include "host/app.h"
#include "host/host.h"

namespace keldrin {

// Brings the program up on a host and runs it; answers the process's exit status.
int run(host::Host& host);

namespace shell {
// Registers the shared state objects, empty, in their fixed order.
void register_state(host::App& app);
// The start-up steps that run on the main thread once the main window exists.
Status setup_hook(host::App& app);
// Shows the main window, restores it when minimized and gives it the focus.
void show_main(host::App& app);
// A window's close request: the main window is only hidden (true: the close is prevented).
bool close_requested(host::Window& window);
}  // namespace shell

}  // namespace keldrin

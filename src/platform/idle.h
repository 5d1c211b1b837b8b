#pragma once
#include <optional>

namespace keldrin::platform {

// Seconds since the user's last keyboard or pointer input, with a fraction: the X server's
// screensaver counter, asked on this thread's display connection. None when there is no X display
// or it lacks the screensaver extension.
std::optional<double> idle_reading();

// The same reading, 0 when there is none.
double idle_seconds();

}  // namespace keldrin::platform

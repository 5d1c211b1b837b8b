#pragma once

namespace keldrin::platform {

// Seconds since the user's last keyboard or pointer input, with a fraction (the X server's
// screensaver counter); 0 when there is no X display to ask.
double idle_seconds();

}  // namespace keldrin::platform

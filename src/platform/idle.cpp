/*
 * Asks the X server how long the user has been inactive, remembering per thread whether the
 * current connection offers the screensaver extension.
 */
#include "platform/idle.h"

#include "platform/x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace keldrin::platform {

std::optional<double> idle_reading() {
  Display* d = x11::live_display();
  if (!d) return std::nullopt;
  // Whether the server has the extension is asked once per connection.
  thread_local Display* asked = nullptr;
  thread_local bool has_extension = false;
  if (asked != d) {
    int event_base = 0, error_base = 0;
    has_extension = XScreenSaverQueryExtension(d, &event_base, &error_base);
    // Returning before `asked` is set keeps an answer from a lost connection from being
    // remembered.
    if (x11::lost()) return std::nullopt;
    asked = d;
  }
  if (!has_extension) return std::nullopt;
  XScreenSaverInfo info{};
  bool ok = XScreenSaverQueryInfo(d, DefaultRootWindow(d), &info);
  if (x11::lost() || !ok) return std::nullopt;
  // The server counts milliseconds: 1500 becomes 1.5.
  return static_cast<double>(info.idle) / 1000.0;
}

double idle_seconds() { return idle_reading().value_or(0.0); }

}  // namespace keldrin::platform

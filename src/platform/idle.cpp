#include "platform/idle.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <cstdlib>
#include <mutex>

namespace keldrin::platform {

namespace {
// One connection of our own, kept open: the pages ask every few seconds.
struct Connection {
  std::mutex mu;
  Display* display = nullptr;
  XScreenSaverInfo* info = nullptr;
  bool usable = false;

  bool open() {
    if (display) return usable;
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return false;  // try again next time: a display may come later
    display = XOpenDisplay(nullptr);
    if (!display) return false;
    int event_base = 0, error_base = 0;
    usable = XScreenSaverQueryExtension(display, &event_base, &error_base);
    if (usable) info = XScreenSaverAllocInfo();
    usable = usable && info;
    return usable;
  }
};
}  // namespace

double idle_seconds() {
  static Connection* c = new Connection;  // never torn down: asked from any thread until exit
  std::lock_guard l(c->mu);
  if (!c->open()) return 0;
  if (!XScreenSaverQueryInfo(c->display, DefaultRootWindow(c->display), c->info)) return 0;
  return static_cast<double>(c->info->idle) / 1000.0;
}

}  // namespace keldrin::platform

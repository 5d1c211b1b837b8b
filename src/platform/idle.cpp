#include "platform/idle.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <cstdlib>
#include <mutex>

namespace keldrin::platform {

namespace {
struct Connection;
Connection* conn = nullptr;
XIOErrorHandler previous_handler = nullptr;

// One connection of our own, kept open: the pages ask every few seconds.
struct Connection {
  std::mutex mu;
  Display* display = nullptr;
  XScreenSaverInfo* info = nullptr;
  bool usable = false;
  bool lost = false;  // the server went away during a call

  bool open() {
    if (display) return usable;
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return false;  // try again next time: a display may come later
    display = XOpenDisplay(nullptr);
    if (!display) return false;
    // Xlib ends the process when a connection breaks; a lost server only means no answer here.
    // Other connections of the process (the toolkit's) keep the handlers they had.
    static bool chained = (previous_handler = XSetIOErrorHandler(on_io_error), true);
    (void)chained;
    XSetIOErrorExitHandler(
        display, [](Display*, void* self) { static_cast<Connection*>(self)->lost = true; }, this);
    int event_base = 0, error_base = 0;
    usable = XScreenSaverQueryExtension(display, &event_base, &error_base);
    if (usable && !info) info = XScreenSaverAllocInfo();
    usable = usable && info && !lost;
    return usable;
  }

  static int on_io_error(Display* d) {
    if (conn && d == conn->display) return 0;
    return previous_handler ? previous_handler(d) : 0;
  }

  void drop_if_lost() {
    if (!lost) return;
    // A broken Display cannot be closed safely; it is left behind and a new one opened next time.
    display = nullptr;
    usable = lost = false;
  }
};
}  // namespace

double idle_seconds() {
  static Connection* c = conn = new Connection;  // never torn down: asked from any thread until exit
  std::lock_guard l(c->mu);
  double secs = 0;
  if (c->open() && XScreenSaverQueryInfo(c->display, DefaultRootWindow(c->display), c->info) && !c->lost)
    secs = static_cast<double>(c->info->idle) / 1000.0;
  c->drop_if_lost();
  return secs;
}

}  // namespace keldrin::platform

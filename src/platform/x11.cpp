#include "platform/x11.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace keldrin::platform::x11 {

namespace {

XErrorHandler previous_error = nullptr;
XIOErrorHandler previous_io = nullptr;

struct ThreadConnection {
  Display* display = nullptr;
  std::string name;  // the DISPLAY it was opened for
  bool lost = false;
  ~ThreadConnection() {
    if (display && !lost) XCloseDisplay(display);
  }
};
thread_local ThreadConnection conn;

// A broken Display cannot be closed safely; it is kept here, reachable, and never reused, so that
// a pointer seen once always names the same connection.
std::mutex broken_mu;
std::vector<Display*>* broken = new std::vector<Display*>;

// Errors and I/O errors are handled on the thread whose connection read them, so a connection of
// ours is always this thread's.
int on_error(Display* d, XErrorEvent* e) {
  if (conn.display && d == conn.display) return 0;  // the request that caused it answers a failure
  return previous_error ? previous_error(d, e) : 0;
}

int on_io_error(Display* d) {
  if (conn.display && d == conn.display) {
    conn.lost = true;
    return 0;  // Xlib then calls the connection's exit handler, which returns instead of exiting
  }
  return previous_io ? previous_io(d) : 0;
}

void on_io_exit(Display*, void*) { conn.lost = true; }

void drop() {
  if (!conn.lost) return;
  if (conn.display) {
    std::lock_guard l(broken_mu);
    broken->push_back(conn.display);
  }
  conn.display = nullptr;
  conn.lost = false;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    previous_error = XSetErrorHandler(on_error);
    previous_io = XSetIOErrorHandler(on_io_error);
  });
}

Display* display() {
  install_handlers();
  drop();
  const std::string name = env("DISPLAY");
  if (conn.display && conn.name == name) return conn.display;
  if (conn.display) {
    // The old server may be gone unnoticed, and closing a dead connection is not safe.
    conn.lost = true;
    drop();
  }
  if (name.empty()) return nullptr;  // asked again next time: a display may come later
  Display* d = XOpenDisplay(name.c_str());
  if (!d) return nullptr;
  XSetIOErrorExitHandler(d, on_io_exit, nullptr);
  conn.display = d;
  conn.name = name;
  return d;
}

Display* live_display() {
  Display* d = display();
  if (!d) return nullptr;
  // Reading what the server sent notices a server that went away without a round trip.
  XPending(d);
  return lost() ? display() : d;
}

bool lost() {
  bool was = conn.lost;
  drop();
  return was;
}

std::string why_no_display() {
  if (live_display()) return "";
  auto name = env("DISPLAY");
  if (name.empty() && !env("WAYLAND_DISPLAY").empty())
    return "this is a Wayland session without an X display (XWayland), where other programs' window "
           "titles can't be read";
  if (name.empty()) return "there is no X display (DISPLAY is not set)";
  return "the X display " + name + " can't be opened";
}

}  // namespace keldrin::platform::x11

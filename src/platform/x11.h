#pragma once
// Each thread that asks the X server something has its own display connection, opened on first
// use and opened again after the server went away. Xlib ends the process on an X error or a lost
// connection unless told otherwise; the handlers installed here keep both to a failed answer for
// our connections and pass every other connection's trouble on to the handlers it had (the
// toolkit's, in the desktop program).
#include <string>

// Xlib's own name for a connection, without the rest of Xlib and its macros.
typedef struct _XDisplay Display;

namespace keldrin::platform::x11 {

// Installs the error and I/O error handlers, once. Call it on the main thread before starting a
// thread that uses `display()`: the toolkit swaps the error handler while it traps errors there,
// and an install racing with that would be undone.
void install_handlers();

// This thread's connection, or null when no X display can be opened (no DISPLAY, a Wayland-only
// session, a server that refuses us). A null answer is tried again at the next call.
Display* display();

// The same, after checking without a round trip that the server is still there (and opening a
// new connection once when it is not).
Display* live_display();

// Whether this thread's connection broke during the last calls; it is dropped then, and the
// caller must not touch the Display it had.
bool lost();

// Why there is no display, for a line on standard error; empty when there is one.
std::string why_no_display();

}  // namespace keldrin::platform::x11

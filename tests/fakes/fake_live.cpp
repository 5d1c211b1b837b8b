// A stand-in for Ableton Live as the detector sees it under Wine: a process whose name begins with
// "Ableton Live" and an X window with a set's title. Tests start it with the argv[0] they want and
// drive it through standard input, one command a line, each answered "ok" once the server has it:
//   title TEXT        retitle the window (_NET_WM_NAME, and WM_NAME unless --net-name-only)
//   activate          act as a window manager would: the window becomes _NET_ACTIVE_WINDOW and
//                     the client list holds it
//   focus             take the input focus
//   quit              end
// Options: --comm NAME (the command name, as Wine sets it), --no-pid (no _NET_WM_PID, so only the
// X resource extension tells the process), --wm-name-only (the title only in WM_NAME, as Latin-1).
// On start it prints "window 0x..." once the window is mapped.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

Display* d = nullptr;
Window win = None;
bool wm_name_only = false;

Atom atom(const char* name) { return XInternAtom(d, name, False); }

void set_title(const std::string& title) {
  if (!wm_name_only) {
    XChangeProperty(d, win, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XChangeProperty(d, win, XA_WM_NAME, atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  } else {
    // Latin-1, as older clients write it: the UTF-8 text's code points below 256.
    std::string latin;
    for (std::size_t i = 0; i < title.size(); ++i) {
      unsigned char c = title[i];
      if (c >= 0xC0 && c < 0xC4 && i + 1 < title.size())
        latin += static_cast<char>(((c & 0x1F) << 6) | (title[++i] & 0x3F));
      else
        latin += static_cast<char>(c);
    }
    XChangeProperty(d, win, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(latin.data()), static_cast<int>(latin.size()));
  }
}

void activate() {
  Window root = DefaultRootWindow(d);
  long value = static_cast<long>(win);
  XChangeProperty(d, root, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&value), 1);
  XChangeProperty(d, root, atom("_NET_CLIENT_LIST"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&value), 1);
  // Tools that ask for the active window first check that the window manager keeps it.
  long supported[] = {static_cast<long>(atom("_NET_ACTIVE_WINDOW")), static_cast<long>(atom("_NET_CLIENT_LIST")),
                      static_cast<long>(atom("_NET_WM_PID")), static_cast<long>(atom("_NET_WM_NAME"))};
  XChangeProperty(d, root, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(supported), 4);
}

}  // namespace

int main(int argc, char** argv) {
  std::string title = "Untitled - Ableton Live 12 Suite";
  bool with_pid = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--comm" && i + 1 < argc) {
      prctl(PR_SET_NAME, argv[++i], 0, 0, 0);
    } else if (a == "--no-pid") {
      with_pid = false;
    } else if (a == "--wm-name-only") {
      wm_name_only = true;
    } else if (a == "--title" && i + 1 < argc) {
      title = argv[++i];
    }
  }
  d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "fake live: no display\n");
    return 2;
  }
  win = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 320, 200, 0, 0, 0);
  XSelectInput(d, win, StructureNotifyMask);
  if (with_pid) {
    long pid = static_cast<long>(getpid());
    XChangeProperty(d, win, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
  }
  set_title(title);
  XMapWindow(d, win);
  for (XEvent e;;) {
    XNextEvent(d, &e);
    if (e.type == MapNotify) break;
  }
  XSync(d, False);
  std::printf("window 0x%lx\n", static_cast<unsigned long>(win));
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("title ", 0) == 0) {
      set_title(line.substr(6));
    } else if (line == "activate") {
      activate();
    } else if (line == "focus") {
      XSetInputFocus(d, win, RevertToParent, CurrentTime);
    } else if (line == "quit") {
      break;
    }
    XSync(d, False);
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
    }
    std::printf("ok\n");
    std::fflush(stdout);
  }
  XCloseDisplay(d);
  return 0;
}

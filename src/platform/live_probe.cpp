/*
 * Finds the Ableton Live process in a proc directory and reads window owners and titles from the X
 * server. The process half matches names first, then rules out zombies and, when a display is
 * given, processes on another one. The window half goes through properties: a window leads to its
 * process, and the windows matching a process lead to its title. Both public window queries take
 * the connection from x11::live_display and ask x11::lost after their last request, dropping the
 * answer if it is set. Atoms and the extension check are cached per thread.
 */
#include "platform/live_probe.h"

#include <fmt/format.h>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "platform/x11.h"

namespace keldrin::platform::live {

namespace {

constexpr std::string_view live_prefix = "Ableton Live";

// Reads at most `cap` bytes of a small /proc file; empty when it cannot be read.
std::string read_small(const char* path, std::size_t cap) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out(cap, '\0');
  // A single read, so a longer file is cut at `cap`; a failed read gives -1 and ends as an empty
  // string.
  ssize_t n = ::read(fd, out.data(), cap);
  ::close(fd);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

bool is_zombie(const std::string& dir) {
  // "pid (comm) S ...": the command name may hold ") ", so the state follows the last ')'.
  auto stat = read_small((dir + "/stat").c_str(), 512);
  // For "812 (a) b) S 1" the last ')' is the one before " S", and the state sits two characters
  // after it. An empty read has no ')' and counts as dead.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;  // gone meanwhile
  char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

bool names_live(const std::string& dir) {
  // The kernel cuts command names to 15 characters, which still holds the 12 of the prefix.
  auto comm = read_small((dir + "/comm").c_str(), 64);
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  if (is_live_name(comm)) return true;
  std::array<char, 4096> buf;
  // readlink writes no terminating NUL, so the view takes its length from `n`.
  ssize_t n = ::readlink((dir + "/exe").c_str(), buf.data(), buf.size());
  if (n > 0 && is_live_name(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return true;
  auto cmdline = read_small((dir + "/cmdline").c_str(), 4096);
  return is_live_name(std::string_view(cmdline.c_str()));  // argv[0] ends at the first NUL
}

// The name goes first, so the stat file is read just for processes that match.
bool live_dir(const std::string& dir) { return names_live(dir) && !is_zombie(dir); }

// Whether the process shows its windows on the display with this key (see `display_key`).
bool on_display(const std::string& dir, const std::string& key) {
  if (key.empty()) return true;
  const auto env = read_small((dir + "/environ").c_str(), 256 * 1024);
  // Entries are separated by NULs; the last one may lack its NUL when the read was cut, and then
  // ends with the buffer.
  for (std::size_t at = 0; at < env.size();) {
    std::size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    std::string_view var(env.data() + at, end - at);
    if (var.starts_with("DISPLAY=")) return display_key(var.substr(8)) == key;
    at = end + 1;
  }
  return true;
}

// Atoms of one connection, interned once (a pointer is never reused for another connection).
struct Atoms {
  Atom active, client_list, wm_pid, net_wm_name, utf8;
};
const Atoms& atoms(Display* d) {
  thread_local Display* of = nullptr;
  thread_local Atoms a{};
  if (of != d) {
    // The order here must match `got` and the fields of Atoms, which are filled by position.
    char* names[] = {const_cast<char*>("_NET_ACTIVE_WINDOW"), const_cast<char*>("_NET_CLIENT_LIST"),
                     const_cast<char*>("_NET_WM_PID"), const_cast<char*>("_NET_WM_NAME"),
                     const_cast<char*>("UTF8_STRING")};
    Atom got[5] = {};
    // False makes the server create names it does not know yet, so a missing window manager does
    // not turn these atoms into None.
    XInternAtoms(d, names, 5, False, got);
    a = {got[0], got[1], got[2], got[3], got[4]};
    of = d;
  }
  return a;
}

// One property's value; none when the window has none (or is gone).
struct Prop {
  Atom type = None;
  int format = 0;
  std::vector<unsigned char> bytes;  // format 8
  std::vector<unsigned long> items;  // format 32 (Xlib hands them over as longs)
};
std::optional<Prop> get_prop(Display* d, Window w, Atom name, Atom type, long max_items) {
  Atom got_type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so 1 << 16 allows 256 KiB. A property of another type than
  // asked for comes back with its real type and no data, so callers must check for empty items.
  int rc = XGetWindowProperty(d, w, name, 0, max_items, False, type, &got_type, &format, &n, &after, &data);
  if (rc != Success || got_type == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  Prop p{got_type, format, {}, {}};
  if (data && format == 8) p.bytes.assign(data, data + n);
  if (data && format == 32) {
    auto* longs = reinterpret_cast<unsigned long*>(data);
    p.items.assign(longs, longs + n);
  }
  if (data) XFree(data);
  return p;
}

bool has_xres(Display* d) {
  thread_local Display* of = nullptr;
  thread_local bool has = false;
  if (of != d) {
    int ev = 0, err = 0, major = 0, minor = 0;
    // The version may be asked only once the extension is known to exist; client ids came with
    // version 1.2.
    has = XResQueryExtension(d, &ev, &err) && XResQueryVersion(d, &major, &minor) &&
          (major > 1 || (major == 1 && minor >= 2));
    of = d;
  }
  return has;
}

// The window's process: _NET_WM_PID on it or the nearest ancestor that has one (a focused child
// of a top-level window says nothing itself), else the client that created it, from the server.
std::optional<std::int32_t> pid_of(Display* d, Window w) {
  const Window root = DefaultRootWindow(d);
  Window cur = w;
  // The walk ends at the root, whose properties describe no single client; the depth limit bounds
  // the number of round trips.
  for (int depth = 0; cur != None && cur != root && depth < 32; ++depth) {
    if (auto p = get_prop(d, cur, atoms(d).wm_pid, XA_CARDINAL, 1); p && !p->items.empty())
      return static_cast<std::int32_t>(p->items[0]);
    Window r = None, parent = None, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, cur, &r, &parent, &kids, &n)) break;
    if (kids) XFree(kids);
    cur = parent;
  }
  if (!has_xres(d)) return std::nullopt;
  // Asks about the original `w`, not the ancestor where the walk stopped.
  XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  std::optional<std::int32_t> pid;
  if (XResQueryClientIds(d, 1, &spec, &count, &ids) == Success) {
    for (long i = 0; i < count && !pid; ++i)
      if (pid_t p = XResGetClientPid(&ids[i]); p > 0) pid = p;
    XResClientIdsDestroy(count, ids);
  }
  return pid;
}

std::optional<Window> frontmost_window(Display* d) {
  const Window root = DefaultRootWindow(d);
  if (auto p = get_prop(d, root, atoms(d).active, XA_WINDOW, 1)) {
    // A property that exists but is empty or None means that no window is active; the input focus
    // is not consulted then.
    if (p->items.empty() || p->items[0] == None) return std::nullopt;
    return static_cast<Window>(p->items[0]);
  }
  // No window manager keeps the active window: the input focus is the frontmost window.
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == root) return std::nullopt;
  return focus;
}

std::string latin1_to_utf8(const std::vector<unsigned char>& in) {
  std::string out;
  for (unsigned char c : in) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Latin-1 codes equal the Unicode ones, so two bytes are enough: 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::optional<std::string> title_of(Display* d, Window w) {
  const auto& a = atoms(d);
  if (auto p = get_prop(d, w, a.net_wm_name, a.utf8, 1 << 16); p && p->format == 8)
    return std::string(p->bytes.begin(), p->bytes.end());
  auto p = get_prop(d, w, XA_WM_NAME, AnyPropertyType, 1 << 16);
  if (!p || p->format != 8) return std::nullopt;
  if (p->type == XA_STRING) return latin1_to_utf8(p->bytes);
  if (p->type == a.utf8) return std::string(p->bytes.begin(), p->bytes.end());
  // Compound text and other encodings go through Xlib's converter.
  XTextProperty tp{p->bytes.data(), p->type, 8, p->bytes.size()};
  char** list = nullptr;
  int count = 0;
  std::optional<std::string> out;
  // A positive result counts characters that had no conversion and were substituted, so the text
  // is still usable; errors are negative.
  if (Xutf8TextPropertyToTextList(d, &tp, &list, &count) >= Success && list) {
    out = std::string();
    for (int i = 0; i < count; ++i) *out += list[i];
    XFreeStringList(list);
  }
  return out;
}

std::vector<Window> top_windows(Display* d) {
  const Window root = DefaultRootWindow(d);
  // An existing list is final even when empty. The root's children are a poorer source, since a
  // window manager may wrap client windows in frames of its own.
  if (auto p = get_prop(d, root, atoms(d).client_list, XA_WINDOW, 1 << 16))
    return {p->items.begin(), p->items.end()};
  Window r = None, parent = None, *kids = nullptr;
  unsigned n = 0;
  std::vector<Window> out;
  if (XQueryTree(d, root, &r, &parent, &kids, &n) && kids) out.assign(kids, kids + n);
  if (kids) XFree(kids);
  return out;
}

// Tries the candidates from best to weakest. A window without a known process never matches,
// because an empty optional differs from any pid.
std::optional<std::string> find_title(Display* d, std::int32_t pid) {
  std::vector<Window> own;
  for (Window w : top_windows(d))
    if (pid_of(d, w) == pid) own.push_back(w);
  // Main window: mapped, and no dialog of another window.
  for (Window w : own) {
    XWindowAttributes attrs;
    Window owner = None;
    // Zero also comes back for a window that vanished since the list was read, which is then
    // skipped.
    if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable) continue;
    if (XGetTransientForHint(d, w, &owner)) continue;
    if (auto t = title_of(d, w)) return t;
  }
  if (auto front = frontmost_window(d); front && pid_of(d, *front) == pid)
    if (auto t = title_of(d, *front)) return t;
  // Last resort: unmapped windows and dialogs count too, but an empty title is passed over.
  for (Window w : own)
    if (auto t = title_of(d, w); t && !t->empty()) return t;
  return std::nullopt;
}

}  // namespace

bool is_live_name(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  // Without a separator the whole string is the base name. Matching by prefix lets a version,
  // edition or ".exe" follow.
  auto base = cut == std::string_view::npos ? path : path.substr(cut + 1);
  return base.starts_with(live_prefix);
}

bool is_live_pid(std::int32_t pid, const std::filesystem::path& proc) {
  if (pid <= 0) return false;
  return live_dir((proc / std::to_string(pid)).string());
}

std::string display_key(std::string_view value) {
  // The last colon splits host and number: "unix:0.0" becomes ":0" and "studio:10.1" becomes
  // "studio:10", so different screens of one display compare equal.
  auto colon = value.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host = value.substr(0, colon), rest = value.substr(colon + 1);
  if (host == "unix") host = {};
  rest = rest.substr(0, rest.find('.'));
  if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos) return {};
  return fmt::format("{}:{}", host, rest);
}

std::optional<std::int32_t> find_live(const std::filesystem::path& proc, std::string_view display) {
  // An empty key, from no display or an unreadable value, switches the display filter off in
  // `on_display`.
  const std::string key = display_key(display);
  DIR* dir = ::opendir(proc.c_str());
  if (!dir) return std::nullopt;
  std::optional<std::int32_t> found;
  const std::string base = proc.string() + "/";
  while (dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (*name < '1' || *name > '9') continue;
    char* end = nullptr;
    long pid = std::strtol(name, &end, 10);
    // Rejects names such as "12ab", where parsing stops early, and numbers that would not fit the
    // 32-bit result.
    if (*end || pid <= 0 || pid > INT32_MAX) continue;
    // The environment, up to 256 KiB, is read last and just for live matches. Leaving by break
    // keeps the closedir below on the path.
    if (live_dir(base + name) && on_display(base + name, key)) {
      found = static_cast<std::int32_t>(pid);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool display_open() { return x11::live_display() != nullptr; }

std::optional<std::int32_t> frontmost_pid() {
  Display* d = x11::live_display();
  if (!d) return std::nullopt;
  std::optional<std::int32_t> pid;
  if (auto w = frontmost_window(d)) pid = pid_of(d, *w);
  // A window that vanished or a server that went away mid-query just means no answer.
  if (x11::lost()) return std::nullopt;
  return pid;
}

std::optional<std::string> window_title(std::int32_t pid) {
  Display* d = x11::live_display();
  if (!d) return std::nullopt;
  auto title = find_title(d, pid);
  // Checked after the whole search, as the connection can break during any of its requests and
  // leave a partial answer.
  if (x11::lost()) return std::nullopt;
  return title;
}

}  // namespace keldrin::platform::live

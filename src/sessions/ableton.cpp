/*
 * Reads which set Ableton Live has open and keeps that reading current for the rest of the
 * program. The detector thread calls `read_state`, which asks a `Probe` for the process, the
 * display and the window title, splits the title with `parse_title` and looks the song up with
 * `match_song`. `store` then replaces the shared reading, and an event goes out when it differs
 * from the one before. `Detector` and `Library` must be registered before `start`, and
 * `match_song` gives up the connection before `store` locks the detector.
 */
#include "sessions/ableton.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/loop.h"
#include "library/group.h"
#include "platform/live_probe.h"
#include "platform/x11.h"

namespace keldrin::ableton {

namespace {

constexpr std::string_view live_suffix = " - Ableton Live";

// The length of the white-space character that ends (or starts) `s`, 0 when there is none:
// ASCII white space and the Unicode spaces a title may carry.
std::size_t space_at_end(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Whole UTF-8 sequences are compared, not single bytes. A final "à" (C3 A0) therefore survives,
  // although its last byte is also the last byte of the no-break space (C2 A0).
  for (std::string_view u : {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                             "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029",
                             "\u202F", "\u205F", "\u3000"})
    if (s.ends_with(u)) return u.size();
  return 0;
}
std::size_t space_at_start(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view u : {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                             "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029",
                             "\u202F", "\u205F", "\u3000"})
    if (s.starts_with(u)) return u.size();
  return 0;
}
// The result is a view into the caller's text, so that text must outlive it. Each round removes
// one whole space character, and the loop ends at the first length of 0, which an empty view also
// gives.
std::string_view trim_end(std::string_view s) {
  while (std::size_t n = space_at_end(s)) s.remove_suffix(n);
  return s;
}
std::string_view trim(std::string_view s) {
  while (std::size_t n = space_at_start(s)) s.remove_prefix(n);
  return trim_end(s);
}

// Only ASCII letters are folded and the lengths must agree, so "UNTITLED" matches while "Untitled
// 2" counts as a real set name.
bool is_untitled(std::string_view s) {
  constexpr std::string_view word = "untitled";
  if (s.size() != word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

class SystemProbe : public Probe {
 public:
  LiveProcess live_process() override {
    LiveProcess p;
    // Only a Live on this desktop: one on another display is no window the user is in front of.
    const char* display = std::getenv("DISPLAY");
    auto pid = platform::live::find_live("/proc", display ? display : "");
    if (!pid) return p;  // nothing of Live can be in front
    p.running = true;
    p.pid = *pid;
    // Another Live process than the first one found may be the one in front.
    auto front = platform::live::frontmost_pid();
    p.frontmost = front && (*front == *pid || platform::live::is_live_pid(*front));
    return p;
  }
  bool trusted() override {
    bool open = platform::live::display_open();
    if (open != last_open_) {
      // Said once per change, so a Wayland-only session explains itself in the log.
      if (!open) std::fprintf(stderr, "Live detector: %s\n", platform::x11::why_no_display().c_str());
      last_open_ = open;
    }
    return open;
  }
  std::optional<std::string> window_title(std::int32_t pid) override {
    return platform::live::window_title(pid);
  }

 private:
  // Starts as true so that a display missing from the very first reading is logged too, while one
  // that is open from the start logs nothing.
  bool last_open_ = true;
};

Loop& loop() {
  static Loop* l = new Loop;  // the thread may outlive static destruction
  return *l;
}

}  // namespace

// Absent values are written as null instead of being left out, so a page finds the same nine keys
// in each reading.
void to_json(OJson& j, const AbletonState& s) {
  auto opt = [](const auto& v) { return v ? OJson(*v) : OJson(); };
  j = OJson{{"running", s.running}, {"frontmost", s.frontmost}, {"trusted", s.trusted},
            {"title", opt(s.title)},  {"set_name", opt(s.set_name)}, {"project", opt(s.project)},
            {"unsaved", s.unsaved},   {"song_id", opt(s.song_id)},   {"song_name", opt(s.song_name)}};
}

// Example: "Night Drive* [Demo] - Ableton Live 12" is cut at the suffix to "Night Drive* [Demo]".
// The bracket gives project "Demo", the star sets `unsaved`, and "Night Drive" remains as the set
// name.
TitleParts parse_title(std::string_view title) {
  TitleParts out;
  std::string_view t = trim(title);
  std::string_view name;
  // The last occurrence is used, so a set name that itself contains the suffix stays whole.
  // Whatever follows the suffix, such as a version, is dropped with it.
  if (auto at = t.rfind(live_suffix); at != std::string_view::npos) {
    name = t.substr(0, at);
  } else {
    if (t.empty() || t.starts_with("Ableton Live")) return out;
    name = t;
  }
  std::optional<std::string> project;
  if (name.ends_with(']')) {
    // Only the last bracket pair is read as the project: "Song [v2] [Demo]" leaves "Song [v2]" as
    // the name. Blank brackets are cut off as well but give no project.
    if (auto open = name.rfind('['); open != std::string_view::npos) {
      auto inside = trim(name.substr(open + 1, name.size() - open - 2));
      if (!inside.empty()) project = std::string(inside);
      name = trim_end(name.substr(0, open));
    }
  }
  // This has to follow the bracket cut, because the star stands between the name and the bracket
  // and is the last character only once the bracket is gone.
  bool unsaved = name.ends_with('*');
  while (name.ends_with('*')) name.remove_suffix(1);
  name = trim(name);
  // `out` is still untouched here, so an untitled set reports neither a project nor unsaved
  // changes.
  if (name.empty() || is_untitled(name)) return out;
  out.set_name = std::string(name);
  out.project = std::move(project);
  out.unsaved = unsaved;
  return out;
}

std::optional<SongMatch> match_song(Library& lib, const std::string& set_name,
                                    const std::optional<std::string>& project) {
  // The pattern only sorts and never filters: a set outside the project's folder can still match
  // when no better row exists. Without a project, "%" prefers no folder over another and the
  // newest `mtime` decides.
  const std::string pattern = project ? "%/" + *project : "%";
  auto conn = lib.conn.lock();
  auto id = conn->query_int(
      "SELECT song_id FROM sets WHERE file_name = ?1 ORDER BY (folder LIKE ?2) DESC, mtime DESC LIMIT 1",
      set_name + ".als", pattern);
  // The outer test catches a failed query and the inner one a query that gave no song id. Both
  // fall through to the wider search by grouping key.
  if (!id || !*id) {
    id = conn->query_int(
        "SELECT song_id FROM sets WHERE group_key = ?1 ORDER BY (folder LIKE ?2) DESC, mtime DESC LIMIT 1",
        library::group_key(set_name).first, pattern);
  }
  if (!id || !*id) return std::nullopt;
  auto name = conn->query_text("SELECT name FROM songs WHERE id=?1", **id);
  if (!name || !*name) return std::nullopt;
  return SongMatch{**id, **name};
}

Probe& system_probe() {
  // Each thread asks through its own display connection, so each has its own probe.
  thread_local SystemProbe probe;
  return probe;
}

AbletonState read_state(Probe& probe, Library* lib) {
  AbletonState s;
  auto live = probe.live_process();
  s.running = live.running;
  s.frontmost = live.frontmost;
  s.trusted = probe.trusted();
  // The pid means something only while Live runs, and the title can be read only through a
  // display, so both are settled before the title is asked for.
  if (!s.running || !s.trusted) return s;
  s.title = probe.window_title(live.pid);
  if (!s.title) return s;
  auto parts = parse_title(*s.title);
  // A title without a set name is still reported, with the set and song fields left absent.
  if (!parts.set_name) return s;
  if (lib) {
    // The lookup must come before the moves below, which take the strings out of `parts`.
    if (auto song = match_song(*lib, *parts.set_name, parts.project)) {
      s.song_id = song->id;
      s.song_name = std::move(song->name);
    }
  }
  s.set_name = std::move(parts.set_name);
  s.project = std::move(parts.project);
  s.unsaved = parts.unsaved;
  return s;
}

AbletonState read_state(host::App& app) {
  auto lib = app.state<Library>();
  if (!lib) {
    std::fputs("Live detector: the library is not registered\n", stderr);
    std::abort();
  }
  return read_state(system_probe(), lib.get());
}

// Comparing and replacing happen under one lock. The first reading is compared with a default
// `AbletonState`, so a first look that finds nothing counts as no change.
bool store(Mutex<Detector>& det, const AbletonState& next) {
  auto held = det.lock();
  bool changed = held->state != next;
  held->state = next;
  return changed;
}

void start(host::App& app) {
  platform::x11::install_handlers();
  auto det = app.state<Mutex<Detector>>();
  if (!det || !app.state<Library>()) {
    std::fputs("Live detector: Detector or Library is not registered\n", stderr);
    std::abort();
  }
  // Entered here and not in the thread, so that a `stop` right after `start` already finds the
  // loop entered. The thread's `leave` is the counterpart.
  loop().enter();
  try {
    std::thread([&app, det] {
      do {
        // `store` has released the detector's mutex by the time the event is emitted, and the
        // event is built from the thread's own copy of the reading.
        auto next = read_state(app);
        if (store(*det, next)) app.emit("ableton", OJson(next));
      } while (loop().pause(std::chrono::seconds(2)));
      loop().leave();
    }).detach();
  } catch (const std::exception&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

void stop() { loop().stop(); }

// The temporary lock lasts until the state has been copied into the return value.
AbletonState ableton_state(Mutex<Detector>& det) { return det.lock()->state; }

bool ableton_request_access() { return platform::live::display_open(); }

void ableton_open_settings() {}

}  // namespace keldrin::ableton

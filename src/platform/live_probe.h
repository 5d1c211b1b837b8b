#pragma once
// Where Ableton Live is on this machine. Live runs under Wine here: its process is found in /proc
// by name, and its windows are ordinary X windows, read through this thread's display connection
// (platform/x11.h). Every call may be made from any thread and blocks only on local I/O.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace keldrin::platform::live {

// Whether a command name, executable or argv[0] names Live: its base name (after the last '/' or
// '\', since Wine shows Windows paths) begins with "Ableton Live".
bool is_live_name(std::string_view path);

// Whether the process is a live (not zombie) Live process, by its command name, executable or
// argv[0]. False for a process that is gone or cannot be read.
bool is_live_pid(std::int32_t pid, const std::filesystem::path& proc = "/proc");

// The first Live process in the order /proc lists them; none when Live is not running. With a
// `display` (a DISPLAY value), a Live process whose own DISPLAY names another display is not on
// this desktop and is passed over; one whose environment names none, or cannot be read, counts.
std::optional<std::int32_t> find_live(const std::filesystem::path& proc = "/proc", std::string_view display = {});

// The display a DISPLAY value names, as "host:number": the screen is left out and "unix:" is
// the local host. Empty when the value names no display.
std::string display_key(std::string_view value);

// Whether this thread can reach an X display: without one no window can be read.
bool display_open();

// The process that owns the frontmost window: the window manager's active window
// (_NET_ACTIVE_WINDOW), or the input focus where no window manager says; its process from
// _NET_WM_PID, or from the X resource extension where the window does not say. None without a
// display or a frontmost window.
std::optional<std::int32_t> frontmost_pid();

// The title of the process's main window (a mapped window of its own that is no dialog), else of
// its focused window, else of any of its windows that has one; from _NET_WM_NAME, else WM_NAME.
// Its windows are those of the window manager's client list, or the top-level windows where there
// is no list. None when it has no titled window or there is no display.
std::optional<std::string> window_title(std::int32_t pid);

}  // namespace keldrin::platform::live

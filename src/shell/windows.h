#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/mutex.h"
#include "core/result.h"
#include "host/app.h"
#include "shell/state.h"

// The ways to reach the program without its main window: the tray entry, the global shortcuts,
// the floating notes window and mini mode.
namespace keldrin::shell {

inline constexpr std::string_view tray_title = "⏱ Varnel";
inline constexpr std::string_view no_song_detected = "No song detected in Ableton";

struct Shortcut {
  std::string_view accelerator;  // Control+Alt stands in for Control+Option
  std::string_view action;       // "done", "pause", "mini" or "notes"
};
// In the order of registration.
inline constexpr Shortcut shortcuts[] = {
    {"<Control><Alt>Return", "done"},
    {"<Control><Alt>space", "pause"},
    {"<Control><Alt>m", "mini"},
    {"<Control><Alt>n", "notes"},
};

// Start-up: registers the four shortcuts; one that cannot be registered costs one line on
// standard error and the others still follow.
void register_shortcuts(host::App& app);
// Start-up: builds the tray entry and its menu and stores them in TrayState and DetectItem.
Status build_tray(host::App& app);

// What a click on a tray menu item does, by its id.
void on_tray_click(host::App& app, std::string_view id);
// Closes a visible notes window; opens one otherwise.
void toggle_notes(host::App& app);

// Commands.
void set_tray_title(Mutex<TrayState>& state, std::string title);
void set_tray_detected(Mutex<DetectItem>& state, std::optional<std::string> label);
Status set_mini(host::Window& window, bool on);
Status set_always_on_top(host::Window& window, bool on);
Status open_notes_window(host::App& app, std::optional<std::int64_t> song_id);
double idle_secs();
Result<std::string> load_data(host::App& app);
Status save_data(host::App& app, std::string json);
Status ui_log(host::App& app, std::string line);

}  // namespace keldrin::shell

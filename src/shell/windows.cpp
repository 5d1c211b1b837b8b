/*
 * Ties the global shortcuts, the tray and the notes window to the app. Shortcuts and tray clicks
 * share their actions: "notes" is handled here, while the likes of "done" and "pause" go out as a
 * "shortcut" event. register_shortcuts has to run before build_tray, which copies the list of
 * taken keys into the menu text once. The tray and its start_detected item live in mutex-guarded
 * state that the setters use later; until build_tray fills it, they do nothing.
 */
#include "shell/windows.h"

#include <fmt/format.h>

#include <cstdio>

#include "core/config.h"
#include "platform/idle.h"
#include "shell/datafile.h"
#include "shell/run.h"

namespace keldrin::shell {

namespace {

constexpr int mini_width = 360;
constexpr int mini_height = 190;

// The song travels in the page's query: id 42 opens "notes.html?song=42". The label is the name
// that app.window and emit_to look the window up by.
host::WindowSpec notes_spec(std::optional<std::int64_t> song_id) {
  return host::WindowSpec{
      .label = "notes",
      .page = song_id ? fmt::format("notes.html?song={}", *song_id) : std::string("notes.html"),
      .title = "Notes",
      .width = 360,
      .height = 480,
      .min_width = 280,
      .min_height = 220,
      .always_on_top = true,
  };
}

// The ids must match those on_tray_click tests, and build_tray looks up "start_detected" by its
// id. That entry begins disabled until set_tray_detected gets a label.
std::vector<host::MenuEntry> tray_menu(const std::vector<std::string>& taken) {
  // A key another program holds does nothing here: the menu says so instead of promising it.
  auto keys = [&](std::string_view action, std::string_view text) {
    // Only the text changes: the entry stays enabled, since a click on it works without the key.
    bool held = std::find(taken.begin(), taken.end(), action) != taken.end();
    return std::string(text) + (held ? " (taken by another program)" : "");
  };
  return {
      {"start_detected", std::string(no_song_detected), false},
      {},
      {"show", "Show Varnel", true},
      {"done", keys("done", "Done  Ctrl+Alt+Enter"), true},
      {"pause", keys("pause", "Pause / Resume  Ctrl+Alt+Space"), true},
      {"mini", keys("mini", "Toggle Mini Mode  Ctrl+Alt+M"), true},
      {"notes", keys("notes", "Notes Window  Ctrl+Alt+N"), true},
      {},
      {"quit", "Quit", true},
  };
}

void on_shortcut(host::App& app, std::string_view action) {
  if (action == "notes")
    toggle_notes(app);
  else
    app.emit("shortcut", Json(action));
}

}  // namespace

void register_shortcuts(host::App& app) {
  for (const auto& s : shortcuts) {
    // The callback keeps a reference to the app, so the app must outlive the registration. The
    // action is captured by value because the loop variable is gone by the time a key is pressed.
    auto r = app.register_shortcut(s.accelerator, [&app, action = s.action] { on_shortcut(app, action); });
    if (r) continue;
    std::fprintf(stderr, "could not register shortcut %s: %s\n", s.accelerator.data(), r.error().c_str());
    // A key that cannot be registered is not fatal: it is noted for the menu and the loop goes on
    // with the next one.
    if (auto state = app.state<Mutex<TrayState>>()) state->lock()->taken.emplace_back(s.action);
  }
}

Status build_tray(host::App& app) {
  std::vector<std::string> taken;
  // The list is copied so that the lock is released before the tray is created.
  if (auto state = app.state<Mutex<TrayState>>()) taken = state->lock()->taken;
  host::TraySpec spec{.id = "keldrin",
                      .title = std::string(tray_title),
                      .tooltip = std::string(config::product_name),
                      .menu = tray_menu(taken)};
  auto tray = app.create_tray(spec, [&app](const std::string& id) { on_tray_click(app, id); });
  if (!tray) return fail(tray.error());
  // From here on set_tray_detected has an item to change; earlier calls return without effect.
  if (auto detect = app.state<Mutex<DetectItem>>()) detect->lock()->item = (*tray)->item("start_detected");
  if (auto state = app.state<Mutex<TrayState>>()) state->lock()->tray = *tray;
  return {};
}

void on_tray_click(host::App& app, std::string_view id) {
  if (id == "notes")
    toggle_notes(app);
  else if (id == "show")
    show_main(app);
  else if (id == "done" || id == "mini" || id == "pause" || id == "start_detected")
    app.emit("shortcut", Json(id));
  else if (id == "quit")
    app.exit(0);
}

// Only a window known to be visible is closed. A hidden one, or one whose visibility cannot be
// read, is brought forward instead, and passing no song leaves its page on what it shows.
void toggle_notes(host::App& app) {
  if (auto w = app.window("notes")) {
    if (auto visible = w->is_visible(); visible && *visible) {
      w->close();
      return;
    }
  }
  (void)open_notes_window(app, std::nullopt);
}

// A title set before the tray exists is dropped, not kept for later.
void set_tray_title(Mutex<TrayState>& state, std::string title) {
  auto s = state.lock();
  if (s->tray) s->tray->set_title(title);
}

void set_tray_detected(Mutex<DetectItem>& state, std::optional<std::string> label) {
  auto s = state.lock();
  if (!s->item) return;
  if (label) {
    s->item->set_text(fmt::format("▶ Start session on “{}”", *label));
    s->item->set_enabled(true);
  } else {
    s->item->set_text(no_song_detected);
    s->item->set_enabled(false);
  }
}

Status set_mini(host::Window& window, bool on) {
  if (auto r = window.set_always_on_top(on); !r) return r;
  // Leaving mini mode restores the configured main size, not the size the window had before. The
  // float over fullscreen changes only once both earlier steps have succeeded.
  auto r = on ? window.set_inner_size(mini_width, mini_height)
              : window.set_inner_size(config::main_width, config::main_height);
  if (!r) return r;
  window.set_float_over_fullscreen(on);
  return {};
}

Status set_always_on_top(host::Window& window, bool on) { return window.set_always_on_top(on); }

// A song reaches the page in one of two ways: as a "notes-song" event when the window exists, or
// in the address of a new window.
Status open_notes_window(host::App& app, std::optional<std::int64_t> song_id) {
  if (auto w = app.window("notes")) {
    // The open page keeps its state: it is told about the song instead of being reloaded.
    w->show();
    w->focus();
    if (song_id) app.emit_to("notes", "notes-song", Json(*song_id));
    return {};
  }
  auto w = app.create_window(notes_spec(song_id));
  if (!w) return fail(w.error());
  (*w)->set_float_over_fullscreen(true);
  return {};
}

double idle_secs() { return platform::idle_seconds(); }

Result<std::string> load_data(host::App& app) { return datafile::load_data(app.data_dir()); }
Status save_data(host::App& app, std::string json) { return datafile::save_data(app.data_dir(), json); }
Status ui_log(host::App& app, std::string line) { return datafile::ui_log(app.data_dir(), line); }

}  // namespace keldrin::shell

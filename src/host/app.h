#pragma once
#include <filesystem>
#include <functional>
#include <concepts>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace keldrin::host {

// What a window is created from. `page` is a path of the embedded pages with an optional query
// ("notes.html?song=12").
struct WindowSpec {
  std::string label;
  std::string page = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool always_on_top = false;
  bool dark = false;
};

// One window of the program. Calls may be made from any thread; the host carries them to its
// main thread. Requests whose failure the callers ignore answer nothing.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void focus() = 0;
  // Closes the window for good (no close request is raised).
  virtual void close() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Status set_always_on_top(bool on) = 0;
  // The size of the page area, in logical pixels.
  virtual Status set_inner_size(int width, int height) = 0;
  // Keeps the window above full-screen windows and on every workspace.
  virtual void set_float_over_fullscreen(bool on) = 0;
};

// A native file or folder chooser.
struct DialogSpec {
  enum class Pick { folder, file };
  struct Filter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
  };
  Pick pick = Pick::folder;
  bool multiple = false;
  std::string title;
  std::vector<Filter> filters;
  std::filesystem::path start_dir;  // empty: the system's choice
};

// One entry of the tray menu; an entry with an empty id is a separator.
struct MenuEntry {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TraySpec {
  std::string id;
  std::string title;
  std::string tooltip;
  std::vector<MenuEntry> menu;
};

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual void set_text(std::string_view text) = 0;
  virtual void set_enabled(bool on) = 0;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual void set_title(std::string_view title) = 0;
  // The menu item with this id; null for a separator or an unknown id.
  virtual std::shared_ptr<MenuItem> item(std::string_view id) = 0;
};

// The application as the subsystems see it: events to the pages, the data folder, windows,
// native dialogs, the tray, global shortcuts and the shared state objects. The desktop and the
// loopback hosts each implement it; the unit tests have their own.
class App {
 public:
  virtual ~App() = default;

  // Sends an event to every window (no `window`) or to one ("main" or "notes"). The payload is
  // JSON text and reaches the pages as written, so records keep their declared order.
  virtual void emit_text(std::optional<std::string_view> window, std::string_view event,
                         std::string payload) = 0;
  void emit(std::string_view event, const Json& payload) { emit_text({}, event, dump(payload)); }
  template <std::same_as<OJson> J>
  void emit(std::string_view event, const J& payload) {
    emit_text({}, event, dump(payload));
  }
  void emit_to(std::string_view window, std::string_view event, const Json& payload) {
    emit_text(window, event, dump(payload));
  }
  virtual const std::filesystem::path& data_dir() const = 0;

  // Runs `fn` on the main thread, after what is already queued there.
  virtual void post_main(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // The window with this label, or null.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  // Creates a window; the caller makes sure none with the label exists.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) = 0;

  // Shows a native chooser and waits for it; the chosen paths, none when cancelled. Never call it
  // on the main thread: the dialog needs that thread while the caller waits.
  virtual Result<std::vector<std::string>> pick(const DialogSpec& spec) = 0;

  // Builds the tray entry; `on_click` gets the id of a clicked menu item on the main thread.
  virtual Result<std::shared_ptr<Tray>> create_tray(const TraySpec& spec,
                                                    std::function<void(const std::string&)> on_click) = 0;

  // Registers a system-wide shortcut ("<Control><Alt>Return", the GTK accelerator form);
  // `on_press` runs on the main thread at every press.
  virtual Status register_shortcut(std::string_view accelerator, std::function<void()> on_press) = 0;

  // Ends the event loop; the process exits with `code`.
  virtual void exit(int code) = 0;

  // Shared state objects, one per type, registered once and never replaced. Registration and
  // look-up are safe from any thread.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard l(state_mu_);
    state_.try_emplace(&key<T>, std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard l(state_mu_);
    auto it = state_.find(&key<T>);
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  // One address per type, usable while the type is still incomplete.
  template <class T>
  static inline const char key = 0;
  mutable std::mutex state_mu_;
  std::map<const void*, std::shared_ptr<void>> state_;
};

}  // namespace keldrin::host

#include "host/gtk/gtk_host.h"

#include <gdk/gdkx.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <openssl/rand.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
// Xlib names a type Status by macro; ours is the result type.
#undef Status

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/config.h"
#include "host/gtk/bridge.h"
#include "host/instance.h"
#include "host/main_loop.h"
#include "host/pages.h"

namespace keldrin::host {

namespace {

namespace fs = std::filesystem;

constexpr const char* scheme = "keldrin";
constexpr std::string_view origin = "keldrin://app/";
// Where the page fetches a command's byte answer, by the one-time ticket its reply carried.
constexpr std::string_view answer_path = "/.answer/";
// A ticket that no page fetched in this time (the page went away first) is dropped.
constexpr auto answer_lifetime = std::chrono::seconds(60);

bool own_page(const char* uri) {
  if (!uri) return false;
  std::string_view u = uri;
  return u.starts_with(origin) || u == "about:blank" || u == "about:srcdoc";
}

bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, value) == 0;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Whether a panel on the session bus shows tray entries (the StatusNotifierWatcher is owned).
bool tray_host_present() {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) return g_clear_error(&e), false;
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &e);
  g_object_unref(bus);
  if (!r) return g_clear_error(&e), false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

// Every window of the program carries the application icon, in all its sizes.
void set_default_icons() {
  GList* list = nullptr;
  for (const auto& image : resources::icons()) {
    GInputStream* in = g_memory_input_stream_new_from_data(image.bytes.data(), image.bytes.size(), nullptr);
    if (GdkPixbuf* pix = gdk_pixbuf_new_from_stream(in, nullptr, nullptr)) list = g_list_append(list, pix);
    g_object_unref(in);
  }
  gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);
}

class GtkHost;

class GtkWin final : public Window {
 public:
  GtkWin(GtkHost& host, WindowSpec spec) : host_(host), spec_(std::move(spec)) {}
  const std::string& label() const override { return spec_.label; }
  void show() override;
  void hide() override;
  void unminimize() override;
  void focus() override;
  void close() override;
  Result<bool> is_visible() override;
  Status set_always_on_top(bool on) override;
  Status set_inner_size(int width, int height) override;
  void set_float_over_fullscreen(bool on) override;

  // Main thread only.
  Status build();
  void set_theme(const std::optional<std::string>& theme);
  void evaluate(const std::string& script) {
    if (view_)
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
  }
  WebKitWebView* view() const { return view_; }
  void forget() { window_ = nullptr, view_ = nullptr; }

 private:
  GtkHost& host_;
  WindowSpec spec_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

class GtkMenuEntry final : public MenuItem {
 public:
  GtkMenuEntry(GtkHost& host, GtkWidget* item) : host_(host), item_(item) {}
  void set_text(std::string_view text) override;
  void set_enabled(bool on) override;

 private:
  GtkHost& host_;
  GtkWidget* item_;
};

class GtkTray final : public Tray {
 public:
  GtkTray(GtkHost& host, AppIndicator* indicator, std::string title)
      : host_(host), indicator_(indicator), title_(std::move(title)) {}
  void set_title(std::string_view title) override;
  std::shared_ptr<MenuItem> item(std::string_view id) override {
    auto it = items_.find(std::string(id));
    return it == items_.end() ? nullptr : it->second;
  }
  std::map<std::string, std::shared_ptr<GtkMenuEntry>> items_;
  std::list<std::pair<std::function<void(const std::string&)>*, std::string>> clicks_;

 private:
  GtkHost& host_;
  AppIndicator* indicator_;
  std::mutex title_mu_;
  std::string title_;
};

class GtkHost final : public Host {
 public:
  explicit GtkHost(fs::path data_dir)
      : data_dir_(std::move(data_dir)), gtk_thread_(std::this_thread::get_id()) {}

  Result<int> run(const Hooks& hooks) override;

  void emit_text(std::optional<std::string_view> window, std::string_view event, std::string payload) override {
    deliver(window ? std::optional<std::string>(*window) : std::nullopt, event, payload);
  }
  const fs::path& data_dir() const override { return data_dir_; }

  // The program's main thread, where commands, the setup hook, tray clicks and shortcut presses
  // run one at a time, is a thread of its own beside GTK's: a long command (the song list of a
  // large library) would otherwise hold up the windows, the pages' files and their drawing.
  void post_main(std::function<void()> fn) override { commands_.post(std::move(fn)); }
  bool on_main_thread() const override { return commands_.on_loop_thread(); }

  // Runs `fn` on the GTK thread, after what is already queued there.
  void post_gtk(std::function<void()> fn) {
    std::lock_guard l(jobs_mu_);
    jobs_.push_back(std::move(fn));
    if (!scheduled_) {
      scheduled_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &GtkHost::drain, this, nullptr);
    }
  }
  bool on_gtk_thread() const { return std::this_thread::get_id() == gtk_thread_; }

  // Runs `f` on the GTK thread and waits for its result.
  template <class F>
  auto sync(F&& f) -> decltype(f()) {
    using R = decltype(f());
    if (on_gtk_thread()) return f();
    std::promise<R> p;
    post_gtk([&] {
      if constexpr (std::is_void_v<R>) {
        f();
        p.set_value();
      } else {
        p.set_value(f());
      }
    });
    return p.get_future().get();
  }

  std::shared_ptr<Window> window(std::string_view label) override {
    std::lock_guard l(windows_mu_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) override {
    return sync([&]() -> Result<std::shared_ptr<Window>> {
      auto w = std::make_shared<GtkWin>(*this, spec);
      {
        std::lock_guard l(windows_mu_);
        windows_[spec.label] = w;
      }
      if (auto st = w->build(); !st) {
        forget_window(spec.label);
        return fail(st.error());
      }
      return std::shared_ptr<Window>(w);
    });
  }
  void forget_window(const std::string& label) {
    std::lock_guard l(windows_mu_);
    windows_.erase(label);
  }

  Result<std::vector<std::string>> pick(const DialogSpec& spec) override;
  Result<std::shared_ptr<Tray>> create_tray(const TraySpec& spec,
                                            std::function<void(const std::string&)> on_click) override;
  Status register_shortcut(std::string_view accelerator, std::function<void()> on_press) override;

  void exit(int code) override {
    post_gtk([this, code] {
      exit_code_ = code;
      gtk_main_quit();
    });
  }

  WebKitWebContext* context() const { return context_; }

  struct HeldAnswer {
    std::string bytes;
    std::shared_ptr<const OpenFile> file;  // instead of `bytes`, read as the page takes it
    std::chrono::steady_clock::time_point at;
  };
  // Keeps a byte answer for the page to fetch once; answers the ticket. Any thread.
  std::string hold_answer(shell::Value answer) {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) {
      std::fprintf(stderr, "no secure random source\n");
      std::abort();
    }
    std::string ticket;
    for (unsigned char b : raw) ticket += fmt::format("{:02x}", b);
    auto now = std::chrono::steady_clock::now();
    std::lock_guard l(answers_mu_);
    std::erase_if(answers_, [&](const auto& e) { return now - e.second.at > answer_lifetime; });
    auto file = answer.file();
    answers_[ticket] = {file ? std::string() : std::move(answer).text(), std::move(file), now};
    return ticket;
  }
  // The bytes of a ticket, handed over once.
  std::optional<HeldAnswer> take_answer(std::string_view ticket) {
    std::lock_guard l(answers_mu_);
    auto it = answers_.find(std::string(ticket));
    if (it == answers_.end()) return std::nullopt;
    auto held = std::move(it->second);
    answers_.erase(it);
    return held;
  }
  const Hooks& hooks() const { return *hooks_; }
  void on_message(GtkWin& win, JSCValue* value, WebKitScriptMessageReply* reply);
  // The test hooks: a script the desktop tests run in the main page once it has loaded, and one
  // they run in the notes page at every load (so that a reload shows).
  void on_loaded(GtkWin& win) {
    if (!win.view()) return;
    std::string script;
    if (win.label() == "main")
      script = std::exchange(test_eval_, {});
    else if (win.label() == "notes")
      script = test_eval_notes_;
    if (script.empty()) return;
    script += "\n;undefined";
    webkit_web_view_evaluate_javascript(
        win.view(), script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer) {
          GError* e = nullptr;
          if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &e))
            g_object_unref(v);
          if (e) {
            std::fprintf(stderr, "test script failed: %s\n", e->message);
            g_error_free(e);
          }
        },
        nullptr);
  }

 private:
  static gboolean drain(gpointer self) {
    auto* h = static_cast<GtkHost*>(self);
    std::function<void()> job;
    {
      std::lock_guard l(h->jobs_mu_);
      if (h->jobs_.empty()) return h->scheduled_ = false, G_SOURCE_REMOVE;
      job = std::move(h->jobs_.front());
      h->jobs_.pop_front();
    }
    job();
    std::lock_guard l(h->jobs_mu_);
    if (h->jobs_.empty()) return h->scheduled_ = false, G_SOURCE_REMOVE;
    return G_SOURCE_CONTINUE;
  }

  void deliver(std::optional<std::string> window, std::string_view event, std::string_view payload) {
    std::string script = fmt::format("window.__KELDRIN__ && window.__KELDRIN__.__deliver({}, {});",
                                     dump(Json(std::string(event))), payload);
    post_gtk([this, window = std::move(window), script = std::move(script)] {
      std::vector<std::shared_ptr<GtkWin>> targets;
      {
        std::lock_guard l(windows_mu_);
        for (auto& [label, w] : windows_)
          if (!window || label == *window) targets.push_back(w);
      }
      for (auto& w : targets) w->evaluate(script);
    });
  }

  Status build_context();
  static void serve(WebKitURISchemeRequest* request, gpointer);

  fs::path data_dir_;
  std::thread::id gtk_thread_;
  MainLoop commands_;
  // Set once the setup hook has run; page messages that come earlier wait for it on the main thread.
  std::atomic<bool> ready_{false};
  const Hooks* hooks_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  int exit_code_ = 0;
  std::string test_eval_;
  std::string test_eval_notes_;

  std::mutex jobs_mu_;
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;

  std::mutex windows_mu_;
  std::map<std::string, std::shared_ptr<GtkWin>> windows_;

  std::mutex answers_mu_;
  std::map<std::string, HeldAnswer> answers_;
  std::list<std::function<void()>> shortcuts_;
  std::vector<std::shared_ptr<GtkTray>> trays_;
};

// ---- windows

Status GtkWin::build() {
  auto* ucm = webkit_user_content_manager_new();
  // The bridge goes only into documents of our own scheme, before their scripts.
  static const char* const ours[] = {"keldrin://*/*", nullptr};
  std::string home;
  if (const char* h = std::getenv("HOME")) append_json_string(home, h);
  std::string source = replace_all(std::string(gtk::bridge_js), "__LABEL__", spec_.label);
  source = replace_all(std::move(source), "\"__HOME__\"", home.empty() ? "\"\"" : home);
  auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, ours, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "keldrin", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::keldrin",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     auto* w = static_cast<GtkWin*>(self);
                     w->host_.on_message(*w, value, reply);
                     return TRUE;
                   }),
                   this);

  // The bounce player starts a track once its bytes have arrived from the back end, which is later
  // than the click that asked for it: the view must not hold that start back as autoplay.
  auto* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", host_.context(),
                                       "user-content-manager", ucm, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(ucm);
  auto* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Our pages are flat 2D lists and forms. Drawn through the compositor, every frame of a long
  // list (a keystroke in a search, a scroll step) cost the web engine several times what painting
  // it directly does, most of all with software GL; painted directly, it keeps up with typing.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (env_is("KELDRIN_TEST_COMMANDS", "1"))
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  // Only our own pages are ever shown; every other address is refused, in any frame.
  g_signal_connect(
      view_, "decide-policy",
      G_CALLBACK(
          +[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) -> gboolean {
            if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
            if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
              webkit_policy_decision_ignore(d);
              return TRUE;
            }
            auto* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (own_page(uri))
              webkit_policy_decision_use(d);
            else
              webkit_policy_decision_ignore(d);
            return TRUE;
          }),
      nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                     auto* w = static_cast<GtkWin*>(self);
                     if (e == WEBKIT_LOAD_FINISHED) w->host_.on_loaded(*w);
                   }),
                   this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), spec_.title.c_str());
  // A window larger than the screen's free area would open with its edges cut off.
  int width = spec_.width, height = spec_.height;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0) width = std::min(width, std::max(area.width, spec_.min_width));
    if (area.height > 0) height = std::min(height, std::max(area.height, spec_.min_height));
  }
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  // Placed by us, a window opens whole on the screen; left to chance it may open half outside.
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  if (spec_.min_width > 0 || spec_.min_height > 0) {
    GdkGeometry g{};
    g.min_width = spec_.min_width;
    g.min_height = spec_.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_keep_above(GTK_WINDOW(window_), spec_.always_on_top);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* w = static_cast<GtkWin*>(self);
                     // A hidden main window comes back only through the tray; with no tray host
                     // to show it (stock GNOME has none), closing the main window quits.
                     if (w->label() == "main" && !tray_host_present()) {
                       w->host_.exit(0);
                       return TRUE;
                     }
                     return w->host_.hooks().close_requested && w->host_.hooks().close_requested(*w);
                   }),
                   this);
  // Ctrl+Q quits from any window, as everywhere on the desktop; the window sees it before the page.
  g_signal_connect(window_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer self) -> gboolean {
                     auto mods = e->state & gtk_accelerator_get_default_mod_mask();
                     if (mods != GDK_CONTROL_MASK || gdk_keyval_to_lower(e->keyval) != GDK_KEY_q) return FALSE;
                     static_cast<GtkWin*>(self)->host_.exit(0);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* w = static_cast<GtkWin*>(self);
                     std::string label = w->label();
                     w->forget();
                     w->host_.forget_window(label);
                   }),
                   this);
  webkit_web_view_load_uri(view_, (std::string(origin) + spec_.page).c_str());
  gtk_widget_show_all(window_);
  // GTK writes its own theme variant when it realizes the window; ours comes after.
  set_theme(spec_.dark ? std::optional<std::string>("dark") : std::nullopt);
  gtk_window_present(GTK_WINDOW(window_));
  return {};
}

// The frame follows the page's light or dark look; the system's choice when none is given.
void GtkWin::set_theme(const std::optional<std::string>& theme) {
  if (!window_) return;
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (gw && GDK_IS_X11_WINDOW(gw))
    gdk_x11_window_set_theme_variant(gw, theme ? const_cast<char*>(theme->c_str()) : nullptr);
}

void GtkWin::show() {
  host_.sync([this] {
    if (window_) gtk_widget_show(window_);
  });
}
void GtkWin::hide() {
  host_.sync([this] {
    if (window_) gtk_widget_hide(window_);
  });
}
void GtkWin::unminimize() {
  host_.sync([this] {
    if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
  });
}
void GtkWin::focus() {
  host_.sync([this] {
    if (window_) gtk_window_present(GTK_WINDOW(window_));
  });
}
void GtkWin::close() {
  host_.sync([this] {
    if (window_) gtk_widget_destroy(window_);
  });
}
Result<bool> GtkWin::is_visible() {
  return host_.sync([this]() -> Result<bool> {
    if (!window_) return fail("the window is closed");
    return gtk_widget_get_visible(window_) != FALSE;
  });
}
Status GtkWin::set_always_on_top(bool on) {
  return host_.sync([this, on]() -> Status {
    if (!window_) return fail("the window is closed");
    gtk_window_set_keep_above(GTK_WINDOW(window_), on);
    return {};
  });
}
Status GtkWin::set_inner_size(int width, int height) {
  return host_.sync([this, width, height]() -> Status {
    if (!window_) return fail("the window is closed");
    if (width <= 0 || height <= 0) return fail(fmt::format("invalid window size {}x{}", width, height));
    gtk_window_resize(GTK_WINDOW(window_), width, height);
    return {};
  });
}
// X11 has no full-screen spaces: the closest is a window on every workspace.
void GtkWin::set_float_over_fullscreen(bool on) {
  host_.sync([this, on] {
    if (!window_) return;
    if (on)
      gtk_window_stick(GTK_WINDOW(window_));
    else
      gtk_window_unstick(GTK_WINDOW(window_));
  });
}

// ---- tray

void GtkMenuEntry::set_text(std::string_view text) {
  host_.sync([this, t = std::string(text)] { gtk_menu_item_set_label(GTK_MENU_ITEM(item_), t.c_str()); });
}
void GtkMenuEntry::set_enabled(bool on) {
  host_.sync([this, on] { gtk_widget_set_sensitive(item_, on); });
}
void GtkTray::set_title(std::string_view title) {
  // The timer sends its text every second; only a change goes out over the session bus.
  {
    std::lock_guard l(title_mu_);
    if (title == title_) return;
    title_ = title;
  }
  host_.sync([this, t = std::string(title)] { app_indicator_set_label(indicator_, t.c_str(), t.c_str()); });
}

namespace {
constexpr const char* blank_icon = "keldrin-blank";

// The indicator insists on an icon; a transparent one leaves the title text as all that shows.
// It is named by its full path: a theme folder of our own trips the indicator's fallback code.
Result<std::string> blank_icon_file() {
  std::string dir = fmt::format("{}/{}/icons", g_get_user_runtime_dir(), config::bundle_id);
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return fail(fmt::format("cannot create {}", dir));
  std::string file = fmt::format("{}/{}.png", dir, blank_icon);
  if (g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)) return file;
  GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 22, 22);
  if (!pix) return fail("cannot make the tray icon");
  gdk_pixbuf_fill(pix, 0x00000000);
  std::string tmp = fmt::format("{}.{}.tmp", file, ::getpid());
  GError* err = nullptr;
  bool ok = gdk_pixbuf_save(pix, tmp.c_str(), "png", &err, nullptr);
  g_object_unref(pix);
  if (!ok) {
    std::string text = err ? err->message : "cannot write the tray icon";
    g_clear_error(&err);
    return fail(text);
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) return fail(fmt::format("cannot write {}", file));
  return file;
}
}  // namespace

Result<std::shared_ptr<Tray>> GtkHost::create_tray(const TraySpec& spec,
                                                   std::function<void(const std::string&)> on_click) {
  return sync([&]() -> Result<std::shared_ptr<Tray>> {
    // Without the icon file the entry still works; only a placeholder image may show.
    auto icon = blank_icon_file();
    AppIndicator* indicator = app_indicator_new(spec.id.c_str(), icon ? icon->c_str() : "",
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return fail("could not create the tray entry");
    auto tray = std::make_shared<GtkTray>(*this, indicator, spec.title);
    // Clicks come on the GTK thread and are handled on the main thread, as commands are.
    auto* handler = new std::function<void(const std::string&)>(  // lives with the process
        [this, f = std::make_shared<std::function<void(const std::string&)>>(std::move(on_click))](
            const std::string& id) { post_main([f, id] { (*f)(id); }); });
    GtkWidget* menu = gtk_menu_new();
    for (const auto& e : spec.menu) {
      if (e.id.empty()) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* item = gtk_menu_item_new_with_label(e.text.c_str());
      gtk_widget_set_sensitive(item, e.enabled);
      tray->clicks_.emplace_back(handler, e.id);
      using Click = std::pair<std::function<void(const std::string&)>*, std::string>;
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                         auto* click = static_cast<Click*>(p);
                         (*click->first)(click->second);
                       }),
                       &tray->clicks_.back());
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      tray->items_[e.id] = std::make_shared<GtkMenuEntry>(*this, item);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_title(indicator, spec.tooltip.c_str());
    app_indicator_set_label(indicator, spec.title.c_str(), spec.title.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    trays_.push_back(tray);
    return std::shared_ptr<Tray>(tray);
  });
}

// ---- shortcuts

namespace {
// A held key repeats its press; a shortcut acts once per press of the keys. The root window's
// key events come only from our grabs, and this filter sees them before the key binder does.
GdkFilterReturn drop_repeated_grab_keys(GdkXEvent* xev, GdkEvent*, gpointer) {
  static std::set<unsigned> down;
  auto* e = static_cast<XEvent*>(xev);
  if (e->type != KeyPress && e->type != KeyRelease) return GDK_FILTER_CONTINUE;
  if (e->xkey.window != DefaultRootWindow(e->xkey.display)) return GDK_FILTER_CONTINUE;
  if (e->type == KeyRelease) {
    down.erase(e->xkey.keycode);
    return GDK_FILTER_CONTINUE;
  }
  return down.insert(e->xkey.keycode).second ? GDK_FILTER_CONTINUE : GDK_FILTER_REMOVE;
}
}  // namespace

Status GtkHost::register_shortcut(std::string_view accelerator, std::function<void()> on_press) {
  return sync([&]() -> Status {
    // Presses come on the GTK thread and are handled on the main thread, as commands are.
    shortcuts_.push_back([this, f = std::move(on_press)] { post_main(f); });
    bool ok = keybinder_bind(
        std::string(accelerator).c_str(),
        +[](const char*, void* p) { (*static_cast<std::function<void()>*>(p))(); }, &shortcuts_.back());
    if (!ok) {
      shortcuts_.pop_back();
      return fail("the system refused it or another program holds it");
    }
    return {};
  });
}

// ---- dialogs

Result<std::vector<std::string>> GtkHost::pick(const DialogSpec& spec) {
  if (on_main_thread() || on_gtk_thread()) return fail("a native dialog cannot be waited for on the main thread");
  using Answer = std::promise<Result<std::vector<std::string>>>;
  auto done = std::make_shared<Answer>();
  auto answer = done->get_future();
  post_gtk([spec, done] {
    auto action = spec.pick == DialogSpec::Pick::folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                        : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* d =
        gtk_file_chooser_native_new(spec.title.c_str(), nullptr, action, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_select_multiple(chooser, spec.multiple);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    for (const auto& f : spec.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        std::string lower = ext, upper = ext;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
        if (upper != lower) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
    if (!spec.start_dir.empty()) gtk_file_chooser_set_current_folder(chooser, spec.start_dir.c_str());
    g_signal_connect(d, "response", G_CALLBACK((+[](GtkNativeDialog* dialog, gint response, gpointer p) {
                       auto* done = static_cast<std::shared_ptr<Answer>*>(p);
                       std::vector<std::string> paths;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
                         for (GSList* f = files; f; f = f->next) {
                           if (char* path = g_file_get_path(G_FILE(f->data))) {
                             paths.emplace_back(path);
                             g_free(path);
                           }
                         }
                         g_slist_free_full(files, g_object_unref);
                       }
                       (*done)->set_value(std::move(paths));
                       delete done;
                       g_object_unref(dialog);
                     })),
                     new std::shared_ptr<Answer>(done));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  });
  return answer.get();
}

// ---- pages and messages

namespace {

void finish_not_found(WebKitURISchemeRequest* request, const std::string& path) {
  GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", path.c_str());
  webkit_uri_scheme_request_finish_error(request, e);
  g_error_free(e);
}

// The bytes go to the page as they are: no Base64 or JSON on the way. A file is read as WebKit
// takes it, on GIO's threads (a regular file can't be polled), never whole in memory.
void finish_bytes(WebKitURISchemeRequest* request, GtkHost::HeldAnswer held) {
  GInputStream* stream = nullptr;
  gint64 size = 0;
  GBytes* data = nullptr;
  if (held.file) {
    int fd = ::dup(held.file->fd());
    if (fd < 0) {
      GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "the file could not be read");
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    // The duplicate shares the file position, which stays at 0: the answer reads only by offset.
    stream = g_unix_input_stream_new(fd, TRUE);
    size = static_cast<gint64>(held.file->size());
  } else {
    auto* bytes = new std::string(std::move(held.bytes));
    data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                      +[](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    stream = g_memory_input_stream_new_from_bytes(data);
    size = static_cast<gint64>(g_bytes_get_size(data));
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "application/octet-stream");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  if (data) g_bytes_unref(data);
}

}  // namespace

void GtkHost::serve(WebKitURISchemeRequest* request, gpointer self) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::string path =
      webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (uri.starts_with(origin) && path.starts_with(answer_path)) {
    auto held = static_cast<GtkHost*>(self)->take_answer(std::string_view(path).substr(answer_path.size()));
    if (!held) return finish_not_found(request, path);
    return finish_bytes(request, std::move(*held));
  }
  if (path.empty() || path == "/") path = "/index.html";
  const resources::Resource* page = uri.starts_with(origin) ? find_page(path) : nullptr;
  if (!page) return finish_not_found(request, path);
  GInputStream* stream = g_memory_input_stream_new_from_data(page->bytes.data(), page->bytes.size(), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, page->bytes.size());
  auto type = std::string(mime_type(path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // Headers given here replace the response's own, its type among them: without the type in
  // them, "nosniff" makes WebKit refuse every script and style sheet.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (type.starts_with("text/html"))
    soup_message_headers_append(headers, "Content-Security-Policy",
                                page_policy().c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkHost::on_message(GtkWin& win, JSCValue* value, WebKitScriptMessageReply* reply) {
  // Messages count only from our own pages.
  if (!win.view() || !own_page(webkit_web_view_get_uri(win.view())) ||
      std::string_view(webkit_web_view_get_uri(win.view())).starts_with("about:")) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return;
  }
  JSCContext* ctx = jsc_value_get_context(value);
  g_object_ref(ctx);
  webkit_script_message_reply_ref(reply);
  auto respond = [this, ctx, reply](shell::Answer a) {
    std::string text;
    if (a && a->is_bytes()) {
      // Bytes do not go through the message channel, which carries text only: the page
      // fetches them from our scheme by the ticket.
      text = "{\"ok\":true,\"bytes\":\"" + hold_answer(std::move(*a)) + "\"}";
    } else if (a) {
      text = "{\"ok\":true,\"value\":" + std::move(*a).text() + "}";
    } else {
      text = "{\"ok\":false,\"error\":";
      append_json_string(text, a.error());
      text += '}';
    }
    // The answer crosses to the page as its JSON text, parsed there: a value carried across as
    // an object would reach the page with its keys in no fixed order.
    post_gtk([ctx, reply, text = std::move(text)] {
      JSCValue* v = jsc_value_new_string(ctx, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  };

  char* text = jsc_value_to_string(value);
  auto msg = shell::read_body(text ? text : "");
  g_free(text);
  if (!msg && msg.error().find("nested") != std::string::npos) return respond(fail(msg.error()));
  if (!msg || !msg->is_object()) return respond(fail("malformed message"));
  auto kind = msg->value("kind", "");
  if (kind == "invoke") {
    shell::Call call;
    call.name = msg->value("cmd", "");
    call.args = msg->contains("args") ? (*msg)["args"] : Json::object();
    call.window = win.label();
    auto dispatch = [this, call = std::move(call), respond = std::move(respond)]() mutable {
      std::string name = call.name;
      if (!hooks_->dispatcher->dispatch(std::move(call), respond)) respond(fail(shell::not_found(name)));
    };
    // No command runs before the setup hook has registered what commands use.
    if (ready_.load())
      dispatch();
    else
      post_main(std::move(dispatch));
    return;
  }
  if (kind == "window") {
    auto op = msg->value("op", "");
    if (op == "setSize") {
      auto w = msg->value("width", 0.0), h = msg->value("height", 0.0);
      auto st = win.set_inner_size(static_cast<int>(w), static_cast<int>(h));
      return respond(st ? shell::Answer(shell::Value()) : fail(st.error()));
    }
    if (op == "setTheme") {
      auto t = (*msg)["theme"];
      if (!t.is_null() && t != "dark" && t != "light")
        return respond(fail("the theme is \"dark\", \"light\" or null"));
      win.set_theme(t.is_null() ? std::nullopt : std::optional<std::string>(t.get<std::string>()));
      return respond(shell::Value());
    }
  }
  respond(fail("unknown message"));
}

Status GtkHost::build_context() {
  auto base = data_dir_ / "webview";
  auto cache = data_dir_ / "webview-cache";
  // Local storage and the rest of the pages' data persist under the data folder.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (!context_) return fail("could not create the web context");
  webkit_web_context_register_uri_scheme(context_, scheme, &GtkHost::serve, this, nullptr);
  auto* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  return {};
}

Result<int> GtkHost::run(const Hooks& hooks) {
  hooks_ = &hooks;
  gtk_thread_ = std::this_thread::get_id();
  auto lock = InstanceLock::acquire(data_dir_);
  if (!lock) {
    if (!lock.error().busy) return fail(lock.error().text);
    // Launched again: the running program comes forward instead.
    if (auto st = notify_running(data_dir_); !st)
      return fail(fmt::format("{} ({})", lock.error().text, st.error()));
    return 0;
  }
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  keybinder_init();
  set_default_icons();
  gdk_window_add_filter(nullptr, drop_repeated_grab_keys, nullptr);
  if (auto st = build_context(); !st) return fail(st.error());
  if (env_is("KELDRIN_TEST_COMMANDS", "1")) {
    if (const char* js = std::getenv("KELDRIN_TEST_EVAL")) test_eval_ = js;
    if (const char* js = std::getenv("KELDRIN_TEST_EVAL_NOTES")) test_eval_notes_ = js;
  }

  std::thread([this] { commands_.run(); }).detach();
  auto listener = LaunchListener::start(data_dir_, [this] { post_main([this] { hooks_->reopen(); }); });
  if (!listener) std::fprintf(stderr, "could not listen for later launches: %s\n", listener.error().c_str());

  g_unix_signal_add(
      SIGTERM,
      +[](gpointer self) -> gboolean { return static_cast<GtkHost*>(self)->exit(0), G_SOURCE_REMOVE; }, this);
  g_unix_signal_add(
      SIGINT,
      +[](gpointer self) -> gboolean { return static_cast<GtkHost*>(self)->exit(0), G_SOURCE_REMOVE; }, this);

  // When the loop is ready: the main window first, then the setup hook on the main thread, while
  // the window goes on loading its page.
  post_gtk([this] {
    WindowSpec main;
    main.label = "main";
    main.page = "index.html";
    main.title = std::string(config::main_title);
    main.width = config::main_width;
    main.height = config::main_height;
    main.min_width = config::main_min_width;
    main.min_height = config::main_min_height;
    main.dark = true;
    if (auto w = create_window(main); !w) {
      std::fprintf(stderr, "error while building Keldrin: %s\n", w.error().c_str());
      exit_code_ = 1;
      return gtk_main_quit();
    }
    post_main([this] {
      if (!hooks_->setup()) return exit(1);
      ready_.store(true);
    });
  });
  gtk_main();
  // The program ends here without waiting for background work.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(exit_code_);
}

}  // namespace

std::unique_ptr<Host> make_gtk_host(fs::path data_dir) {
  return std::make_unique<GtkHost>(std::move(data_dir));
}

}  // namespace keldrin::host

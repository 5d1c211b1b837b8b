/*
 * Builds the tray entry from a transparent icon, a text label and a GTK menu, and ties system-wide
 * keys to callbacks. The icon file must exist before the entry is created, and the entry is made
 * active last, once its menu is attached. Menu entries with an id get a handle whose changes are
 * handed to the GTK main thread, so the rest of the program need not be on it. Clicks travel the
 * other way, from the GTK signal through a small context to the callback.
 */
#include "host/gtk/indicator.h"

#include <fmt/format.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>

#include <list>
#include <mutex>

#include "shell/config.h"

namespace keldrin::host::gtk {

namespace {

// Runs `fn` on the GTK main thread: at once when already there.
void on_main(std::function<void()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  // The function moves to the heap because it may run after this call has returned; the last
  // callback deletes it afterwards. G_SOURCE_REMOVE makes it run once and not at each turn of the
  // loop.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

constexpr const char* blank_icon = "keldrin-blank";

// The indicator insists on an icon: a fully transparent one leaves only the title visible.
Result<std::string> blank_icon_dir() {
  std::string dir = fmt::format("{}/{}", g_get_user_runtime_dir(), config::bundle_id);
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return fail(fmt::format("cannot create {}", dir));
  std::string file = fmt::format("{}/{}.png", dir, blank_icon);
  if (g_file_test(file.c_str(), G_FILE_TEST_EXISTS)) return dir;
  GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 22, 22);
  // A new pixbuf holds undefined pixels, so the fill is needed. The last byte is the alpha, and 0
  // makes all 22 by 22 pixels transparent.
  gdk_pixbuf_fill(pix, 0x00000000);
  GError* err = nullptr;
  // Written under a name with the process id and then renamed, so that a reader sees either no
  // icon or a whole one.
  std::string tmp = fmt::format("{}.{}.tmp", file, getpid());
  bool ok = gdk_pixbuf_save(pix, tmp.c_str(), "png", &err, nullptr);
  g_object_unref(pix);
  if (!ok) {
    std::string text = err ? err->message : "cannot write the tray icon";
    g_clear_error(&err);
    return fail(text);
  }
  if (g_rename(tmp.c_str(), file.c_str()) != 0) return fail(fmt::format("cannot write {}", file));
  return dir;
}

class Item : public MenuItem {
 public:
  // Takes its own reference, so the widget stays valid while a handle exists, even if the menu has
  // let go of it.
  explicit Item(GtkWidget* w) : widget_(GTK_WIDGET(g_object_ref(w))) {}
  ~Item() override {
    on_main([w = widget_] { g_object_unref(w); });
  }
  void set_text(std::string_view text) override {
    on_main([w = widget_, t = std::string(text)] { gtk_menu_item_set_label(GTK_MENU_ITEM(w), t.c_str()); });
  }
  void set_enabled(bool on) override {
    on_main([w = widget_, on] { gtk_widget_set_sensitive(w, on); });
  }

 private:
  GtkWidget* widget_;
};

class Indicator : public Tray {
 public:
  Indicator(AppIndicator* ind, std::string title) : ind_(ind), title_(std::move(title)) {}
  void set_title(std::string_view title) override {
    // The page sends the timer's text every second; only a real change goes out over the bus.
    {
      // Comparing and replacing under one lock means that two callers with the same new text send
      // it only once.
      std::lock_guard l(mu_);
      if (title == title_) return;
      title_ = title;
    }
    on_main([this, t = std::string(title)] { app_indicator_set_label(ind_, t.c_str(), ""); });
  }
  std::shared_ptr<MenuItem> item(std::string_view id) override {
    for (auto& [item_id, item] : items_)
      if (item_id == id) return item;
    return nullptr;
  }

  AppIndicator* ind_;  // lives as long as the process
  std::vector<std::pair<std::string, std::shared_ptr<Item>>> items_;
  std::function<void(const std::string&)> on_click;
  std::list<std::string> ids;  // stable addresses for the signal handlers

 private:
  std::mutex mu_;
  std::string title_;
};

}  // namespace

Result<std::shared_ptr<Tray>> make_indicator(const TraySpec& spec,
                                             std::function<void(const std::string&)> on_click) {
  auto icons = blank_icon_dir();
  if (!icons) return fail(icons.error());
  AppIndicator* ind = app_indicator_new_with_path(spec.id.c_str(), blank_icon,
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icons->c_str());
  if (!ind) return fail("cannot create the tray entry");
  app_indicator_set_title(ind, spec.tooltip.c_str());
  app_indicator_set_label(ind, spec.title.c_str(), "");

  auto tray = std::make_shared<Indicator>(ind, spec.title);
  tray->on_click = std::move(on_click);
  GtkWidget* menu = gtk_menu_new();
  for (const auto& e : spec.menu) {
    GtkWidget* w =
        e.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(e.text.c_str());
    gtk_widget_set_sensitive(w, e.enabled);
    gtk_widget_set_name(w, e.id.c_str());
    if (!e.id.empty()) {
      tray->items_.emplace_back(e.id, std::make_shared<Item>(w));
      // The id is stored before the context takes its address; the closure's destroy callback
      // deletes the context, not the id.
      tray->ids.push_back(e.id);
      struct Ctx {
        Indicator* tray;
        const std::string* id;
      };
      g_signal_connect_data(
          w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
            auto* c = static_cast<Ctx*>(p);
            if (c->tray->on_click) c->tray->on_click(*c->id);
          }),
          new Ctx{tray.get(), &tray->ids.back()}, [](gpointer p, GClosure*) { delete static_cast<Ctx*>(p); },
          GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(ind, GTK_MENU(menu));
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  return std::shared_ptr<Tray>(tray);
}

Status bind_shortcut(std::string_view accelerator, std::function<void()> on_press) {
  // A function-local static is initialised once, so keybinder starts with the first shortcut and
  // not again for later ones.
  static bool ready = (keybinder_init(), true);
  (void)ready;
  // On the heap because presses come after this call has ended; the last callback deletes it when
  // the binding is dropped.
  auto* fn = new std::function<void()>(std::move(on_press));
  std::string key(accelerator);
  if (!keybinder_bind_full(
          key.c_str(), [](const char*, void* p) { (*static_cast<std::function<void()>*>(p))(); }, fn,
          [](void* p) { delete static_cast<std::function<void()>*>(p); })) {
    return fail("the key is held by another program or cannot be grabbed");
  }
  return {};
}

}  // namespace keldrin::host::gtk

#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "host/app.h"

// The tray entry and the global shortcuts of the desktop program. Both must be created on the
// GTK main thread after gtk_init.
namespace keldrin::host::gtk {

// A status-notifier entry that shows only its title text (its icon is a transparent square),
// with the menu of `spec`; `on_click` gets the id of an activated item on the main thread.
Result<std::shared_ptr<Tray>> make_indicator(const TraySpec& spec,
                                             std::function<void(const std::string&)> on_click);

// Grabs a system-wide key ("<Control><Alt>Return"); `on_press` runs on the main thread at every
// press, never at a release. Fails when another program holds the key or it does not parse.
Status bind_shortcut(std::string_view accelerator, std::function<void()> on_press);

}  // namespace keldrin::host::gtk

#pragma once
#include <filesystem>
#include <memory>

#include "host/host.h"

namespace keldrin::host {

// The desktop host: GTK 3 windows with WebKitGTK views showing the embedded pages on the
// "keldrin" scheme, a tray entry, global shortcuts and native file choosers.
std::unique_ptr<Host> make_gtk_host(std::filesystem::path data_dir);

}  // namespace keldrin::host

#pragma once
#include <filesystem>
#include <memory>

#include "host/host.h"

namespace keldrin::host {

// The loopback host: the back end and the embedded pages served to a browser on 127.0.0.1.
// Dialogs answer from a queue that a test fills (only with `test_dialogs`); window, tray and
// shortcut calls are recorded and succeed.
struct WebOptions {
  std::filesystem::path data_dir;
  int port = 0;  // 0: a free port
  bool test_dialogs = false;
};

std::unique_ptr<Host> make_web_host(WebOptions options);

}  // namespace keldrin::host

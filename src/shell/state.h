#pragma once
#include <memory>
#include <string>
#include <vector>

#include "host/app.h"

// Shared state objects of the shell, registered empty at start-up (see run.cpp for the order).
namespace keldrin::shell {

// The tray entry, once the setup hook has built it.
struct TrayState {
  std::shared_ptr<host::Tray> tray;
  // The shortcut actions another program holds the keys of; the menu says so beside them.
  std::vector<std::string> taken;
};

// The tray's start-detected menu item, once the setup hook has built the menu.
struct DetectItem {
  std::shared_ptr<host::MenuItem> item;
};

}  // namespace keldrin::shell

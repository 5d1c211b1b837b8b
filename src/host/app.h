#pragma once
#include <filesystem>
#include <string_view>

#include "core/json.h"

namespace keldrin::host {

// The application as the subsystems see it: events to the pages and the data folder.
// The desktop and the loopback hosts each implement it.
class App {
 public:
  virtual ~App() = default;
  // Sends an event to every window.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // Sends an event to one window ("main" or "notes").
  virtual void emit_to(std::string_view window, std::string_view event, const Json& payload) = 0;
  virtual const std::filesystem::path& data_dir() const = 0;
};

}  // namespace keldrin::host

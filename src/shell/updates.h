#pragma once
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "shell/updater.h"

// The application's own version, the update check and the install in place with its restart.
namespace keldrin::updates {

struct Settings {
  FeedSettings feed;
  // The running program inside its bundle; empty: the executable of this process.
  std::filesystem::path executable;
  // Starts the installed program in place of this one; empty: exec_restart.
  std::function<Status(const std::filesystem::path& executable)> restart;
};

// What the commands use; tests replace it.
void configure(Settings settings);
Settings settings();

// {"name", "version"} of the running application.
OJson app_info();
// The offer {"date", "notes", "version"} of a newer version, or null.
Result<Json> app_check_update();
// Downloads, verifies and installs the newer version, then restarts; answers only when it cannot.
Result<Json> app_install_update();

// Unpacks a verified gzip tar archive beside the installed contents and exchanges the two.
Status install_in_place(std::string_view archive);

// Replaces this process with the program at `executable`, keeping the arguments; answers only on failure.
Status exec_restart(const std::filesystem::path& executable);

}  // namespace keldrin::updates

#include "shell/run.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "artist/artist.h"
#include "community/community.h"
#include "content/start.h"
#include "content/watch.h"
#include "core/config.h"
#include "core/mutex.h"
#include "host/pages.h"
#include "library/library.h"
#include "library/scan.h"
#include "library/watcher.h"
#include "phone/phone.h"
#include "sessions/ableton.h"
#include "sessions/livetime.h"
#include "shell/commands.h"
#include "shell/setup.h"
#include "shell/state.h"
#include "shell/windows.h"
#include "shell/wiring.h"

namespace keldrin {

namespace shell {

Status setup_hook(host::App& app) {
  // The test-command switch also makes a test build: its keyring items stay apart from the user's,
  // and the SoundCloud client may be pointed at a loopback stand-in.
  const char* test_commands = std::getenv("KELDRIN_TEST_COMMANDS");
  setup::TEST_BUILD = config::bundle_id.ends_with(".test") || (test_commands && std::string_view(test_commands) == "1");
  wire_library();
  auto lib = Library::open(app.data_dir());
  if (!lib) return fail(lib.error());
  {
    auto conn = (*lib)->conn.lock();
    if (auto st = setup::migrate(*conn); !st) return st;
  }
  app.manage(*lib);
  community::use_library(*lib);
  host::set_picture_origin([] { return community::backend().base; });
  watcher::restart(app);
  library::request_scan(app);
  ableton::start(app);
  livetime::start(app);
  artist::start(app);
  content::start(app);
  if (auto st = phone::start(app); !st) return st;
  community::start(app);
  register_shortcuts(app);
  return build_tray(app);
}

void show_main(host::App& app) {
  auto w = app.window("main");
  if (!w) return;
  w->show();
  w->unminimize();
  w->focus();
}

bool close_requested(host::Window& window) {
  if (window.label() != "main") return false;
  window.hide();
  return true;
}

// Shared state objects, registered empty in this order before the application is built:
// TrayState, DetectItem, then the library folder watcher, the Live detector, the companion
// sync-folder watcher and the content inbox watcher, each by the subsystem that owns it.
void register_state(host::App& app) {
  app.manage(std::make_shared<Mutex<shell::TrayState>>());
  app.manage(std::make_shared<Mutex<shell::DetectItem>>());
  app.manage(std::make_shared<Mutex<watcher::Watcher>>());
  app.manage(std::make_shared<Mutex<ableton::Detector>>());
  app.manage(std::make_shared<Mutex<artist::SyncWatch>>());
  app.manage(std::make_shared<Mutex<content::ContentWatch>>());
}

}  // namespace shell

int run(host::Host& host) {
  shell::register_state(host);
  shell::Dispatcher dispatcher(host, shell::table_for_this_run());
  host::Hooks hooks;
  hooks.setup = [&host]() -> Status {
    auto st = shell::setup_hook(host);
    if (!st) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                   st.error().c_str());
      std::fflush(stderr);
    }
    return st;
  };
  hooks.close_requested = shell::close_requested;
  hooks.reopen = [&host] { shell::show_main(host); };
  hooks.dispatcher = &dispatcher;
  auto code = host.run(hooks);
  if (!code) {
    std::fprintf(stderr, "error while building Keldrin: %s\n", code.error().c_str());
    return 1;
  }
  return *code;
}

}  // namespace keldrin

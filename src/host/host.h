#pragma once
#include <functional>

#include "core/result.h"
#include "host/app.h"
#include "host/dispatch.h"

namespace keldrin::host {

// What start-up gives a host to run with.
struct Hooks {
  // Runs once on the main thread when the event loop is ready and the main window exists; no
  // command is handled before it returns. A failure ends the program with status 1.
  std::function<Status()> setup;
  // A window's close button or menu: true keeps the window open (the handler hides it itself).
  std::function<bool(Window&)> close_requested;
  // The program was launched again while running.
  std::function<void()> reopen;
  shell::Dispatcher* dispatcher = nullptr;
};

// An application handle that also owns the event loop: the desktop program or the loopback host.
class Host : public App {
 public:
  // Builds the application and runs its event loop on the calling thread until `exit`. Answers
  // the exit status, or the text of why the application could not be built.
  virtual Result<int> run(const Hooks& hooks) = 0;
};

}  // namespace keldrin::host

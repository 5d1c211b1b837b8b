// Every test opens and scans its library with the steps the program wires in at start-up.
#include "shell/wiring.h"

namespace {
const bool wired = (keldrin::shell::wire_library(), true);
}  // namespace

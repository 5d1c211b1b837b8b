#pragma once
#include <vector>

#include "host/dispatch.h"

namespace keldrin::shell {

// The program's commands, in table order.
const std::vector<Command>& commands();

// Small commands that the host tests drive through the real programs; only in the table when the
// process was started with KELDRIN_TEST_COMMANDS=1.
const std::vector<Command>& probe_commands();

// The table of this run: the program's commands, then the probes when they are switched on.
std::vector<Command> table_for_this_run();

}  // namespace keldrin::shell

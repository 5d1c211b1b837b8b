#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace keldrin::process {

struct Output {
  int exit_code = -1;  // -1 when ended by a signal
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct Options {
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};
  std::optional<std::string> input;  // written to the child's standard input, then closed
};

// Variables set for a child alone, over this process's environment.
using Env = std::vector<std::pair<std::string, std::string>>;

// Runs a program by argument vector (never through a shell), captures both outputs and waits
// for it; a child that outlives the time-out is killed and reaped. Fails only when it cannot start.
Result<Output> run(const std::vector<std::string>& argv, const Options& opt = {});
// The same, with `env` set in the child's environment.
Result<Output> run(const std::vector<std::string>& argv, const Options& opt, const Env& env);

struct Streamed {
  int exit_code = -1;  // -1 when ended by a signal
  std::string err;     // the whole standard error
};

// Runs a program by argument vector for as long as it takes, handing each line of its standard
// output (without "\n") to `on_line` as it arrives while standard error is collected at the same
// time. The child is killed when the calling thread dies, so it must wait here to the end (it
// does). Fails when the program cannot start or cannot be waited for.
Result<Streamed> run_streaming(const std::vector<std::string>& argv,
                               const std::function<void(std::string_view line)>& on_line);

// Starts a program and returns at once; a background thread reaps it so no zombie stays.
Status spawn_detached(const std::vector<std::string>& argv);

// The path of a program on the search path, or none.
std::optional<std::string> find_on_path(const std::string& name);

}  // namespace keldrin::process

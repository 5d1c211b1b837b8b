#pragma once
#include <gtest/gtest.h>

#include <string>

#include "core/process.h"

namespace keldrin::testing {

// A shell line that builds a fixture: a failure fails the test with the line and its standard
// error. Gives the standard output.
inline std::string sh(const std::string& cmd, const process::Options& opt = {}) {
  auto r = process::run({"sh", "-c", cmd}, opt);
  EXPECT_TRUE(r && r->exit_code == 0) << cmd << "\n" << (r ? r->err : r.error());
  return r ? r->out : std::string();
}

}  // namespace keldrin::testing

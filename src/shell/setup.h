#pragma once
#include <atomic>

namespace keldrin::setup {

// Whether this is a test build (its bundle identifier ends in ".test"); set once at start-up,
// before anything reads it. Test builds keep keychain items of their own.
inline std::atomic<bool> TEST_BUILD{false};

}  // namespace keldrin::setup

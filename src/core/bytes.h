#pragma once
#include <string>

namespace keldrin {

// Raw bytes that a command answers instead of JSON; the hosts hand them to the page as an
// ArrayBuffer, unchanged.
struct Bytes {
  std::string data;
};

}  // namespace keldrin

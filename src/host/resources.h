#pragma once
#include <string_view>
#include <vector>

// The pages of web/, compiled into the program.
namespace keldrin::resources {

struct Resource {
  std::string_view path;  // "/index.html"
  std::string_view bytes;
};

const std::vector<Resource>& all();

// The application icon's images ("/32x32.png", ...), in the desktop program only.
const std::vector<Resource>& icons();

}  // namespace keldrin::resources

#include "host/pages.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace keldrin::host {

const resources::Resource* find_page(std::string_view path) {
  for (const auto& r : resources::all())
    if (r.path == path) return &r;
  return nullptr;
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    std::string ext(path.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, type] : types)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::string insert_first(std::string_view html, std::string_view tag) {
  std::size_t at = 0;
  if (html.starts_with("\xEF\xBB\xBF")) at = 3;
  while (at < html.size() && std::isspace(static_cast<unsigned char>(html[at]))) ++at;
  static constexpr std::string_view doctype = "<!doctype";
  bool has_doctype = html.size() - at >= doctype.size() &&
                     std::equal(doctype.begin(), doctype.end(), html.begin() + at, [](char a, char b) {
                       return a == std::tolower(static_cast<unsigned char>(b));
                     });
  if (has_doctype) {
    auto end = html.find('>', at);
    at = end == std::string_view::npos ? html.size() : end + 1;
  } else {
    at = 0;
  }
  std::string out;
  out.reserve(html.size() + tag.size());
  out.append(html.substr(0, at)).append(tag).append(html.substr(at));
  return out;
}

}  // namespace keldrin::host

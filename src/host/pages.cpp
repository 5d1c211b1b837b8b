/*
 * Prepares embedded pages for serving: finds the file, names its media type, builds its security
 * policy and places a tag early in its markup. The policy is built anew at each call, from the
 * fixed text plus the picture origin that start-up registered. That registered function is the
 * only state here that changes, and a mutex guards it.
 */
#include "host/pages.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <utility>

#include "core/config.h"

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
  // The dot must lie in the last path segment: "/v1.2/readme" has a "/" after its dot and so
  // counts as having no extension. The extension is lowered before the lookup, so "/A.PNG" finds
  // ".png".
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    std::string ext(path.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, type] : types)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

namespace {

std::mutex picture_mu;
std::function<std::string()> picture_origin;

// Only the scheme, host and port of an http(s) address, or nothing: the value lands inside the
// policy, where a space or ";" would add sources or directives of its own.
std::string origin_of(std::string_view base) {
  std::string_view scheme;
  for (std::string_view s : {"https://", "http://"})
    if (base.starts_with(s)) scheme = s;
  if (scheme.empty()) return {};
  // The search starts behind the scheme, whose own slashes would end it at once. A rest of
  // "host:8443/api" is cut to "host:8443"; one with a character outside the list below, such as
  // "@", gives nothing.
  auto end = base.find_first_of("/?#", scheme.size());
  std::string_view out = base.substr(0, end);
  if (out.size() == scheme.size()) return {};
  for (char c : out.substr(scheme.size()))
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view(".-:[]").find(c) == std::string_view::npos) return {};
  return std::string(out);
}

}  // namespace

void set_picture_origin(std::function<std::string()> origin) {
  std::lock_guard l(picture_mu);
  picture_origin = std::move(origin);
}

std::string page_policy() {
  std::function<std::string()> fn;
  {
    std::lock_guard l(picture_mu);
    // Copied under the lock and called after it, because the function may block and
    // set_picture_origin needs the same mutex.
    fn = picture_origin;
  }
  std::string policy(content_security_policy);
  // Before start-up sets it, the build's backend.
  const std::string origin = origin_of(fn ? fn() : std::string(config::community_base_url));
  if (origin.empty()) return policy;
  constexpr std::string_view images = "img-src 'self' data: blob:";
  // This text must match the start of `img-src` in the policy constant exactly: if the two drift
  // apart, the origin is left out without an error.
  if (auto at = policy.find(images); at != std::string::npos) policy.insert(at + images.size(), " " + origin);
  return policy;
}

std::string insert_first(std::string_view html, std::string_view tag) {
  std::size_t at = 0;
  if (html.starts_with("\xEF\xBB\xBF")) at = 3;
  while (at < html.size() && std::isspace(static_cast<unsigned char>(html[at]))) ++at;
  static constexpr std::string_view doctype = "<!doctype";
  bool has_doctype = html.size() - at >= doctype.size() &&
                     std::equal(doctype.begin(), doctype.end(), html.begin() + at, [](char a, char b) {
                       // Only the document's letter is lowered, so the constant must stay in lower
                       // case.
                       return a == std::tolower(static_cast<unsigned char>(b));
                     });
  if (has_doctype) {
    auto end = html.find('>', at);
    // Browsers fall back to quirks mode when markup comes before the doctype, so the tag goes
    // behind it: in "<!doctype html><p>" the ">" is at 14 and the tag lands at 15. A doctype that
    // never closes puts the tag at the end.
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

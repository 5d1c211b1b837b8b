#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "host/resources.h"

// Serving the embedded pages, the same way in both hosts.
namespace keldrin::host {

// The embedded file at `path` ("/index.html"), or null.
const resources::Resource* find_page(std::string_view path);

// The media type of a file by its extension.
std::string_view mime_type(std::string_view path);

// The policy of the embedded pages. The pages build markup from other people's text (community
// members, service data); should one escape be missed, no foreign script, frame, plug-in or
// connection can run from it. Inline scripts and styles stay allowed: the pages are written with them.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; media-src 'self' data: blob:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

// Member pictures are the one thing a page loads from elsewhere: the community backend's origin,
// asked at each page load because a test build may point the backend at a stand-in. Set once at
// start-up; the function may block briefly and is never called holding a lock.
void set_picture_origin(std::function<std::string()> origin);
// The policy above with that origin (when it is a plain http(s) origin) added to `img-src`.
std::string page_policy();

// The document with `tag` placed before everything else that runs: after the doctype when there is one.
std::string insert_first(std::string_view html, std::string_view tag);

}  // namespace keldrin::host

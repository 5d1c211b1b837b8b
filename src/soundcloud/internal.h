#pragma once
// What the files of the SoundCloud client share and nothing outside it needs.
#include <chrono>
#include <string>
#include <string_view>

#include "core/http.h"
#include "host/app.h"
#include "library/library.h"

namespace keldrin::soundcloud {

inline constexpr std::chrono::milliseconds kHttpTimeout = std::chrono::seconds(900);
inline constexpr std::string_view kAcceptJson = "application/json; charset=utf-8";
// The largest answer the client takes, after decoding: a page of tracks is well under a megabyte.
inline constexpr std::size_t kMaxAnswer = 8 << 20;

// Every request to the service: its answer capped, and only https reached from the real
// addresses (a test build's loopback stand-in speaks plain http).
inline http::Request& guarded(http::Request& req, std::string_view base) {
  req.max_body = kMaxAnswer;
  req.https_only = base.starts_with("https://");
  return req;
}

// "401 Unauthorized": the status code and its standard reason phrase.
std::string status_text(long status);
// The shared library; a client running without it is a programming error that ends the program.
Library& library_of(host::App& app);

// The text with everything inside round or square brackets left out, the brackets too.
std::string without_brackets(std::string_view s);

}  // namespace keldrin::soundcloud

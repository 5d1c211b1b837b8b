#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "host/app.h"
#include "library/library.h"

// Handing a bounce to SoundCloud's own web pages: the upload or edit page opens in the browser
// and the file is shown in the file manager, for the user to drag in. No sign-in is needed.
namespace keldrin::bounces {

// The service's web host; the link check, the upload page and the edit page refer to it.
inline constexpr std::string_view kScWebHost = "soundcloud.com";

// The link trimmed of white space when it is an https address on the web host (or its www, m,
// on or artists sub-domain) with a path; none otherwise.
std::optional<std::string> soundcloud_url(std::string_view text);

// The edit page of the track a checked link points to; none for a playlist, a user's page or
// anything else that is not a track.
std::optional<std::string> edit_page(std::string_view link);

Status sc_upload(Library& lib, std::int64_t song_id, const std::string& path);
// With `open`, checks the link and the bounce and opens the edit page; either way records the
// path as the song's online version and emits "bounces-changed".
Status sc_replace(host::App& app, Library& lib, std::int64_t song_id, const std::string& path, bool open);
Status sc_open(Library& lib, std::int64_t song_id);

}  // namespace keldrin::bounces

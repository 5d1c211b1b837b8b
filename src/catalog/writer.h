#pragma once
// The AI model writes the e-mails of a song's pitches in one request: gathered under the `Library`
// lock, asked with no lock held, stored under the lock again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "host/app.h"

namespace keldrin::catalog {

// One recipient of a request, as its contact is stored.
struct PitchIn {
  std::int64_t id = 0;
  std::string name, kind, genres, notes;
  bool form = false;  // no e-mail address: the text goes into the contact's submission form
};

// The request document: the song described once and one numbered line per recipient.
Json pitch_request(std::string_view artist, std::string_view artist_genres, std::string_view song,
                   std::string_view genre, std::string_view key, std::string_view link,
                   std::string_view signoff, std::string_view subject_format, const std::vector<PitchIn>& to);

// One (subject, body) pair per recipient, in order, trimmed and cut to 300 and 6000 characters.
Result<std::vector<std::pair<std::string, std::string>>> pitch_parse(const Json& answer,
                                                                     std::size_t expected);

// Command `catalog_write_pitches` (blocking pool): writes the pitches of `ids` (one song) and
// answers their number. Takes the `Library` lock to gather and again to store, never across the
// request (up to 300 s). Texts typed into the same pitches meanwhile are overwritten.
Result<std::int64_t> write_pitches(host::App& app, std::vector<std::int64_t> ids);

}  // namespace keldrin::catalog

// Requests to the service's REST API and the exchange log.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "core/clock.h"
#include "core/http.h"
#include "soundcloud/internal.h"
#include "soundcloud/soundcloud.h"

namespace keldrin::soundcloud {

// A code without a standard phrase comes out as the bare number, so the text is not empty.
std::string status_text(long status) {
  auto phrase = http::reason_phrase(static_cast<int>(status));
  return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

// Counts UTF-8 characters, not bytes, taking the length from the lead byte: cutting "aéb" to 2
// steps over 1 byte, then 2, and keeps the 3 bytes of "aé". A stray continuation byte counts as
// one character.
std::string cut_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence that the text ends in the middle of counts as one character of what is left.
    i = std::min(text.size(), i + len);
    ++count;
  }
  return std::string(text.substr(0, i));
}

// The reference points at the application's shared state, so callers lock its connection
// themselves.
Library& library_of(host::App& app) {
  auto lib = app.state<Library>();
  if (!lib) {
    std::fputs("the SoundCloud client ran without the library\n", stderr);
    std::abort();
  }
  return *lib;
}

// Fetches a token first, which may itself run a refresh request and take the connection lock, so
// call this without holding that lock.
Result<Json> api_json(host::App& app, std::string_view method, std::string_view path,
                      const std::optional<Json>& body) {
  auto token = access_token(app);
  if (!token) return fail(token.error());
  std::string base;
  {
    // The address is copied out and the lock dropped before the request, which may last as long as
    // kHttpTimeout.
    auto conn = library_of(app).conn.lock();
    base = hosts(*conn).api;
  }
  http::Client client(base, kHttpTimeout);
  http::Request req{.method = std::string(method),
                    .path = std::string(path),
                    .query = {},
                    .headers = {{"Authorization", "OAuth " + *token}, {"Accept", std::string(kAcceptJson)}},
                    .body = {}};
  if (body) req.body.emplace<Json>(*body);
  auto res = client.send(guarded(req, base));
  if (!res) return fail(res.error());
  if (!res->ok()) return fail(fmt::format("SoundCloud said {}: {}", status_text(res->status), cut_chars(res->body, 300)));
  // A successful answer that is empty or not JSON becomes null rather than an error; callers must
  // expect null.
  if (res->body.empty()) return Json(nullptr);
  auto j = parse_json(res->body);
  return j ? std::move(*j) : Json(nullptr);
}

// Best effort: with no data directory or a file that won't open, the entry is dropped and the
// caller hears nothing.
void log(host::App& app, std::string_view what, const Json& data) {
  const auto& dir = app.data_dir();
  if (dir.empty()) return;
  Json line = Json::object();
  line["at"] = iso(now_ms());
  line["data"] = data;
  line["what"] = std::string(what);
  std::string text = dump(line) + "\n";
  // One write of the whole line to a file opened for appending, so lines of two writers never mix.
  std::FILE* f = std::fopen((dir / "soundcloud.log").c_str(), "ae");
  if (!f) return;
  // The buffer is one byte larger than the line, so stdio holds it back until fclose.
  std::setvbuf(f, nullptr, _IOFBF, text.size() + 1);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Picks the fields worth logging; one that is absent is written as null.
Json brief(const Json& track) {
  auto field = [&](const char* key) -> Json {
    if (!track.is_object()) return nullptr;
    auto it = track.find(key);
    return it == track.end() ? Json(nullptr) : *it;
  };
  Json out = Json::object();
  for (auto key : {"access", "duration", "permalink_url", "sharing", "state", "title", "track_count", "urn"})
    out[key] = field(key);
  Json tracks = nullptr;
  if (auto list = field("tracks"); list.is_array()) {
    tracks = Json::array();
    for (auto& t : list) {
      auto urn = t.is_object() ? t.find("urn") : t.end();
      // An entry without a urn leaves a null, so the logged list keeps its length and order.
      tracks.push_back(t.is_object() && urn != t.end() ? *urn : Json(nullptr));
    }
  }
  out["tracks"] = std::move(tracks);
  return out;
}

}  // namespace keldrin::soundcloud

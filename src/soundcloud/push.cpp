// Uploading a bounce as a private track, the wait for processing, the rename and the track check.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

#include "activity/log.h"
#include "bounces/match.h"
#include "core/http.h"
#include "core/text.h"
#include "library/util.h"
#include "soundcloud/internal.h"
#include "soundcloud/soundcloud.h"

namespace keldrin::soundcloud {
namespace {

constexpr auto kSettleStep = std::chrono::seconds(3);
// Twenty rounds of three seconds: settle waits about a minute at most.
constexpr int kSettleRounds = 20;
constexpr std::int64_t kSettleAge = 14;  // whole seconds since the last change
constexpr auto kPollStep = std::chrono::seconds(4);
// The number of the last poll, counted from 0: 60 requests with 59 pauses of four seconds, so
// nearly four minutes plus the requests.
constexpr int kPolls = 59;
constexpr int kToleratedFailures = 4;

constexpr std::string_view kNotProcessed =
    "SoundCloud couldn't process that file. Try exporting it again (WAV 16/24-bit) and upload.";

// Guards sleeper, which set_sleep may replace while an upload is waiting.
std::mutex sleep_mu;
Sleep sleeper;

void pause(std::chrono::milliseconds d) {
  Sleep s;
  {
    std::lock_guard l(sleep_mu);
    // Copied so that the call runs without the mutex; otherwise set_sleep would block for the
    // length of a pause.
    s = sleeper;
  }
  if (s) {
    s(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// Null for an absent key or a value that isn't an object, so a null answer from api_json can be
// passed straight in.
Json member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

// Refuses fractions and values above the signed range, which the conversion would turn into
// negative numbers.
std::optional<std::int64_t> as_int64(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return v.get<std::int64_t>();
}

std::string file_name_of(const std::string& path) {
  return library::lossy_utf8(std::filesystem::path(path).filename().native());
}

// Changes ASCII letters alone and leaves the bytes of UTF-8 characters as they are, independent of
// the locale.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Goes by the last extension in any case: "Mix.v2.WAV" gives "wav" and so "audio/wav". No
// extension, or one not listed, gives the general binary type.
std::string content_type(const std::string& file_name) {
  auto dot = file_name.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : lower_ascii(file_name.substr(dot + 1));
  static const std::pair<std::string_view, std::string_view> types[] = {
      {"wav", "audio/wav"},   {"aif", "audio/aiff"},      {"aiff", "audio/aiff"},    {"flac", "audio/flac"},
      {"mp3", "audio/mpeg"},  {"m4a", "audio/m4a"},       {"aac", "audio/aac"},      {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},   {"opus", "audio/opus"},     {"wma", "audio/x-ms-wma"}, {"mp4", "video/mp4"},
      {"webm", "video/webm"}, {"mov", "video/quicktime"}, {"zip", "application/zip"}};
  for (auto [e, t] : types)
    if (ext == e) return std::string(t);
  return "application/octet-stream";
}

std::string errno_text(int err) { return std::strerror(err); }

// Waits while the file was changed less than 15 seconds ago: an export may still be writing it.
Status settle(const std::string& path) {
  for (int round = 0; round < kSettleRounds; ++round) {
    struct stat st {};
    // Looked up afresh in each round, since a running export keeps moving the time; a file that
    // has vanished ends the upload here.
    if (::stat(path.c_str(), &st) != 0) return fail(errno_text(errno));
    std::int64_t mtime = std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    std::int64_t now = now_ms();
    // The age is cut to whole seconds: 14999 ms counts as 14 and waits, 15000 ms counts as 15 and
    // goes on. A time in the future says nothing about the age, so it isn't waited for.
    if (mtime > now || (now - mtime) / 1000 > kSettleAge) return {};
    pause(kSettleStep);
  }
  // Still changing after the last round is no error; the upload goes ahead with the file as it
  // then is.
  return {};
}

enum class Judged { finished, failed, processing };

// An answer that has no state but a positive duration counts as finished. A state other than
// "finished" or "failed" means processing, as does a null answer, so the caller keeps polling.
Judged judge(const Json& track) {
  auto state = member(track, "state");
  if (state.is_string() && state.get<std::string>() == "finished") return Judged::finished;
  if (state.is_string() && state.get<std::string>() == "failed") return Judged::failed;
  bool no_state = !state.is_string() || state.get<std::string>().empty();
  auto duration = as_int64(member(track, "duration"));
  if (no_state && duration && *duration > 0) return Judged::finished;
  return Judged::processing;
}

// Lets unique_ptr close the file on every path out of push; it isn't called for a null pointer, so
// a failed fopen is fine.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// An empty function brings back the real sleep. A pause already running keeps the function it
// started with.
void set_sleep(Sleep s) {
  std::lock_guard l(sleep_mu);
  sleeper = std::move(s);
}

// Checks that the path is recorded as a bounce of this very song before anything is uploaded, then
// reads the song's name for the title. The caller holds the connection lock.
Result<SongSc> song_sc(db::Connection& c, std::int64_t song_id, const std::string& path) {
  auto count = c.query_int("SELECT COUNT(*) FROM bounces WHERE path=?1 AND song_id=?2", path, song_id);
  if (!count) return fail(count.error());
  if (count->value_or(0) == 0) return fail("not one of this song's bounces");
  auto name = c.query_text("SELECT name FROM songs WHERE id=?1", song_id);
  if (!name) return fail(name.error());
  if (!*name) return fail(db::no_rows);
  return SongSc{std::move(**name)};
}

// Polls until the track is finished or failed. If it is still processing at the end, the latest
// answer is returned as a success, so the caller must not take a result as proof that the track is
// ready.
Result<Json> wait_processed(host::App& app, const std::string& urn) {
  const std::string path = "/tracks/" + urn;
  Json latest = nullptr;
  for (int n = 0; n <= kPolls; ++n) {
    // No pause before the first request, as a short file may be ready at once.
    if (n > 0) pause(kPollStep);
    auto answer = api_json(app, "GET", path);
    if (!answer) {
      log(app, "track_get_retry", answer.error());
      // This goes by the number of the poll, not by a count of failures: an error on polls 0 to 4
      // is logged and retried, one from poll 5 on ends the wait.
      if (n > kToleratedFailures) return fail(answer.error());
      continue;
    }
    latest = *answer;
    switch (judge(latest)) {
      case Judged::finished:
        log(app, "track_ready", brief(latest));
        return latest;
      case Judged::failed:
        log(app, "track_failed", brief(latest));
        return fail(std::string(kNotProcessed));
      case Judged::processing:
        break;
    }
  }
  log(app, "track_still_processing", brief(latest));
  return latest;
}

// The order is check, settle, upload, wait, record. The song's row changes only after the wait, so
// a failure before that leaves it as it was, even if the service already has the track.
Result<Json> push(host::App& app, std::int64_t song_id, const std::string& path, const std::string& artist) {
  // Held until the end, including the wait for processing, so uploads run one after another.
  std::lock_guard upload(LOCK);
  auto& lib = library_of(app);
  SongSc song;
  std::string api_base;
  {
    // The database lock covers just the reads; the waits and the upload can take minutes and would
    // block the rest of the program.
    auto conn = lib.conn.lock();
    auto s = song_sc(*conn, song_id, path);
    if (!s) return fail(s.error());
    song = std::move(*s);
    api_base = hosts(*conn).api;
  }
  if (auto st = settle(path); !st) return fail(st.error());

  const std::string file_name = file_name_of(path);
  const std::string title = track_title(artist, song.name, file_name);
  app.emit("sc-progress", Json{{"songId", song_id}, {"stage", "uploading"}, {"title", title}});

  // Fetched after settle, which may take a minute, so that the token is checked for its remaining
  // time just before the upload.
  auto token = access_token(app);
  if (!token) return fail(token.error());

  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
  if (!file) return fail(errno_text(errno));
  struct stat st {};
  // The size comes from the open file, so it belongs to the same file that is streamed even if the
  // path is replaced meanwhile.
  if (::fstat(::fileno(file.get()), &st) != 0) return fail(errno_text(errno));

  // The audio is streamed from disk rather than read into memory. The form holds a plain pointer
  // to the file, which must therefore stay open until send returns.
  http::Multipart form = {
      {.name = "track[title]", .data = title, .filename = {}, .content_type = {}},
      {.name = "track[sharing]", .data = "private", .filename = {}, .content_type = {}},
      {.name = "track[downloadable]", .data = "false", .filename = {}, .content_type = {}},
      {.name = "track[asset_data]",
       .data = {},
       .filename = file_name,
       .content_type = content_type(file_name),
       .stream = file.get(),
       .stream_size = static_cast<std::int64_t>(st.st_size)},
  };
  http::Client client(api_base, kHttpTimeout);
  http::Request req{.method = "POST",
                    .path = "/tracks",
                    .query = {},
                    .headers = {{"Authorization", "OAuth " + *token}, {"Accept", std::string(kAcceptJson)}},
                    .body = std::move(form)};
  auto res = client.send(guarded(req, api_base));
  file.reset();
  if (!res) return fail(res.error());
  if (!res->ok())
    return fail(fmt::format("Upload failed ({}): {}", status_text(res->status), cut_chars(res->body, 300)));
  auto uploaded = read_json(res->body);
  if (!uploaded) return fail(uploaded.error());
  log(app, "track_uploaded", brief(*uploaded));

  std::string urn;
  // Answers without a urn are covered by building one from the numeric id: 123 becomes
  // "soundcloud:tracks:123".
  if (auto u = member(*uploaded, "urn"); u.is_string()) {
    urn = u.get<std::string>();
  } else if (auto id = as_int64(member(*uploaded, "id"))) {
    urn = fmt::format("soundcloud:tracks:{}", *id);
  } else {
    return fail("No track id back from SoundCloud");
  }
  app.emit("sc-progress", Json{{"songId", song_id}, {"stage", "processing"}});

  auto processed = wait_processed(app, urn);
  if (!processed) return fail(processed.error());
  // A null result means the last poll brought no readable JSON; the upload's own answer then
  // supplies the link.
  const Json& track = processed->is_null() ? *uploaded : *processed;
  std::string link = share_link(track).value_or("");

  {
    auto conn = lib.conn.lock();
    // An empty link leaves the stored one alone. The urn goes into sc_track, where sc_rename and
    // sc_check look for it, and the path of the uploaded bounce into sc_done.
    if (auto st = conn->execute("UPDATE songs SET sc_track=?2, sc_done=?3, soundcloud=CASE WHEN ?4<>'' THEN "
                                "?4 ELSE soundcloud END "
                                "WHERE id=?1",
                                song_id, urn, path, link);
        !st)
      return fail(st.error());
    auto logged = sessions::log_event(*conn, lib.events_path, fmt::format("sc:{}:{}", song_id, urn),
                                      "soundcloud_uploaded", library::now_ms(), song_id, 0,
                                      Json{{"file", file_name}, {"track", urn}});
    if (!logged) return fail(logged.error());
    app.emit("bounces-changed", Json::object());
  }
  return Json{{"link", link}, {"title", title}};
}

Result<Json> sc_push(host::App& app, std::int64_t song_id, const std::string& path,
                     const std::string& artist) {
  return push(app, song_id, path, artist);
}

// Renames the track on the service to the title push would give this bounce. Just the file name of
// the path goes into the title; the file itself isn't opened.
Result<Json> sc_rename(host::App& app, std::int64_t song_id, const std::string& path,
                       const std::string& artist) {
  auto& lib = library_of(app);
  std::string name, link;
  std::optional<std::string> urn;
  {
    auto conn = lib.conn.lock();
    auto st = conn->prepare("SELECT name, sc_track, soundcloud FROM songs WHERE id=?1");
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, song_id); !b) return fail(b.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(db::no_rows);
    name = st->text(0);
    urn = st->opt_text(1);
    link = st->text(2);
  }
  // Without a recorded upload the track is looked up through the song's link. A link with "/sets/"
  // leads to a playlist, so it is refused before a request is made.
  if (!urn) {
    std::string trimmed = text::trim(link);
    if (trimmed.empty() || trimmed.find("/sets/") != std::string::npos)
      return fail("This song has no SoundCloud track link to rename.");
    auto resolved = api_json(app, "GET", "/resolve?" + http::encode_fields({{"url", trimmed}}));
    if (!resolved) return fail(fmt::format("Couldn't find that track on SoundCloud: {}", resolved.error()));
    auto u = member(*resolved, "urn");
    if (!u.is_string()) return fail("That link isn't a track.");
    urn = u.get<std::string>();
  }
  const std::string title = track_title(artist, name, file_name_of(path));
  auto changed = api_json(app, "PUT", "/tracks/" + *urn, Json{{"track", {{"title", title}}}});
  if (!changed) return fail(changed.error());
  log(app, "track_renamed", brief(*changed));
  {
    auto conn = lib.conn.lock();
    // Written after the rename has succeeded, so a urn found through the link is kept and the next
    // call needs no lookup.
    if (auto st = conn->execute("UPDATE songs SET sc_track=?2 WHERE id=?1", song_id, *urn); !st)
      return fail(st.error());
  }
  // The service may have altered the title, so its answer wins over the one that was sent.
  auto answered = member(*changed, "title");
  return Json{{"title", answered.is_string() ? answered : Json(title)}};
}

// Reports how the uploaded track stands on the service and fills in the song's link where a better
// one is now known.
Result<Json> sc_check(host::App& app, std::int64_t song_id) {
  auto& lib = library_of(app);
  std::optional<std::string> urn;
  {
    auto conn = lib.conn.lock();
    auto st = conn->prepare("SELECT sc_track FROM songs WHERE id=?1");
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, song_id); !b) return fail(b.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(db::no_rows);
    urn = st->opt_text(0);
  }
  if (!urn) return fail("Nothing uploaded from Varnel for this song yet.");
  auto track = api_json(app, "GET", "/tracks/" + *urn);
  if (!track) return fail(fmt::format("Couldn't find the uploaded track: {}", track.error()));
  log(app, "check_track", brief(*track));

  auto link = share_link(*track);
  auto duration = as_int64(member(*track, "duration"));
  Json out = Json::object();
  out["link"] = link ? Json(*link) : Json(nullptr);
  // The service gives milliseconds, cut here to whole seconds: 185999 becomes 185.
  out["seconds"] = duration ? Json(*duration / 1000) : Json(nullptr);
  out["sharing"] = member(*track, "sharing");
  out["state"] = member(*track, "state");
  out["title"] = member(*track, "title");
  if (link) {
    auto conn = lib.conn.lock();
    // Replaces an empty link or one to a playlist; a link to a track that is already there is left
    // as it is.
    if (auto st = conn->execute(
            "UPDATE songs SET soundcloud=?2 WHERE id=?1 AND (soundcloud='' OR soundcloud LIKE '%/sets/%')",
            song_id, *link);
        !st)
      return fail(st.error());
  }
  app.emit("bounces-changed", Json::object());
  return Json{{"track", std::move(out)}};
}

}  // namespace keldrin::soundcloud

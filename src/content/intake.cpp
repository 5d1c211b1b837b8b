/*
 * Turns video files into library rows: a video in the inbox and its version number 1, both tied to
 * the file's path. A path is first checked against the known files, then length, song and date are
 * gathered from the file and its name, and only then are the two rows written, inside a savepoint.
 * The picker command does this for each chosen file under one lock and looks up which video owns a
 * path that was already known. A separate lookup finds the synced cloud folder.
 */
#include "content/intake.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "content/mp4.h"
#include "content/rows.h"
#include "content/settings.h"
#include "content/songs.h"
#include "content/text_keys.h"
#include "core/savepoint.h"
#include "library/library.h"
#include "library/util.h"

namespace keldrin::content {

namespace {

namespace fs = std::filesystem;

// Returns a view of the same bytes, so the argument must outlive the result.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The file's modification time in ms; none before the epoch or when it cannot be read.
std::optional<std::int64_t> modified_ms(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  // 12 s and 345,678,901 ns give 12345; the rest of a millisecond is cut off.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

}  // namespace

std::optional<std::string> guess_song(std::string_view stem, const std::vector<std::string>& candidates) {
  const std::string key = norm(stem);
  const std::string* best = nullptr;
  for (const auto& c : candidates) {
    const std::string form = norm(c);
    // The length is measured without the edge blanks, so " go " counts as 2 bytes and is skipped.
    // The search keeps them, because they mark the word borders and stop a match inside a longer
    // word.
    if (trim_blanks(form).size() < 3 || key.find(form) == std::string::npos) continue;
    if (!best || c.size() >= best->size()) best = &c;
  }
  if (!best) return std::nullopt;
  return *best;
}

Result<std::optional<std::int64_t>> add_video(db::Connection& c, const std::string& path, const Json& settings) {
  // The rows and lookups use this UTF-8 text, while the file itself is read through the path's own
  // bytes.
  const std::string text = library::lossy_utf8(path);
  auto known = c.query_int(
      "SELECT EXISTS(SELECT 1 FROM c_videos WHERE source_path=?1) OR EXISTS(SELECT 1 FROM c_variants WHERE render_path=?1)",
      text);
  if (!known) return fail(known.error());
  // A known path is a success without a value, so callers can tell it from a failure.
  if (*known && **known != 0) return std::optional<std::int64_t>{};

  const std::optional<double> length = mp4_duration(path);
  std::optional<std::int64_t> song;
  {
    const std::string stem = library::lossy_utf8(fs::path(path).stem().native());
    if (auto title = guess_song(stem, song_names(c))) {
      // A failed song lookup just leaves the song empty; the video is still added.
      if (auto id = song_id_for(c, *title)) song = *id;
    }
  }
  const std::int64_t created = modified_ms(path).value_or(std::max<std::int64_t>(0, library::now_ms()));
  const std::string caption = "\n\n" + s_str(settings, "hashtags");

  // A video without its first version would count as known, and no scan would try it again.
  auto sp = db::Savepoint::begin(c);
  if (!sp) return fail(sp.error());
  if (auto st = c.execute("INSERT INTO c_videos(source_path, song_id, length_sec, status, created_at) VALUES(?1, ?2, ?3, 'inbox', ?4)",
                          text, song, length, created);
      !st)
    return fail(st.error());
  // Read before the next insert, which would replace it with the version's row id.
  const std::int64_t id = c.last_insert_rowid();
  if (auto st = c.execute("INSERT INTO c_variants(video_id, variant_no, caption, render_path) VALUES(?1, 1, ?2, ?3)", id,
                          caption, text);
      !st)
    return fail(st.error());
  // The error returns above skip this release, so a failed second insert doesn't leave the video
  // behind alone.
  if (auto st = sp->release(); !st) return fail(st.error());
  return std::optional<std::int64_t>(id);
}

std::optional<std::string> drive_dir() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  const std::string_view h(home);
  if (library::lossy_utf8(h) != h) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(fs::path(home) / "Library" / "CloudStorage", ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().native();
    if (!name.starts_with("GoogleDrive-")) continue;
    fs::path mine = it->path() / "My Drive";
    std::error_code e2;
    // The first matching folder in directory order is taken, and that order is unspecified when
    // there are several. An error while testing for "My Drive" counts as its absence.
    return fs::is_directory(mine, e2) ? mine.native() : it->path().native();
  }
  return std::nullopt;
}

Result<Json> content_add_files(host::App& app) {
  host::DialogSpec spec;
  spec.pick = host::DialogSpec::Pick::file;
  spec.multiple = true;
  spec.title = "Add videos to the Inbox";
  spec.filters = {{"Video", {"mp4", "mov", "m4v"}}};
  auto picked = app.pick(spec);
  if (!picked) return fail(picked.error());

  auto lib = app.state<Library>();
  if (!lib) return fail("the library is not open");
  std::int64_t added = 0;
  Json existing = Json::array();
  {
    auto conn = lib->conn.lock();
    const Json s = settings(*conn);
    for (const auto& path : *picked) {
      // Only files of this machine: a dialog may hand back an address of elsewhere.
      if (path.empty() || path.front() != '/') continue;
      auto id = add_video(*conn, path, s);
      // A failure ends the run without the event; files added before it stay, as each has its own
      // savepoint.
      if (!id) return fail(id.error());
      if (*id) {
        ++added;
        continue;
      }
      // add_video stores the same path on the video and on its first version, so both halves of
      // the union can match; LIMIT 1 applies to the whole union and yields one id. This lookup
      // also covers original_path, which add_video doesn't check.
      auto owner = conn->query_int(
          "SELECT id FROM c_videos WHERE source_path=?1 OR original_path=?1 UNION SELECT video_id FROM c_variants WHERE "
          "render_path=?1 LIMIT 1",
          library::lossy_utf8(path));
      if (!owner) return fail(owner.error());
      if (*owner) existing.push_back(**owner);
    }
  }
  app.emit("content-changed", Json());
  Json out = Json::object();
  out["added"] = added;
  out["existing"] = std::move(existing);
  return out;
}

}  // namespace keldrin::content

/*
 * Ties video files to versions and videos, from a list of match records or from a file dialog, and
 * detaches them again. Linking a version's file also drops its public URL and fills in the video's
 * length where that is still empty. Dialogs run before the library lock is taken, so a user who
 * takes time to choose doesn't hold up other work. The commands that change links emit their event
 * after the lock is released; choosing the match folder changes a setting and emits nothing.
 */
#include "content/links.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "content/intake.h"
#include "content/mp4.h"
#include "content/rows.h"
#include "content/settings.h"
#include "content/watch.h"
#include "core/args.h"
#include "library/util.h"

namespace keldrin::content {

namespace {

// A file of this machine that can be a posted video. Only an absolute path counts, so no relative
// or protocol text from a page is ever stored as a file.
Status check_video_file(const std::string& path) {
  // The call follows symbolic links, so a link to a regular file passes, while a folder named
  // "clip.mp4" fails the S_ISREG test.
  struct stat st {};
  if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !is_video(path))
    return fail(fmt::format("Not a video file: {}", path));
  return {};
}

// The file dialog of both file commands, opened in the cloud drive when there is one.
host::DialogSpec video_dialog(std::string title) {
  host::DialogSpec spec;
  spec.pick = host::DialogSpec::Pick::file;
  spec.title = std::move(title);
  spec.filters = {{"Video", {"mp4", "mov", "m4v"}}};
  if (auto dir = drive_dir()) spec.start_dir = *dir;
  return spec;
}

// The one path a dialog chose, as text; none when it was cancelled or chose no local path.
Result<std::optional<std::string>> chosen(host::App& app, const host::DialogSpec& spec) {
  auto picked = app.pick(spec);
  if (!picked) return fail(picked.error());
  // Cancelling is a success without a value. Callers hand it straight back, so nothing is written
  // and no event goes out.
  if (picked->empty() || picked->front().empty() || picked->front().front() != '/') return std::optional<std::string>{};
  return std::optional<std::string>(library::lossy_utf8(picked->front()));
}

// A record's integer id: a JSON integer that fits 64 signed bits, nothing else.
std::optional<std::int64_t> id_of(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  auto id = arg::Reader<std::int64_t>::read(*it);
  if (!id) return std::nullopt;
  return *id;
}

// The record's path when it is a string, otherwise none. The text isn't checked here;
// content_link_files has it checked by check_video_file before any write.
std::optional<std::string> path_of(const Json& record) {
  auto it = record.find("path");
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Runs under the lock its caller holds. The file check comes first, so a refused path changes
// nothing.
Status set_variant_file(db::Connection& c, std::int64_t variant_id, const std::string& path) {
  if (auto ok = check_video_file(path); !ok) return ok;
  // The public URL goes together with the old path, so the version can't keep the URL of a file it
  // no longer has.
  if (auto st = c.execute("UPDATE c_variants SET render_path=?1, public_url=NULL WHERE id=?2", path, variant_id); !st)
    return fail(st.error());
  // A file whose length can't be read is still linked. A stored length wins over the new file's:
  // 31.2 stays 31.2 when the new file lasts 30.0, and only NULL becomes 30.0.
  if (auto length = mp4_duration(path)) {
    if (auto st = c.execute(
            "UPDATE c_videos SET length_sec=COALESCE(length_sec, ?1) WHERE id=(SELECT video_id FROM c_variants WHERE id=?2)",
            *length, variant_id);
        !st)
      return fail(st.error());
  }
  return {};
}

// Malformed records are skipped and not counted: three records, one of them without a path, answer
// 2. A file that fails the check or a failed write ends the run at once, before the event. The
// answer counts records accepted, not rows changed, so an id that matches no row counts too.
Result<std::uint64_t> content_link_files(host::App& app, Library& lib, const std::vector<Json>& links) {
  std::uint64_t applied = 0;
  {
    auto conn = lib.conn.lock();
    for (const auto& record : links) {
      if (!record.is_object()) continue;
      const auto path = path_of(record);
      auto original = record.find("original");
      // Only a JSON true picks the video's original; 1 or "true" falls to the other branch, which
      // needs a variant_id.
      if (original != record.end() && original->is_boolean() && original->get<bool>()) {
        const auto video = id_of(record, "video_id");
        if (!video || !path) continue;
        if (auto ok = check_video_file(*path); !ok) return fail(ok.error());
        if (auto st = conn->execute("UPDATE c_videos SET original_path=?1 WHERE id=?2", *path, *video); !st)
          return fail(st.error());
      } else {
        const auto variant = id_of(record, "variant_id");
        if (!variant || !path) continue;
        if (auto st = set_variant_file(*conn, *variant, *path); !st) return fail(st.error());
      }
      ++applied;
    }
  }
  app.emit("content-changed", Json());
  return applied;
}

Status content_unlink_file(host::App& app, Library& lib, std::int64_t variant_id) {
  {
    auto conn = lib.conn.lock();
    auto imported = one_int(*conn, "SELECT v.imported FROM c_videos v JOIN c_variants x ON x.video_id=v.id WHERE x.id=?1",
                            variant_id);
    if (!imported) return fail(imported.error());
    // The version's video decides: an imported value of 0 refuses, any other lets the link go.
    // Detaching clears the two columns and leaves the file on disk and the video's length alone.
    if (*imported == 0) return fail("This post's file came from the Inbox; it can't be detached here.");
    if (auto st = conn->execute("UPDATE c_variants SET render_path=NULL, public_url=NULL WHERE id=?1", variant_id); !st)
      return fail(st.error());
  }
  app.emit("content-changed", Json());
  return {};
}

Result<std::optional<std::string>> content_attach_file(host::App& app, Library& lib, std::int64_t variant_id) {
  auto path = chosen(app, video_dialog("Choose the video file for this post"));
  // The first test passes a dialog failure on, the second a cancelled dialog; the order matters,
  // as the inner value may be read only on success.
  if (!path || !*path) return path;
  {
    auto conn = lib.conn.lock();
    if (auto st = set_variant_file(*conn, variant_id, **path); !st) return fail(st.error());
  }
  app.emit("content-changed", Json());
  return path;
}

Result<std::optional<std::string>> content_set_original(host::App& app, Library& lib, std::int64_t video_id,
                                                        std::optional<bool> clear) {
  // Clearing opens no dialog and binds nullptr as NULL. The stored length stays, even if it was
  // read from the original being cleared.
  if (clear.value_or(false)) {
    {
      auto conn = lib.conn.lock();
      if (auto st = conn->execute("UPDATE c_videos SET original_path=?1 WHERE id=?2", nullptr, video_id); !st)
        return fail(st.error());
    }
    app.emit("content-changed", Json());
    return std::optional<std::string>{};
  }
  auto path = chosen(app, video_dialog("Choose the original video (no text on it)"));
  if (!path || !*path) return path;
  // Read before the lock: the header is the chosen file's, and the lock is held for writes only.
  const auto length = mp4_duration(**path);
  {
    auto conn = lib.conn.lock();
    if (auto st = conn->execute("UPDATE c_videos SET original_path=?1 WHERE id=?2", **path, video_id); !st)
      return fail(st.error());
    if (length) {
      // The IS NULL condition keeps a length that is already stored, as the COALESCE in
      // set_variant_file does.
      if (auto st = conn->execute("UPDATE c_videos SET length_sec=?1 WHERE id=?2 AND length_sec IS NULL", *length, video_id);
          !st)
        return fail(st.error());
    }
  }
  app.emit("content-changed", Json());
  return path;
}

// Changes one key of the stored "content" object and writes the whole object back, so its other
// keys survive. Reading and writing happen under one hold of the lock; otherwise a change made in
// between would be overwritten.
Result<std::optional<std::string>> pick_match_dir(host::App& app) {
  host::DialogSpec spec;
  spec.pick = host::DialogSpec::Pick::folder;
  spec.title = "Folder you put posted videos in (for Match files)";
  if (auto dir = drive_dir()) spec.start_dir = *dir;
  auto dir = chosen(app, spec);
  if (!dir || !*dir) return dir;
  auto lib = app.state<Library>();
  if (!lib) return fail("the library is not open");
  {
    auto conn = lib->conn.lock();
    Json stored = raw_setting(*conn, "content").value_or(Json::object());
    // Only the object as stored is rewritten: the defaults stay defaults.
    if (!stored.is_object()) stored = Json::object();
    stored["match_dir"] = **dir;
    if (auto st = put_setting(*conn, "content", stored); !st) return fail(st.error());
  }
  return dir;
}

Result<std::optional<std::string>> content_pick_match_dir(host::App& app) { return pick_match_dir(app); }

}  // namespace keldrin::content

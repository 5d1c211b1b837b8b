/*
 * Edits stored videos: joins one to another as a version, splits a version off again, changes
 * fields, sets the archive flag, and opens or reveals files. The static helpers do the database
 * work on a connection that is already locked. The commands around them take the lock, and the
 * change event goes out only after success. Joining and splitting check everything first and then
 * rewrite several rows in one transaction, so a refusal leaves the store as it was.
 */
#include "content/videos.h"

#include <optional>
#include <string_view>

#include "content/mp4.h"
#include "content/rows.h"
#include "core/db.h"
#include "platform/opener.h"

namespace keldrin::content {
namespace {

// Counts V1 as well, so a video can take four more.
constexpr int kMaxVersions = 5;

// A video's text columns, each with its own statement: the column name never comes from the page.
struct TextField {
  std::string_view key;
  std::string_view sql;
};
constexpr TextField kTextFields[] = {
    {"environment", "UPDATE c_videos SET environment=?1 WHERE id=?2"},
    {"format", "UPDATE c_videos SET format=?1 WHERE id=?2"},
    {"sound", "UPDATE c_videos SET sound=?1 WHERE id=?2"},
    {"status", "UPDATE c_videos SET status=?1 WHERE id=?2"},
};

// Turns the other video into a version of this one: its source path becomes the version's render
// path, and the caption of its lowest numbered version comes along. Its own video row and versions
// are deleted, so whatever must survive is read beforehand.
Status attach(db::Connection& c, std::int64_t video_id, std::int64_t other_id) {
  std::string source;
  {
    // One query answers both questions: whether the video exists, and whether any of its versions
    // has a post. The statement lives in its own block, so it is gone before the transaction
    // begins.
    auto st = c.prepare(
        "SELECT source_path, EXISTS(SELECT 1 FROM c_posts p JOIN c_variants v ON v.id=p.variant_id "
        "WHERE v.video_id=c_videos.id) FROM c_videos WHERE id=?1");
    if (!st) return fail(es(st.error()));
    if (auto b = st->bind_all(other_id); !b) return fail(es(b.error()));
    auto row = st->step();
    if (!row) return fail(es(row.error()));
    if (!*row) return fail(std::string(kNoRows));
    source = st->text(0);
    if (st->int64(1) != 0) return fail("That video already has posts; it can't become a variant.");
  }
  // The new version goes behind the highest number: versions 1 to 3 give 4, none gives 1, and 1 to
  // 5 give 6, which is refused.
  auto next = c.query_int("SELECT COALESCE(MAX(variant_no),0)+1 FROM c_variants WHERE video_id=?1", video_id);
  if (!next) return fail(es(next.error()));
  const std::int64_t number = next->value_or(1);
  if (number > kMaxVersions) return fail("A video has at most 5 variants.");
  auto caption =
      c.query_text("SELECT caption FROM c_variants WHERE video_id=?1 ORDER BY variant_no LIMIT 1", other_id);
  const std::string text = caption && *caption ? **caption : std::string();

  // One transaction: an insert that fails must not leave the other video deleted.
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail(es(tx.error()));
  if (auto st = c.execute("DELETE FROM c_videos WHERE id=?1", other_id); !st) return fail(es(st.error()));
  if (auto st = c.execute("DELETE FROM c_variants WHERE video_id=?1", other_id); !st)
    return fail(es(st.error()));
  if (auto st = c.execute(
          "INSERT INTO c_variants(video_id, variant_no, caption, render_path) VALUES(?1, ?2, ?3, ?4)",
          video_id, number, text, source);
      !st)
    return fail(es(st.error()));
  if (auto st = tx->commit(); !st) return fail(es(st.error()));
  return {};
}

// The reverse of attach: the version's file becomes a new inbox video with this caption on its V1.
Status detach(db::Connection& c, std::int64_t variant_id) {
  std::int64_t video_id = 0, number = 0;
  std::optional<std::string> file;
  std::string caption;
  {
    auto st = c.prepare("SELECT video_id, variant_no, render_path, caption FROM c_variants WHERE id=?1");
    if (!st) return fail(es(st.error()));
    if (auto b = st->bind_all(variant_id); !b) return fail(es(b.error()));
    auto row = st->step();
    if (!row) return fail(es(row.error()));
    if (!*row) return fail(std::string(kNoRows));
    video_id = st->int64(0);
    number = st->int64(1);
    file = st->opt_text(2);
    caption = st->text(3);
  }
  if (number == 1) return fail("V1 is the video itself.");
  // Posts that are still drafts do not stand in the way; any other status does.
  auto sent =
      c.query_int("SELECT EXISTS(SELECT 1 FROM c_posts WHERE variant_id=?1 AND status!='draft')", variant_id);
  if (!sent) return fail(es(sent.error()));
  if (sent->value_or(0) != 0) return fail("Unschedule this variant's posts first.");
  if (!file) return fail("No file for this variant");
  // The file is read before the transaction starts, so the transaction does not stay open for it.
  // Without a known duration the new video's length is null.
  const std::optional<double> length = mp4_duration(*file);

  // One transaction: an insert that fails (the file already another video's) keeps the version.
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail(es(tx.error()));
  if (auto st = c.execute("DELETE FROM c_variants WHERE id=?1", variant_id); !st) return fail(es(st.error()));
  // Closes the gap so the numbers stay consecutive: taking 2 out of 1, 2, 3, 4 turns 3 and 4 into
  // 2 and 3. The removed row has to go first, or its number would still be taken.
  if (auto st = c.execute("UPDATE c_variants SET variant_no=variant_no-1 WHERE video_id=?1 AND variant_no>?2",
                          video_id, number);
      !st)
    return fail(es(st.error()));
  if (auto st = c.execute(
          "INSERT INTO c_videos(source_path, length_sec, status, created_at) VALUES(?1, ?2, 'inbox', ?3)",
          *file, length, library::now_ms());
      !st)
    return fail(es(st.error()));
  // Fetched now, because the next insert replaces the connection's last row id.
  const std::int64_t new_id = c.last_insert_rowid();
  if (auto st = c.execute(
          "INSERT INTO c_variants(video_id, variant_no, caption, render_path) VALUES(?1, 1, ?2, ?3)", new_id,
          caption, *file);
      !st)
    return fail(es(st.error()));
  if (auto st = tx->commit(); !st) return fail(es(st.error()));
  return {};
}

Status update_video(db::Connection& c, std::int64_t id, const Json& fields) {
  // A JSON object is a sorted map: its keys come in byte order whatever the page wrote.
  for (const auto& [key, value] : fields.items()) {
    // A value that is not a string, null included, is treated as empty text.
    const std::string text = value.is_string() ? value.get<std::string>() : std::string();
    if (key == "song") {
      // The page sends the song's text, while the column holds an id, so this key cannot go
      // through the table of text fields.
      auto song = song_id_for(c, text);
      if (!song) return fail(es(song.error()));
      if (auto st = c.execute("UPDATE c_videos SET song_id=?1 WHERE id=?2", *song, id); !st)
        return fail(es(st.error()));
      continue;
    }
    const TextField* field = nullptr;
    for (const auto& f : kTextFields)
      if (f.key == key) field = &f;
    if (!field) return fail("unknown field " + key);
    if (auto st = c.execute(field->sql, text, id); !st) return fail(es(st.error()));
  }
  return {};
}

// An argument for the desktop's opener that names a file: absolute, and whole (a NUL would cut it
// short on its way to the program).
bool absolute_path(const std::string& path) {
  return path.starts_with('/') && path.find('\0') == std::string::npos;
}

constexpr const char* kNotOpenable = "Only web addresses and absolute paths can be opened.";

}  // namespace

Status content_attach(host::App& app, Library& lib, std::int64_t video_id, std::int64_t other_id) {
  // Has to be caught before the work starts: attaching a video to itself would delete the very row
  // that should receive the version.
  if (video_id == other_id) return fail("That's the same video.");
  {
    // The inner block ends the lock before the event is sent, so a listener that reads the store
    // does not have to wait for this command.
    auto conn = lib.conn.lock();
    if (auto st = attach(*conn, video_id, other_id); !st) return st;
  }
  app.emit("content-changed", nullptr);
  return {};
}

Status content_detach(host::App& app, Library& lib, std::int64_t variant_id) {
  {
    auto conn = lib.conn.lock();
    if (auto st = detach(*conn, variant_id); !st) return st;
  }
  app.emit("content-changed", nullptr);
  return {};
}

Status content_update_video(host::App& app, Library& lib, std::int64_t id, JsonObject fields) {
  {
    auto conn = lib.conn.lock();
    if (auto st = update_video(*conn, id, fields.value); !st) return st;
  }
  app.emit("content-changed", nullptr);
  return {};
}

// The result adds up the rows matched, not the flags that really changed: an id that does not
// exist adds 0, and a video already in the wanted state still adds 1.
Result<std::int64_t> content_archive_videos(host::App& app, Library& lib,
                                            const std::vector<std::int64_t>& ids, bool archived) {
  std::int64_t count = 0;
  {
    auto conn = lib.conn.lock();
    auto st = conn->prepare("UPDATE c_videos SET lib_archived=?1 WHERE id=?2");
    if (!st) return fail(es(st.error()));
    for (std::int64_t id : ids) {
      // One statement serves all ids, and it must be reset before it can take new values.
      st->reset();
      if (auto b = st->bind_all(std::int64_t{archived ? 1 : 0}, id); !b) return fail(es(b.error()));
      if (auto r = st->run(); !r) return fail(es(r.error()));
      count += conn->changes();
    }
  }
  app.emit("content-changed", nullptr);
  return count;
}

Status content_open(const std::string& path) {
  // Web addresses are recognised by their lowercase scheme and go to the opener as addresses;
  // anything else has to pass as an absolute path.
  if (path.starts_with("https://") || path.starts_with("http://")) return opener::open_url(path);
  if (absolute_path(path)) return opener::open(path);
  return fail(kNotOpenable);
}

Status content_reveal(const std::string& path) {
  // Only a file can be shown in its folder, so web addresses are refused here.
  if (absolute_path(path)) return opener::reveal(path);
  return fail(kNotOpenable);
}

}  // namespace keldrin::content

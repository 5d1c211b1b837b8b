/*
 * Carries out the edits to songs: title and library link, merging, moving videos, and the
 * call-to-action line and keyword. Each command passes its SQL as a callback to `changing`, which
 * holds the `Library` lock for the callback's whole run. An id that matches no row is no error:
 * the statement touches nothing and the command still succeeds.
 */
#include <optional>
#include <string>
#include <utility>

#include "content/rows.h"
#include "content/songs.h"
#include "core/text.h"

namespace keldrin::content {
namespace {

constexpr std::string_view kNeedsName = "A song needs a name.";
constexpr std::string_view kTaken = "There's already a song with that name. Merge them instead.";

// Runs `work` under the lock; on success, and only then, tells the pages once the lock is gone.
template <class F>
auto changing(host::App& app, Library& lib, F work) -> decltype(work(std::declval<db::Connection&>())) {
  // The inner lambda ends the lock's life before the event goes out; a listener that took the lock
  // at once could otherwise deadlock.
  auto r = [&] {
    auto c = lib.conn.lock();
    return work(*c);
  }();
  if (r) app.emit("content-changed", nullptr);
  return r;
}

// Cuts straight and curly double quotes from both ends.
std::string strip_quotes(std::string_view s) {
  constexpr std::string_view open = "\u201C", close = "\u201D";
  // Repeats until a pass cuts nothing, so mixed quotes come off in whatever order they are nested:
  // “"Night"” loses the curly pair in the first pass and the straight pair in the second. A lone
  // quote mark is cut by the first test, and the second then sees an empty text.
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    for (auto q : {std::string_view("\""), open, close}) {
      if (s.starts_with(q)) s.remove_prefix(q.size()), cut = true;
      if (s.ends_with(q)) s.remove_suffix(q.size()), cut = true;
    }
  }
  return std::string(s);
}

// Gives "not set" a single form in the column, no value instead of an empty text.
std::optional<std::string> or_null(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

Status content_update_song(host::App& app, Library& lib, std::int64_t id, std::optional<std::string> title,
                           std::optional<std::int64_t> library_song_id) {
  return changing(app, lib, [&](db::Connection& c) -> Status {
    if (title) {
      const std::string t = text::trim(*title);
      if (t.empty()) return fail(std::string(kNeedsName));
      if (auto r = c.execute("UPDATE c_songs SET title=?1 WHERE id=?2", t, id); !r) {
        // The table's own uniqueness rule finds the duplicate; SQLite's message contains "UNIQUE",
        // which is swapped for a text the user can act on.
        if (r.error().find("UNIQUE") != std::string::npos) return fail(std::string(kTaken));
        return r;
      }
    }
    if (library_song_id) {
      std::optional<std::int64_t> link;
      // Zero or a negative id unlinks the song: 7 is stored as 7, 0 as NULL.
      if (*library_song_id > 0) link = *library_song_id;
      if (auto r = c.execute("UPDATE c_songs SET library_song_id=?1 WHERE id=?2", link, id); !r) return r;
    }
    return {};
  });
}

Result<std::int64_t> content_merge_songs(host::App& app, Library& lib, std::int64_t into,
                                         const std::vector<std::int64_t>& from) {
  return changing(app, lib, [&](db::Connection& c) -> Result<std::int64_t> {
    std::int64_t moved = 0;
    for (std::int64_t f : from) {
      // Without this skip a song merged into itself would be deleted by the last statement.
      if (f == into) continue;
      // Fills the target's gaps while the source row still exists. The target's own link and
      // keyword win, then those of the earliest source that has one; an empty keyword counts as
      // missing.
      if (auto r = c.execute(
              "UPDATE c_songs SET library_song_id=COALESCE(library_song_id, (SELECT library_song_id FROM c_songs WHERE id=?2)),\n"
              "       dm_keyword=COALESCE(NULLIF(dm_keyword,''), (SELECT dm_keyword FROM c_songs WHERE id=?2)) WHERE id=?1",
              into, f);
          !r)
        return fail(r.error());
      if (auto r = c.execute("UPDATE c_videos SET song_id=?1 WHERE song_id=?2", into, f); !r) return fail(r.error());
      // Read before the DELETE, because the count belongs to the latest statement. An id listed
      // twice adds 0 the second time.
      moved += c.changes();
      if (auto r = c.execute("DELETE FROM c_songs WHERE id=?1", f); !r) return fail(r.error());
    }
    return moved;
  });
}

Result<std::int64_t> content_set_videos_song(host::App& app, Library& lib, const std::vector<std::int64_t>& video_ids,
                                             const std::string& song) {
  return changing(app, lib, [&](db::Connection& c) -> Result<std::int64_t> {
    // Resolved once before the loop, so a failure here leaves the videos as they were.
    auto id = song_id_for(c, song);
    if (!id) return fail(id.error());
    auto st = c.prepare("UPDATE c_videos SET song_id=?1 WHERE id=?2");
    if (!st) return fail(st.error());
    std::int64_t changed = 0;
    for (std::int64_t v : video_ids) {
      // SQLite refuses new bindings on a statement that has run and not been reset.
      st->reset();
      if (auto b = st->bind_all(*id, v); !b) return fail(b.error());
      if (auto r = st->run(); !r) return fail(r.error());
      // Counts matched rows: a video that already had this song adds 1, an unknown id 0.
      changed += c.changes();
    }
    return changed;
  });
}

Status content_set_song_cta(host::App& app, Library& lib, std::int64_t song_id, const std::string& line) {
  return changing(app, lib, [&](db::Connection& c) -> Status {
    return c.execute("UPDATE c_songs SET cta_line=?1 WHERE id=?2", or_null(text::trim(line)), song_id);
  });
}

Status content_set_song_keyword(host::App& app, Library& lib, std::int64_t song_id, const std::string& keyword) {
  return changing(app, lib, [&](db::Connection& c) -> Status {
    // The first trim exposes the quotes, the second removes spaces that stood inside them: ` "
    // SONG " ` becomes `SONG`. Quotes alone end as no value.
    const auto clean = or_null(text::trim(strip_quotes(text::trim(keyword))));
    return c.execute("UPDATE c_songs SET dm_keyword=?1 WHERE id=?2", clean, song_id);
  });
}

}  // namespace keldrin::content

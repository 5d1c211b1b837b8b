/*
 * Turns a song title or hook text into the id of its content row: the text is trimmed, looked up
 * and stored when new, blank text gives an empty optional, and a database error comes back as a
 * failure.
 */
#include "content/rows.h"

#include "core/error.h"
#include "core/text.h"
#include "library/library.h"

namespace keldrin::content {

Result<std::optional<std::int64_t>> song_id_for(db::Connection& c, std::string_view title) {
  std::string t = text::trim(title);
  if (t.empty()) return std::optional<std::int64_t>{};
  auto found = c.query_int("SELECT id FROM c_songs WHERE title=?1", t);
  if (!found) return fail(found.error());
  if (*found) return *found;
  auto link = c.query_int(
      "SELECT id FROM songs WHERE name=?1 COLLATE NOCASE AND hidden=0 ORDER BY active DESC LIMIT 1", t);
  if (!link) return fail(link.error());
  // A title that matches no visible library song is stored all the same, with `*link` empty.
  if (auto st = c.execute("INSERT INTO c_songs(title, library_song_id, created_at) VALUES(?1, ?2, ?3)", t, *link,
                          library::now_ms());
      !st)
    return fail(st.error());
  return std::optional<std::int64_t>(c.last_insert_rowid());
}

Result<std::optional<std::int64_t>> hook_id_for(db::Connection& c, std::string_view text) {
  std::string t = text::trim(text);
  if (t.empty()) return std::optional<std::int64_t>{};
  if (auto st = c.execute("INSERT OR IGNORE INTO c_hooks(text, created_at) VALUES(?1, ?2)", t, library::now_ms());
      !st)
    return fail(st.error());
  // An ignored insert leaves `last_insert_rowid` at some earlier row, so the id is read back by
  // text.
  return c.query_int("SELECT id FROM c_hooks WHERE text=?1", t);
}

std::string es(const std::exception& e) { return error_text(e); }
std::string es(const std::error_code& ec) { return error_text(ec); }

}  // namespace keldrin::content

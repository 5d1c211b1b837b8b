/*
 * Builds the catalog screen's whole answer as JSON text, straight from three list queries. Rows
 * pass through `Row`, which notes values of the wrong type, and ListText, which joins the good
 * ones into arrays. Songs take a detour through a vector because they are sorted once more. The
 * preferences and the two availability flags are added last, after the lists have succeeded.
 */
#include "catalog/state.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/catalog.h"
#include "community/community.h"
#include "content/secrets.h"
#include "core/json.h"

namespace keldrin::catalog {
namespace {

// state_json reads columns by position, so a change to the column list of this or the next two
// queries must be matched there.
constexpr std::string_view kSongsQuery =
    "SELECT id, name, genre, key, stage_at, soundcloud, pitch_link, release_date FROM songs "
    "WHERE stage='Released' AND hidden=0 ORDER BY COALESCE(release_date,'') ASC, stage_at DESC";
constexpr std::string_view kContactsQuery =
    "SELECT id, name, kind, email, submit_url, genres, notes, archived FROM cat_contacts "
    "ORDER BY archived ASC, name COLLATE NOCASE";
constexpr std::string_view kPitchesQuery =
    "SELECT id, song_id, contact_id, status, subject, body, sent_at, follow_up_at, updated_at FROM "
    "cat_pitches "
    "ORDER BY updated_at DESC";

// Copied into the answer as it stands, so it must stay valid JSON. catalog_dir_list accepts the
// same six kinds.
constexpr std::string_view kKinds = R"(["label","youtube","curator","blog","person","other"])";

// Strict reads of one row; a value of another storage class spoils the row.
class Row {
 public:
  explicit Row(const db::Statement& st) : st_(st) {}
  bool ok() const { return ok_; }
  std::int64_t i64(int c) { return take(st_.strict_int64(c)).value_or(0); }
  // Null is allowed here and does not spoil the row; a value of another type still does.
  std::optional<std::int64_t> opt_i64(int c) { return st_.is_null(c) ? std::nullopt : std::optional(i64(c)); }
  std::string text(int c) { return take(st_.strict_text(c)).value_or(std::string()); }
  std::optional<std::string> opt_text(int c) {
    return st_.is_null(c) ? std::nullopt : std::optional(text(c));
  }

 private:
  template <class T>
  std::optional<T> take(std::optional<T> v) {
    if (!v) ok_ = false;
    return v;
  }
  const db::Statement& st_;
  // Never goes back to true, so each row needs a `Row` of its own, and ok() means something just
  // after the last read. The 0 or empty text standing in for a bad value is thrown away with the
  // row.
  bool ok_ = true;
};

// Steps through a list query, handing each row to `write`, which answers false for a row it
// leaves out. A failing step ends the list where it stands.
template <class F>
Status each_row(db::Connection& c, std::string_view sql, F&& write) {
  auto st = c.prepare(sql);
  if (!st) return fail(es(st.error()));
  for (;;) {
    auto more = st->step();
    if (!more || !*more) return {};
    write(*st);
  }
}

// Writes one object per row into a JSON array; a row that `write` spoils is taken back out.
class ListText {
 public:
  ListText() { out_ = "["; }
  template <class F>
  void add(F&& write) {
    // The mark is taken before the comma, so a spoiled row takes its comma with it. From "[" (size
    // 1) a first "{}" gives "[{}" (size 3); a spoiled second row writes "," and its text, then is
    // cut back to 3.
    const std::size_t mark = out_.size();
    if (mark > 1) out_ += ',';
    if (!write(out_)) out_.resize(mark);
  }
  // Moves the text out, so it ends the list's use; callers must say std::move.
  std::string done() && {
    out_ += ']';
    return std::move(out_);
  }

 private:
  std::string out_;
};

}  // namespace

std::string state_queries() {
  return std::string(kSongsQuery) + ";\n" + std::string(kContactsQuery) + ";\n" + std::string(kPitchesQuery) +
         ";";
}

Result<StateText> state_json(db::Connection& c, std::int64_t now, const std::function<bool()>& ai,
                             const std::function<bool()>& community) {
  // Songs keep the query's order among equal stage times, newest stage time first.
  std::vector<std::pair<std::int64_t, std::string>> songs;
  auto listed = each_row(c, kSongsQuery, [&](const db::Statement& st) {
    Row r(st);
    std::string out;
    auto released = r.opt_i64(4);
    JsonFields(out)
        .text("genre", r.text(2))
        .integer("id", r.i64(0))
        .text("key", r.text(3))
        .text("link", r.text(6))
        .text("name", r.text(1))
        .opt_text("release_date", r.opt_text(7))
        .opt_integer("released_at", released)
        .text("soundcloud", r.text(5))
        .close();
    // Checked after close(), when every column has been read; a spoiled song never reaches the
    // sort.
    if (r.ok()) songs.emplace_back(released.value_or(0), std::move(out));
  });
  if (!listed) return fail(listed.error());
  // Makes stage_at the first key and leaves release_date to settle ties, the reverse of the SQL
  // order. A null stage_at sorts as 0.
  std::stable_sort(songs.begin(), songs.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });

  ListText contacts;
  listed = each_row(c, kContactsQuery, [&](const db::Statement& st) {
    contacts.add([&](std::string& out) {
      Row r(st);
      JsonFields(out)
          .boolean("archived", r.i64(7) != 0)
          .text("email", r.text(3))
          .text("genres", r.text(5))
          .integer("id", r.i64(0))
          .text("kind", r.text(2))
          .text("name", r.text(1))
          .text("notes", r.text(6))
          .text("submit_url", r.text(4))
          .close();
      return r.ok();
    });
  });
  if (!listed) return fail(listed.error());

  ListText pitches;
  listed = each_row(c, kPitchesQuery, [&](const db::Statement& st) {
    pitches.add([&](std::string& out) {
      Row r(st);
      const std::string status = r.text(3);
      // Read once for two fields. With `now` at 5000, a sent pitch due at 5000 is flagged, one due
      // at 5001 is not, and a null date never is.
      const auto follow_up_at = r.opt_i64(7);
      JsonFields(out)
          .text("body", r.text(5))
          .integer("contact_id", r.i64(2))
          .boolean("follow_up", status == "sent" && follow_up_at && *follow_up_at <= now)
          .opt_integer("follow_up_at", follow_up_at)
          .integer("id", r.i64(0))
          .opt_integer("sent_at", r.opt_i64(6))
          .integer("song_id", r.i64(1))
          .text("status", status)
          .text("subject", r.text(4))
          .integer("updated_at", r.i64(8))
          .close();
      return r.ok();
    });
  });
  if (!listed) return fail(listed.error());

  // Unreadable preferences become an empty object and do not fail the screen.
  const Json prefs = get_setting(c, "catalog_prefs").value_or(Json::object());

  ListText song_list;
  // Spoiled songs were dropped earlier, so this add always keeps its text.
  for (auto& s : songs)
    song_list.add([&](std::string& out) {
      out += s.second;
      return true;
    });

  // Asked after the queries, so a failed list returns without these look-ups.
  const bool has_ai = ai();
  const bool signed_in = community();
  StateText state;
  JsonFields f(state.text);
  f.boolean("ai", has_ai).boolean("community", signed_in);
  f.member("contacts") += std::move(contacts).done();
  f.member("kinds") += kKinds;
  f.member("pitches") += std::move(pitches).done();
  f.member("prefs") += dump(prefs);
  f.member("songs") += std::move(song_list).done();
  f.close();
  return state;
}

Result<StateText> catalog_state(Library& lib) {
  // One hold of the lock covers the three lists, so no change made under that lock can fall
  // between them.
  auto conn = lib.conn.lock();
  return state_json(
      *conn, library::now_ms(), [] { return content::ai_key_get().has_value(); },
      [] { return community::signed_in(); });
}

}  // namespace keldrin::catalog

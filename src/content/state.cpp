/*
 * Turns the content tables into one JSON text without building values in between. `state_json`
 * works from the leaves up: metrics become texts keyed by post, posts are grouped by version,
 * versions by video, and each parent takes in its children's finished text. `Cells` and
 * `append_row` work as a pair: a bad cell marks the row, the writer still finishes its object, and
 * the text is then cut back. Object members are written in ascending key order, which a new member
 * should follow.
 */
#include "content/state.h"

#include <sys/stat.h>

#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "content/rows.h"
#include "content/settings.h"
#include "core/json.h"
#include "library/settings.h"

namespace keldrin::content {
namespace {

// The columns are read by position in `state_json`, so a change to this list must be matched by
// the indexes there; the same holds for the other queries except the posts one.
constexpr std::string_view kSongsQuery =
    "SELECT id, title, library_song_id, dm_keyword, (SELECT COUNT(*) FROM c_videos v WHERE "
    "v.song_id=c_songs.id), cta_line FROM c_songs ORDER BY title COLLATE NOCASE";
constexpr std::string_view kLibraryNamesQuery =
    "SELECT name FROM songs WHERE hidden=0 ORDER BY active DESC, name COLLATE NOCASE";
constexpr std::string_view kLatestMetricsQuery =
    "SELECT m.post_id, m.captured_at_utc, m.views, m.avg_watch_sec, m.watch_pct, m.likes, m.comments, "
    "m.shares, m.saves, m.skip_rate FROM c_metrics m\n"
    "                 "
    "JOIN (SELECT post_id, MAX(captured_at_utc) t FROM c_metrics GROUP BY post_id) x ON "
    "x.post_id=m.post_id AND x.t=m.captured_at_utc";
// SQLite sorts nulls first, so posts with neither a scheduled nor a published time lead their
// version's list; the id settles equal times.
constexpr std::string_view kPostsQuery =
    "SELECT * FROM c_posts ORDER BY COALESCE(scheduled_at_utc, published_at_utc), id";
constexpr std::string_view kVersionsQuery =
    "SELECT v.id, v.video_id, v.variant_no, v.caption, v.render_path, v.public_url, h.text, v.cta, "
    "v.replaced_by FROM c_variants v LEFT JOIN c_hooks h ON h.id=v.hook_id ORDER BY v.variant_no";
constexpr std::string_view kVideosQuery =
    "SELECT v.id, v.source_path, v.song_id, s.title, v.sound, v.format, v.environment, v.length_sec, "
    "v.status, v.winner, v.imported, v.created_at, v.original_path, v.lib_archived\n"
    "                 "
    "FROM c_videos v LEFT JOIN c_songs s ON s.id=v.song_id ORDER BY v.created_at DESC";
constexpr std::string_view kLiveHooksQuery = "SELECT COUNT(*) FROM c_hooks WHERE archived=0";

constexpr std::string_view kNoRemote = R"({"at":null,"posts":[]})";

// Reads the cells of one row by index; a value of the wrong storage class (or a column the query
// does not have, index -1) spoils the row. Texts are views valid until the next step.
class Cells {
 public:
  explicit Cells(db::Statement& st) : st_(st), raw_(st.raw()) {}
  bool ok() const { return ok_; }

  std::int64_t i64(int c) {
    // The comma expression marks the row and still yields a zero, so a writer can run to its end
    // without a check after each cell and ask `ok` once.
    if (c < 0 || st_.type(c) != SQLITE_INTEGER) return ok_ = false, 0;
    return st_.int64(c);
  }
  std::optional<std::int64_t> opt_i64(int c) {
    // Index -1 must not pass for a null: it falls through to `i64`, which spoils the row.
    // `opt_text` does the same through `text`.
    if (c >= 0 && st_.is_null(c)) return std::nullopt;
    return i64(c);
  }
  bool flag(int c) { return i64(c) != 0; }
  std::string_view text(int c) {
    if (c < 0 || st_.type(c) != SQLITE_TEXT) return ok_ = false, std::string_view();
    // The text is fetched before its byte count, the order SQLite asks for, and the count keeps
    // any NUL bytes inside the text.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw_, c));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(raw_, c))) : std::string_view();
  }
  std::optional<std::string_view> opt_text(int c) {
    if (c >= 0 && st_.is_null(c)) return std::nullopt;
    return text(c);
  }
  // Integers read as numbers too; a value that is not finite reads as none.
  std::optional<double> opt_real(int c) {
    if (c < 0) return ok_ = false, std::nullopt;
    const int t = st_.type(c);
    if (t == SQLITE_NULL) return std::nullopt;
    if (t != SQLITE_INTEGER && t != SQLITE_FLOAT) return ok_ = false, std::nullopt;
    double v = st_.real(c);
    // JSON has no form for infinity or NaN, so such a value is left out without spoiling the row.
    return std::isfinite(v) ? std::optional(v) : std::nullopt;
  }

 private:
  db::Statement& st_;
  sqlite3_stmt* raw_;
  bool ok_ = true;
};

// Writes the key even when there is no value, so a reader finds null and not a missing member.
void opt_text(JsonFields& f, std::string_view key, std::optional<std::string_view> v) {
  if (v)
    f.text(key, *v);
  else
    f.member(key) += "null";
}

// Runs the callback on each row; a failure while stepping ends the list where it stands.
template <class F>
void each_row(db::Statement& st, F&& f) {
  for (;;) {
    auto row = st.step();
    if (!row || !*row) return;
    f();
  }
}

// One object appended to a list held in `out`: written in place, taken back when the row spoils.
template <class F>
void append_row(std::string& out, F&& write) {
  // The mark is taken before the comma, so taking a row back removes its comma too: with one
  // 8-byte object in the list, a spoiled second row is cut back to 8 bytes. A non-empty `out`
  // means an earlier row, which is why callers keep the opening bracket out of it.
  const std::size_t mark = out.size();
  if (!out.empty()) out += ',';
  if (!write()) out.resize(mark);
}

// A stored path names something on disk (links followed). A path holding a NUL byte would be cut
// short by the system call and name another file, so it names nothing.
bool on_disk(std::string_view path, mode_t kind) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  struct stat st{};
  if (::stat(std::string(path).c_str(), &st) != 0) return false;
  // A `kind` of 0 accepts whatever exists, a directory as well as a file; otherwise the file type
  // bits must match exactly.
  return kind == 0 || (st.st_mode & S_IFMT) == kind;
}

// Moves the text out and removes its entry, so a second call for the same key gives an empty
// string, as does a key that was never there. Callers put the result between brackets, so a parent
// without children gets an empty list.
template <class K, class V>
std::string take(std::unordered_map<K, V>& m, const K& key) {
  auto node = m.extract(key);
  return node ? std::move(node.mapped()) : std::string();
}

}  // namespace

// With a sole owner and an empty `out` the shared text is moved from, so `state` must not be
// written a second time. In the other cases the text is appended and stays intact.
void write_json(std::string& out, const StateText& state) {
  if (!state.text) return;
  // The answer is written once; hand its memory over instead of copying tens of megabytes.
  if (out.empty() && state.text.use_count() == 1)
    out = std::move(*state.text);
  else
    out += *state.text;
}

Result<StateText> state_json(db::Connection& c) {
  // 1. Settings.
  Json settings = content::settings(c);

  // 2. Songs.
  std::string songs = "[";
  {
    auto st = c.prepare(kSongsQuery);
    if (!st) return fail(es(st.error()));
    std::string list;
    each_row(*st, [&] {
      Cells r(*st);
      append_row(list, [&] {
        JsonFields f(list);
        opt_text(f, "cta_line", r.opt_text(5));
        f.integer("id", r.i64(0));
        opt_text(f, "keyword", r.opt_text(3));
        f.opt_integer("library_song_id", r.opt_i64(2));
        f.text("title", r.text(1));
        f.integer("videos", r.i64(4));
        f.close();
        return r.ok();
      });
    });
    songs += list;
    songs += ']';
  }

  // 3. The visible library songs' names.
  std::string names = "[";
  {
    auto st = c.prepare(kLibraryNamesQuery);
    if (!st) return fail(es(st.error()));
    std::string list;
    each_row(*st, [&] {
      Cells r(*st);
      append_row(list, [&] {
        append_json_string(list, r.text(0));
        return r.ok();
      });
    });
    names += list;
    names += ']';
  }

  // 4. Each post's latest analytics; of two snapshots at the same time, the one read last.
  std::unordered_map<std::int64_t, std::string> metrics;
  {
    auto st = c.prepare(kLatestMetricsQuery);
    if (!st) return fail(es(st.error()));
    std::string m;
    each_row(*st, [&] {
      Cells r(*st);
      // One buffer serves all rows: clearing keeps its memory, and the map stores a copy.
      m.clear();
      JsonFields f(m);
      f.integer("at", r.i64(1))
          .opt_number("avg_watch", r.opt_real(3))
          .opt_integer("comments", r.opt_i64(6))
          .opt_integer("likes", r.opt_i64(5))
          .opt_integer("saves", r.opt_i64(8))
          .opt_integer("shares", r.opt_i64(7))
          .opt_number("skip_rate", r.opt_real(9))
          .opt_integer("views", r.opt_i64(2))
          .opt_number("watch_pct", r.opt_real(4))
          .close();
      const std::int64_t post = r.i64(0);
      if (r.ok()) metrics.insert_or_assign(post, m);
    });
  }

  // 5. Posts, by column name, grouped by their version in the query's order.
  std::unordered_map<std::int64_t, std::string> posts_of;
  {
    auto st = c.prepare(kPostsQuery);
    if (!st) return fail(es(st.error()));
    // The posts query selects `*`, so positions depend on the table and are looked up once before
    // the rows. A name that is not found gives -1, which spoils each row that reads it: one
    // missing column empties the post lists but does not fail the snapshot.
    auto col = [&](std::string_view name) {
      for (int i = 0; i < st->column_count(); ++i)
        if (const char* n = sqlite3_column_name(st->raw(), i); n && name == n) return i;
      return -1;
    };
    const int caption = col("caption"), error = col("error"), id = col("id"), mc_id = col("metricool_post_id"),
              permalink = col("permalink"), platform = col("platform"), media_id = col("platform_media_id"),
              post_type = col("post_type"), published = col("published_at_utc"),
              scheduled = col("scheduled_at_utc"), status = col("status"), variant = col("variant_id"),
              yt_title = col("yt_title");
    each_row(*st, [&] {
      Cells r(*st);
      const std::int64_t variant_id = r.i64(variant), post_id = r.i64(id);
      if (!r.ok()) return;
      std::string& list = posts_of[variant_id];
      append_row(list, [&] {
        JsonFields f(list);
        f.text("caption", r.text(caption));
        opt_text(f, "error", r.opt_text(error));
        f.integer("id", post_id).opt_integer("metricool_post_id", r.opt_i64(mc_id));
        auto m = metrics.find(post_id);
        // A post without a snapshot has no `metrics` member at all, unlike the optional cells,
        // which are written as null.
        if (m != metrics.end()) f.member("metrics") += m->second;
        opt_text(f, "permalink", r.opt_text(permalink));
        f.text("platform", r.text(platform));
        opt_text(f, "platform_media_id", r.opt_text(media_id));
        f.text("post_type", r.text(post_type))
            .opt_integer("published_at", r.opt_i64(published))
            .opt_integer("scheduled_at", r.opt_i64(scheduled))
            .text("status", r.text(status))
            .integer("variant_id", variant_id)
            .text("yt_title", r.text(yt_title))
            .close();
        // The text was copied into the list above, so its entry can go now; a spoiled row leaves
        // it in place.
        if (r.ok() && m != metrics.end()) metrics.erase(m);
        return r.ok();
      });
    });
  }
  // Drops the texts that no post took before the larger lists are built.
  metrics = {};

  // 6. Versions, by number, grouped by their video.
  std::unordered_map<std::int64_t, std::string> versions_of;
  {
    auto st = c.prepare(kVersionsQuery);
    if (!st) return fail(es(st.error()));
    each_row(*st, [&] {
      Cells r(*st);
      const std::int64_t version_id = r.i64(0), video_id = r.i64(1);
      if (!r.ok()) return;
      std::string& list = versions_of[video_id];
      append_row(list, [&] {
        JsonFields f(list);
        f.text("caption", r.text(3));
        opt_text(f, "cta", r.opt_text(7));
        opt_text(f, "hook", r.opt_text(6));
        f.integer("id", version_id).integer("no", r.i64(2));
        auto path = r.opt_text(4);
        opt_text(f, "path", path);
        // The path is a view into the current row, which holds here because the next step comes
        // only after this object is finished.
        f.boolean("path_ok", path && on_disk(*path, S_IFREG));
        std::string& posts = f.member("posts");
        posts += '[';
        // A row that is already spoiled does not take its posts, since the object around them will
        // be cut away.
        if (r.ok()) posts += take(posts_of, version_id);
        posts += ']';
        opt_text(f, "public_url", r.opt_text(5));
        f.opt_integer("replaced_by", r.opt_i64(8)).integer("video_id", video_id).close();
        return r.ok();
      });
    });
  }
  posts_of = {};

  // 7. Videos, newest first. The list is the bulk of the answer (tens of MB on a large store): it
  // is written once into the answer's own text, sized up front, and the members before it are put
  // in front at the end. Every fresh page of a copy costs a kernel fault.
  auto out = std::make_shared<std::string>();
  // `list` is the answer's own string under another name: it holds bare video objects until the
  // head and the tail are added at the end.
  std::string& list = *out;
  {
    auto st = c.prepare(kVideosQuery);
    if (!st) return fail(es(st.error()));
    std::size_t versions_bytes = 0;
    for (const auto& [id, text] : versions_of) versions_bytes += text.size();
    // An estimate, not a limit: the versions' text, 640 bytes for each video that has versions,
    // and room for the head. With 1000 such videos and 2,000,000 bytes of versions that is
    // 2,000,000 + 640,000 + 65,536 = 2,705,536 bytes, plus songs and names. Too low a guess costs
    // a regrowth and nothing else.
    list.reserve(versions_bytes + versions_of.size() * 640 + songs.size() + names.size() + 64 * 1024);
    each_row(*st, [&] {
      Cells r(*st);
      const std::int64_t video_id = r.i64(0);
      if (!r.ok()) return;
      append_row(list, [&] {
        JsonFields f(list);
        const bool imported = r.flag(10);
        const std::string_view path = r.text(1);
        auto original = r.opt_text(12);
        f.boolean("archived", r.flag(13))
            .integer("created_at", r.i64(11))
            .text("environment", r.text(6))
            .boolean("exists", !imported && r.ok() && on_disk(path, 0))
            .text("format", r.text(5))
            .integer("id", video_id)
            .boolean("imported", imported)
            .opt_number("length", r.opt_real(7));
        opt_text(f, "original", original);
        f.boolean("original_ok", original && on_disk(*original, S_IFREG)).text("path", path);
        opt_text(f, "song", r.opt_text(3));
        f.opt_integer("song_id", r.opt_i64(2)).text("sound", r.text(4)).text("status", r.text(8));
        std::string& variants = f.member("variants");
        variants += '[';
        if (r.ok()) variants += take(versions_of, video_id);
        variants += ']';
        f.boolean("winner", r.flag(9)).close();
        return r.ok();
      });
    });
  }
  versions_of = {};

  // 8. Live hooks.
  std::int64_t hooks = 0;
  // A failed count leaves 0 and does not fail the snapshot, unlike a list query that can't be
  // prepared.
  if (auto n = c.query_int(kLiveHooksQuery); n && *n) hooks = **n;

  // 9. The state.
  auto token = settings.find("token_saved");
  // The type is tested before the value is read, because `get<bool>` throws on a JSON value of
  // another type.
  const bool token_set = token != settings.end() && token->is_boolean() && token->get<bool>();
  const std::string watch = s_str(settings, "watch_dir");
  const bool watch_ok = on_disk(watch, S_IFDIR);
  // The answer's `remote` member comes from the `content_remote` setting, so a member of that name
  // inside the settings is removed before they are written.
  settings.erase("remote");
  const std::string settings_text = dump(settings);
  auto remote = raw_setting(c, "content_remote");
  const std::string remote_text = remote ? dump(*remote) : std::string(kNoRemote);
  const bool legacy = setup::flag(c, "legacy");

  std::string head;
  head.reserve(songs.size() + names.size() + settings_text.size() + remote_text.size() + 256);
  // This object is never closed through `f`: the head stops inside the open `videos` list, and the
  // tail appended below ends both.
  JsonFields f(head);
  f.integer("hook_count", hooks).boolean("legacy", legacy);
  f.member("library_songs") += names;
  f.member("remote") += remote_text;
  f.member("settings") += settings_text;
  f.member("songs") += songs;
  f.boolean("token_set", token_set);
  f.member("videos") += '[';
  // Shifts the video text once to make room in front, within the reserved memory when the estimate
  // held. With no videos the result ends in `"videos":[],"watch_ok":` and the flag.
  list.insert(0, head);
  list += "],\"watch_ok\":";
  list += watch_ok ? "true}" : "false}";
  return StateText{std::move(out)};
}

std::string state_queries() {
  std::string out;
  // Built from the same constants that `state_json` runs, in its order, so an edited query shows
  // up here as well; the settings reads are not part of it.
  for (auto q : {kSongsQuery, kLibraryNamesQuery, kLatestMetricsQuery, kPostsQuery, kVersionsQuery, kVideosQuery,
                 kLiveHooksQuery}) {
    out += q;
    out += ";\n";
  }
  return out;
}

Result<StateText> content_state(Library& lib) {
  auto conn = lib.conn.lock();
  return state_json(*conn);
}

}  // namespace keldrin::content

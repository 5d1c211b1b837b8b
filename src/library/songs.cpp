#include "library/songs.h"

#include <simdjson.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace keldrin::library {
namespace {

// Each song's sets are put newest first in memory: sorting the whole table in SQL would carry every
// stored summary through the sorter.
constexpr const char* kSetsQuery =
    "SELECT rowid, song_id, path, file_name, folder, mtime, ctime, size, backups, info, parse_error FROM sets";

// The figures from other tables come from one grouped pass over each table, joined to the songs:
// a sub-query per song and figure would look every row up once per figure. Session time is summed
// as a real and held to the integer range, so no stored row can make the whole list fail.
constexpr const char* kSongsQuery = R"sql(
SELECT s.id, s.name, s.folder, s.created_at, s.genre, s.status, s.key, s.tier, s.tags, s.notes,
  s.favorite, s.pinned, s.active, s.hidden, s.current_set,
  COALESCE(ss.total, 0), COALESCE(ss.n, 0), ss.last,
  s.stage, s.stage_at, s.stage_max, s.snooze_until,
  COALESCE(nt.open, 0), COALESCE(tk.open, 0), COALESCE(tk.n, 0), COALESCE(nt.n, 0),
  COALESCE(b.n, 0), b.path,
  s.soundcloud, s.sc_done, b.last,
  s.sc_auto, s.sc_track, s.harvested, s.grp, s.release_date, s.release_public, s.harvest_parts
FROM songs s
LEFT JOIN (SELECT song_id, CAST(TOTAL(active_ms) AS INTEGER) AS total, COUNT(*) AS n, MAX(ended_at) AS last
           FROM sessions NOT INDEXED GROUP BY song_id) ss ON ss.song_id = s.id
LEFT JOIN (SELECT song_id, COUNT(*) AS n, SUM(done = 0) AS open
           FROM tasks NOT INDEXED GROUP BY song_id) tk ON tk.song_id = s.id
LEFT JOIN (SELECT song_id, COUNT(*) AS n, SUM(done = 0) AS open
           FROM notes NOT INDEXED GROUP BY song_id) nt ON nt.song_id = s.id
LEFT JOIN (SELECT song_id, COUNT(*) AS n, MAX(mtime) AS last, path  -- path: of the row holding the MAX
           FROM bounces NOT INDEXED GROUP BY song_id) b ON b.song_id = s.id
ORDER BY s.id)sql";

// Reads the columns of one row in order; the first value of the wrong storage class spoils the row.
class RowReader {
 public:
  explicit RowReader(const db::Statement& st) : st_(st) {}
  bool ok() const { return ok_; }

  std::int64_t i64() {
    auto v = st_.strict_int64(col_++);
    if (!v) ok_ = false;
    return v.value_or(0);
  }
  bool flag() { return i64() != 0; }
  std::string text() {
    auto v = st_.strict_text(col_++);
    if (!v) ok_ = false;
    return v ? std::move(*v) : std::string();
  }
  std::optional<std::int64_t> opt_i64() {
    if (st_.is_null(col_)) return ++col_, std::nullopt;
    return i64();
  }
  std::optional<std::string> opt_text() {
    if (st_.is_null(col_)) return ++col_, std::nullopt;
    return text();
  }

 private:
  const db::Statement& st_;
  int col_ = 0;
  bool ok_ = true;
};

}  // namespace

std::optional<als::AlsInfo> read_set_info(std::string_view text) {
  // The song list reads tens of thousands of these per call; one parser and one padded buffer
  // per thread keep that free of allocations.
  thread_local simdjson::dom::parser parser;
  thread_local std::string buffer;
  buffer.assign(text);
  buffer.resize(text.size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::object obj;
  if (parser.parse(buffer.data(), text.size(), false).get(obj)) return std::nullopt;

  using Type = simdjson::dom::element_type;
  auto text_or_null = [](simdjson::dom::element v, std::optional<std::string>& out) {
    if (v.type() == Type::NULL_VALUE) return out.reset(), true;
    std::string_view sv;
    if (v.get_string().get(sv)) return false;
    return out.emplace(sv), true;
  };
  auto number_or_null = [](simdjson::dom::element v, std::optional<double>& out) {
    if (v.type() == Type::NULL_VALUE) return out.reset(), true;
    double d;
    if (!v.is_number() || v.get_double().get(d)) return false;
    return out = d, true;
  };
  auto count = [](simdjson::dom::element v, std::uint32_t& out) {
    std::int64_t n;
    if (v.type() != Type::INT64 || v.get_int64().get(n) || n < 0 || n > 0xFFFFFFFFll) return false;
    return out = static_cast<std::uint32_t>(n), true;
  };

  als::AlsInfo info;
  unsigned seen = 0;
  for (auto field : obj) {
    std::string_view k = field.key;
    simdjson::dom::element v = field.value;
    int bit = -1;
    bool ok = true;
    if (k == "live_version") {
      bit = 0, ok = text_or_null(v, info.live_version);
    } else if (k == "bpm") {
      bit = 1, ok = number_or_null(v, info.bpm);
    } else if (k == "audio_tracks") {
      bit = 2, ok = count(v, info.audio_tracks);
    } else if (k == "midi_tracks") {
      bit = 3, ok = count(v, info.midi_tracks);
    } else if (k == "return_tracks") {
      bit = 4, ok = count(v, info.return_tracks);
    } else if (k == "group_tracks") {
      bit = 5, ok = count(v, info.group_tracks);
    } else if (k == "length_beats") {
      bit = 6, ok = number_or_null(v, info.length_beats);
    } else if (k == "locators") {
      bit = 7;
      simdjson::dom::array arr;
      ok = !v.get_array().get(arr);
      info.locators.clear();
      for (auto e : ok ? arr : simdjson::dom::array()) {
        simdjson::dom::object lo;
        if (e.get_object().get(lo)) return std::nullopt;
        als::Locator l;
        bool time = false, name = false;
        for (auto lf : lo) {
          if (lf.key == "time") {
            // A time that was not finite was stored as null and reads back as not a number.
            if (lf.value.type() == Type::NULL_VALUE)
              l.time = std::numeric_limits<double>::quiet_NaN();
            else if (!lf.value.is_number() || lf.value.get_double().get(l.time))
              return std::nullopt;
            time = true;
          } else if (lf.key == "name") {
            std::string_view sv;
            if (lf.value.get_string().get(sv)) return std::nullopt;
            l.name = sv, name = true;
          }
        }
        if (!time || !name) return std::nullopt;
        info.locators.push_back(std::move(l));
      }
    } else if (k == "plugins") {
      bit = 8;
      simdjson::dom::array arr;
      ok = !v.get_array().get(arr);
      info.plugins.clear();
      for (auto e : ok ? arr : simdjson::dom::array()) {
        std::string_view sv;
        if (e.get_string().get(sv)) return std::nullopt;
        info.plugins.emplace_back(sv);
      }
    } else if (k == "key") {
      bit = 9, ok = text_or_null(v, info.key);
    }
    if (!ok) return std::nullopt;
    if (bit >= 0) seen |= 1u << bit;  // a repeated member: the last one counts
  }
  constexpr unsigned kRequired = (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 7) | (1u << 8);
  if ((seen & kRequired) != kRequired) return std::nullopt;
  return info;
}

std::vector<std::string> read_tags(const std::string& text) {
  auto parsed = parse_json(text);
  std::vector<std::string> tags;
  if (!parsed || !parsed->is_array()) return tags;
  for (const Json& t : *parsed) {
    if (!t.is_string()) return {};
    tags.push_back(t.get<std::string>());
  }
  return tags;
}

void write_json(std::string& out, const SetOut& s) {
  JsonFields f(out);
  f.text("path", s.path)
      .text("file_name", s.file_name)
      .text("folder", s.folder)
      .integer("mtime", s.mtime)
      .integer("ctime", s.ctime)
      .integer("size", s.size)
      .integer("backups", s.backups);
  std::string& info = f.member("info");
  if (s.info)
    als::write_json(info, *s.info);
  else
    info += "null";
  f.opt_text("parse_error", s.parse_error).close();
}

void write_json(std::string& out, const SongOut& s) {
  JsonFields f(out);
  f.integer("id", s.id)
      .text("name", s.name)
      .text("folder", s.folder)
      .integer("created_at", s.created_at)
      .text("genre", s.genre)
      .text("status", s.status)
      .text("key", s.key)
      .text("tier", s.tier)
      .texts("tags", s.tags)
      .text("notes", s.notes)
      .boolean("favorite", s.favorite)
      .boolean("pinned", s.pinned)
      .boolean("active", s.active)
      .boolean("hidden", s.hidden)
      .opt_text("current_set", s.current_set)
      .integer("time_ms", s.time_ms)
      .integer("sessions", s.sessions)
      .opt_integer("last_session", s.last_session)
      .text("stage", s.stage)
      .opt_integer("stage_at", s.stage_at)
      .integer("stage_max", s.stage_max)
      .opt_integer("snooze_until", s.snooze_until)
      .integer("open_notes", s.open_notes)
      .integer("open_tasks", s.open_tasks)
      .integer("tasks", s.tasks)
      .integer("notes_total", s.notes_total)
      .integer("bounces", s.bounces)
      .opt_text("latest_bounce", s.latest_bounce)
      .text("soundcloud", s.soundcloud)
      .opt_text("sc_done", s.sc_done)
      .opt_integer("latest_bounce_at", s.latest_bounce_at)
      .boolean("sc_auto", s.sc_auto)
      .opt_text("sc_track", s.sc_track)
      .boolean("harvested", s.harvested)
      .text("harvest_parts", s.harvest_parts)
      .text("grp", s.grp)
      .opt_text("release_date", s.release_date)
      .boolean("release_public", s.release_public);
  std::string& sets = f.member("sets");
  sets += '[';
  for (std::size_t i = 0; i < s.sets.size(); ++i) {
    if (i) sets += ',';
    write_json(sets, s.sets[i]);
  }
  sets += ']';
  f.close();
}

// The value form reads the text back, so the two can never disagree.
void to_json(OJson& j, const SetOut& s) {
  std::string text;
  write_json(text, s);
  j = OJson::parse(text);
}

void to_json(OJson& j, const SongOut& s) {
  std::string text;
  write_json(text, s);
  j = OJson::parse(text);
}

Result<std::vector<SongOut>> lib_list(Library& lib) {
  auto conn = lib.conn.lock();

  std::unordered_map<std::int64_t, std::vector<SetOut>> by_song;
  auto sets = conn->prepare(kSetsQuery);
  if (!sets) return fail(sets.error());
  for (;;) {
    auto row = sets->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    RowReader r(*sets);
    SetOut s;
    r.i64();  // the row id
    std::int64_t song_id = r.i64();
    s.path = r.text();
    s.file_name = r.text();
    s.folder = r.text();
    s.mtime = r.i64();
    s.ctime = r.i64();
    s.size = r.i64();
    s.backups = r.i64();
    auto info = r.opt_text();
    s.parse_error = r.opt_text();
    if (!r.ok()) continue;
    if (info) s.info = read_set_info(*info);
    by_song[song_id].push_back(std::move(s));
  }

  std::vector<SongOut> out;
  out.reserve(by_song.size());
  auto songs = conn->prepare(kSongsQuery);
  if (!songs) return fail(songs.error());
  for (;;) {
    auto row = songs->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    RowReader r(*songs);
    SongOut s;
    s.id = r.i64();
    s.name = r.text();
    s.folder = r.text();
    s.created_at = r.i64();
    s.genre = r.text();
    s.status = r.text();
    s.key = r.text();
    s.tier = r.text();
    std::string tags = r.text();
    s.notes = r.text();
    s.favorite = r.flag();
    s.pinned = r.flag();
    s.active = r.flag();
    s.hidden = r.flag();
    s.current_set = r.opt_text();
    s.time_ms = r.i64();
    s.sessions = r.i64();
    s.last_session = r.opt_i64();
    s.stage = r.text();
    s.stage_at = r.opt_i64();
    s.stage_max = r.i64();
    s.snooze_until = r.opt_i64();
    s.open_notes = r.i64();
    s.open_tasks = r.i64();
    s.tasks = r.i64();
    s.notes_total = r.i64();
    s.bounces = r.i64();
    s.latest_bounce = r.opt_text();
    s.soundcloud = r.text();
    s.sc_done = r.opt_text();
    s.latest_bounce_at = r.opt_i64();
    s.sc_auto = r.flag();
    s.sc_track = r.opt_text();
    s.harvested = r.flag();
    s.grp = r.text();
    s.release_date = r.opt_text();
    s.release_public = r.flag();
    s.harvest_parts = r.text();
    if (!r.ok()) continue;
    auto found = by_song.find(s.id);
    if (found == by_song.end()) continue;
    s.tags = read_tags(tags);
    s.sets = std::move(found->second);
    std::stable_sort(s.sets.begin(), s.sets.end(),
                     [](const SetOut& a, const SetOut& b) { return a.mtime > b.mtime; });
    by_song.erase(found);
    out.push_back(std::move(s));
  }
  return out;
}


// The list's answer and what it was read from. Reached only with the connection locked.
struct ListCache {
  // The database as it was read: `PRAGMA data_version` moves with every commit of another
  // connection, the schema version with every schema change, and the library's row counts with
  // this connection's changes to the tables the list reads (the tracker's and the game's own
  // writes leave the answer standing).
  std::int64_t data_version = -1;
  std::int64_t schema_version = -1;
  std::uint64_t list_changes = 0;
  std::int64_t unseen_changes = -1;
  std::shared_ptr<std::string> answer;
  std::string sets_text;  // the build's text of all sets, kept for its memory

  // A stored set summary and its text in the answer when that differs from the stored text (an
  // older form, members the list drops, unreadable). A summary is read again only when its row
  // holds another text than last time: reading them was most of the list's work.
  struct Summary {
    std::int64_t rowid = 0;
    std::string stored;
    std::optional<std::string> written;
  };
  std::vector<Summary> summaries;  // in the order the rows came, which is row id order
};

namespace {

std::string_view column_text(sqlite3_stmt* st, int c) {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, c))) : std::string_view();
}

// Writes columns of one row as members of one object, with RowReader's rules for the storage
// class of each value; ok() turns false at the first value that does not fit.
class RowWriter {
 public:
  RowWriter(sqlite3_stmt* st, std::string& out) : st_(st), f_(out) {}
  bool ok() const { return ok_; }
  JsonFields& fields() { return f_; }

  bool is(int c, int type) {
    if (sqlite3_column_type(st_, c) != type) ok_ = false;
    return ok_;
  }
  RowWriter& integer(std::string_view key, int c) {
    if (is(c, SQLITE_INTEGER)) f_.integer(key, sqlite3_column_int64(st_, c));
    return *this;
  }
  RowWriter& flag(std::string_view key, int c) {
    if (is(c, SQLITE_INTEGER)) f_.boolean(key, sqlite3_column_int64(st_, c) != 0);
    return *this;
  }
  RowWriter& text(std::string_view key, int c) {
    if (is(c, SQLITE_TEXT)) f_.text(key, column_text(st_, c));
    return *this;
  }
  RowWriter& opt_integer(std::string_view key, int c) {
    if (sqlite3_column_type(st_, c) == SQLITE_NULL)
      f_.member(key) += "null";
    else
      integer(key, c);
    return *this;
  }
  RowWriter& opt_text(std::string_view key, int c) {
    if (sqlite3_column_type(st_, c) == SQLITE_NULL)
      f_.member(key) += "null";
    else
      text(key, c);
    return *this;
  }

 private:
  sqlite3_stmt* st_;
  JsonFields f_;
  bool ok_ = true;
};

// Whether stored tags are already written as the list writes them: plain texts that need no
// escaping, no spaces between. Anything else goes through `read_tags`.
bool plain_tags(std::string_view t) {
  if (t == "[]") return true;
  if (t.size() < 4 || t.front() != '[' || t.back() != ']') return false;
  bool in_text = false;
  char last = '[';
  for (char ch : t.substr(1, t.size() - 2)) {
    auto c = static_cast<unsigned char>(ch);
    if (in_text) {
      if (c == '"') in_text = false;
      else if (c < 0x20 || c > 0x7e || c == '\\') return false;
    } else if (c == '"' && (last == '[' || last == ',')) {
      in_text = true;
    } else if (!(c == ',' && last == '"')) {
      return false;
    }
    last = ch;
  }
  return !in_text && last == '"';
}

// One set's object in the text of all sets, placed for its song.
struct PlacedSet {
  std::int64_t song_id;
  std::int64_t mtime;
  std::size_t begin, end;
};

// The answer's text; `summaries` are those of the last build and are replaced by this one's.
// `out` and `all_sets` are buffers of an earlier build, whose memory is reused: at these sizes fresh
// memory comes from the kernel, page by page, on every build.
Result<std::string> build_list(db::Connection& conn, std::vector<ListCache::Summary>& summaries,
                               std::size_t size_hint, std::string out, std::string& all_sets) {
  // Entries of the last build move over as their rows match; one that fails half-way keeps only
  // whole entries.
  std::vector<ListCache::Summary> known;
  known.swap(summaries);
  summaries.reserve(known.size());
  std::size_t next_known = 0;

  all_sets.clear();
  all_sets.reserve(size_hint);
  std::vector<PlacedSet> placed;
  auto sets = conn.prepare(kSetsQuery);
  if (!sets) return fail(sets.error());
  for (sqlite3_stmt* st = sets->raw();;) {
    auto row = sets->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    const std::size_t begin = all_sets.size();
    RowWriter w(st, all_sets);
    if (!w.is(0, SQLITE_INTEGER) || !w.is(1, SQLITE_INTEGER)) {
      all_sets.resize(begin);
      continue;
    }
    const std::int64_t rowid = sqlite3_column_int64(st, 0);
    w.text("path", 2).text("file_name", 3).text("folder", 4).integer("mtime", 5).integer("ctime", 6);
    w.integer("size", 7).integer("backups", 8);
    if (sqlite3_column_type(st, 9) == SQLITE_NULL) {
      w.fields().member("info") += "null";
    } else if (w.is(9, SQLITE_TEXT)) {
      std::string_view stored = column_text(st, 9);
      std::string& out = w.fields().member("info");
      while (next_known < known.size() && known[next_known].rowid < rowid) ++next_known;
      if (next_known < known.size() && known[next_known].rowid == rowid && known[next_known].stored == stored) {
        auto& s = known[next_known++];
        out += s.written ? std::string_view(*s.written) : std::string_view(s.stored);
        summaries.push_back(std::move(s));
      } else {
        std::string written;
        if (auto info = read_set_info(stored))
          als::write_json(written, *info);
        else
          written = "null";
        out += written;
        summaries.push_back({rowid, std::string(stored),
                             written == stored ? std::nullopt : std::optional(std::move(written))});
      }
    }
    w.opt_text("parse_error", 10);
    if (!w.ok()) {
      all_sets.resize(begin);
      continue;
    }
    w.fields().close();
    placed.push_back({sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 5), begin, all_sets.size()});
  }
  std::stable_sort(placed.begin(), placed.end(), [](const PlacedSet& a, const PlacedSet& b) {
    return a.song_id != b.song_id ? a.song_id < b.song_id : a.mtime > b.mtime;
  });

  out.clear();
  out.reserve(std::max(size_hint, all_sets.size() + placed.size() * 16));
  out += '[';
  std::size_t next = 0;  // the first placed set of the next song
  auto songs = conn.prepare(kSongsQuery);
  if (!songs) return fail(songs.error());
  for (sqlite3_stmt* st = songs->raw();;) {
    auto row = songs->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    if (sqlite3_column_type(st, 0) != SQLITE_INTEGER) continue;
    const std::int64_t id = sqlite3_column_int64(st, 0);
    while (next < placed.size() && placed[next].song_id < id) ++next;
    if (next == placed.size() || placed[next].song_id != id) continue;

    const std::size_t begin = out.size();
    if (begin > 1) out += ',';
    RowWriter w(st, out);
    w.integer("id", 0).text("name", 1).text("folder", 2).integer("created_at", 3).text("genre", 4);
    w.text("status", 5).text("key", 6).text("tier", 7);
    if (w.is(8, SQLITE_TEXT)) {
      std::string_view tags = column_text(st, 8);
      if (plain_tags(tags))
        w.fields().member("tags") += tags;
      else
        w.fields().texts("tags", read_tags(std::string(tags)));
    }
    w.text("notes", 9).flag("favorite", 10).flag("pinned", 11).flag("active", 12).flag("hidden", 13);
    w.opt_text("current_set", 14).integer("time_ms", 15).integer("sessions", 16);
    w.opt_integer("last_session", 17).text("stage", 18).opt_integer("stage_at", 19);
    w.integer("stage_max", 20).opt_integer("snooze_until", 21).integer("open_notes", 22);
    w.integer("open_tasks", 23).integer("tasks", 24).integer("notes_total", 25).integer("bounces", 26);
    w.opt_text("latest_bounce", 27).text("soundcloud", 28).opt_text("sc_done", 29);
    w.opt_integer("latest_bounce_at", 30).flag("sc_auto", 31).opt_text("sc_track", 32);
    w.flag("harvested", 33).text("harvest_parts", 37).text("grp", 34).opt_text("release_date", 35);
    w.flag("release_public", 36);
    if (!w.ok()) {
      out.resize(begin);
      continue;
    }
    std::string& list = w.fields().member("sets");
    list += '[';
    for (std::size_t i = next; i < placed.size() && placed[i].song_id == id; ++i) {
      if (i > next) list += ',';
      list.append(all_sets, placed[i].begin, placed[i].end - placed[i].begin);
    }
    list += ']';
    w.fields().close();
  }
  out += ']';
  return out;
}

}  // namespace

std::string list_queries() { return std::string(kSetsQuery) + ";\n" + kSongsQuery + ";\n"; }

void write_json(std::string& out, const SongListText& list) {
  if (list.text) out += *list.text;
}

std::shared_ptr<const std::string> shared_json(const SongListText& list) {
  static const auto none = std::make_shared<const std::string>("[]");
  return list.text ? list.text : none;
}

Result<SongListText> lib_list_json(Library& lib) {
  auto conn = lib.conn.lock();
  if (!lib.list_cache) lib.list_cache = std::make_shared<ListCache>();
  ListCache& cache = *lib.list_cache;

  // Within a caller's own transaction the rows may still be rolled back: answer them, keep nothing.
  if (conn->in_transaction()) {
    std::string sets_text;
    auto text = build_list(*conn, cache.summaries, cache.answer ? cache.answer->size() : 0, {}, sets_text);
    if (!text) return fail(text.error());
    return SongListText{std::make_shared<const std::string>(std::move(*text))};
  }

  // One read transaction from the stamp to the last row, so the stamp describes the rows read.
  auto tx = db::Transaction::begin(*conn);
  if (!tx) return fail(tx.error());
  auto version = conn->query_int("PRAGMA data_version");  // starts the read, which brings the pager up to date
  if (!version) return fail(version.error());
  auto schema = conn->query_int("PRAGMA schema_version");
  if (!schema) return fail(schema.error());
  const std::int64_t data_version = version->value_or(-1), schema_version = schema->value_or(-1);

  const std::uint64_t list_changes = lib.changes.list;
  const std::int64_t unseen = lib.unseen_changes(*conn);
  if (!cache.answer || cache.data_version != data_version || cache.schema_version != schema_version ||
      cache.list_changes != list_changes || cache.unseen_changes != unseen) {
    const std::size_t size_hint = cache.answer ? cache.answer->size() : 0;
    // The last answer's memory, unless a caller still holds that answer.
    std::string reused;
    if (cache.answer && cache.answer.use_count() == 1) reused = std::move(*cache.answer);
    cache.answer.reset();
    auto text = build_list(*conn, cache.summaries, size_hint, std::move(reused), cache.sets_text);
    if (!text) return fail(text.error());
    cache.answer = std::make_shared<std::string>(std::move(*text));
    cache.data_version = data_version;
    cache.schema_version = schema_version;
    cache.list_changes = list_changes;
    cache.unseen_changes = unseen;
  }
  return SongListText{cache.answer};
}

}  // namespace keldrin::library

#include "library/songs.h"

#include <simdjson.h>

#include <limits>
#include <unordered_map>

namespace keldrin::library {
namespace {

// Each song's sets are put newest first in memory: sorting the whole table in SQL would carry every
// stored summary through the sorter.
constexpr const char* kSetsQuery =
    "SELECT song_id, path, file_name, folder, mtime, ctime, size, backups, info, parse_error FROM sets";

// The figures from other tables come from one grouped pass over each table, joined to the songs:
// a sub-query per song and figure would look every row up once per figure.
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
LEFT JOIN (SELECT song_id, SUM(active_ms) AS total, COUNT(*) AS n, MAX(ended_at) AS last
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

}  // namespace keldrin::library

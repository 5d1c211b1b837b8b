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

// Appends the declared fields of a record in order; the names are distinct by construction, so
// the look-up an ordered object does on every insert is not needed.
class Fields {
 public:
  Fields(OJson& j, std::size_t n) : obj_((j = OJson::object()).get_ref<OJson::object_t&>()) {
    obj_.reserve(n);
  }
  template <class V>
  Fields& add(const char* key, V&& v) {
    obj_.OJson::object_t::Container::emplace_back(key, OJson(std::forward<V>(v)));
    return *this;
  }
  template <class V>
  Fields& add_opt(const char* key, const std::optional<V>& v) {
    return v ? add(key, *v) : add(key, nullptr);
  }

 private:
  OJson::object_t& obj_;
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

namespace {

OJson info_json(const als::AlsInfo& s) {
  OJson j;
  OJson locators = OJson::array();
  locators.get_ref<OJson::array_t&>().reserve(s.locators.size());
  for (const auto& l : s.locators) {
    OJson lo;
    Fields(lo, 2).add("time", l.time).add("name", l.name);
    locators.push_back(std::move(lo));
  }
  Fields(j, 10)
      .add_opt("live_version", s.live_version)
      .add_opt("bpm", s.bpm)
      .add("audio_tracks", s.audio_tracks)
      .add("midi_tracks", s.midi_tracks)
      .add("return_tracks", s.return_tracks)
      .add("group_tracks", s.group_tracks)
      .add_opt("length_beats", s.length_beats)
      .add("locators", std::move(locators))
      .add("plugins", s.plugins)
      .add_opt("key", s.key);
  return j;
}

}  // namespace

void to_json(OJson& j, const SetOut& s) {
  Fields(j, 9)
      .add("path", s.path)
      .add("file_name", s.file_name)
      .add("folder", s.folder)
      .add("mtime", s.mtime)
      .add("ctime", s.ctime)
      .add("size", s.size)
      .add("backups", s.backups)
      .add("info", s.info ? info_json(*s.info) : OJson())
      .add_opt("parse_error", s.parse_error);
}

void to_json(OJson& j, const SongOut& s) {
  OJson sets = OJson::array();
  sets.get_ref<OJson::array_t&>().reserve(s.sets.size());
  for (const SetOut& set : s.sets) sets.push_back(OJson(set));
  Fields(j, 39)
      .add("id", s.id)
      .add("name", s.name)
      .add("folder", s.folder)
      .add("created_at", s.created_at)
      .add("genre", s.genre)
      .add("status", s.status)
      .add("key", s.key)
      .add("tier", s.tier)
      .add("tags", s.tags)
      .add("notes", s.notes)
      .add("favorite", s.favorite)
      .add("pinned", s.pinned)
      .add("active", s.active)
      .add("hidden", s.hidden)
      .add_opt("current_set", s.current_set)
      .add("time_ms", s.time_ms)
      .add("sessions", s.sessions)
      .add_opt("last_session", s.last_session)
      .add("stage", s.stage)
      .add_opt("stage_at", s.stage_at)
      .add("stage_max", s.stage_max)
      .add_opt("snooze_until", s.snooze_until)
      .add("open_notes", s.open_notes)
      .add("open_tasks", s.open_tasks)
      .add("tasks", s.tasks)
      .add("notes_total", s.notes_total)
      .add("bounces", s.bounces)
      .add_opt("latest_bounce", s.latest_bounce)
      .add("soundcloud", s.soundcloud)
      .add_opt("sc_done", s.sc_done)
      .add_opt("latest_bounce_at", s.latest_bounce_at)
      .add("sc_auto", s.sc_auto)
      .add_opt("sc_track", s.sc_track)
      .add("harvested", s.harvested)
      .add("harvest_parts", s.harvest_parts)
      .add("grp", s.grp)
      .add_opt("release_date", s.release_date)
      .add("release_public", s.release_public)
      .add("sets", std::move(sets));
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

#include "library/songs.h"

#include <unordered_map>

namespace keldrin::library {
namespace {

constexpr const char* kSetsQuery =
    "SELECT song_id, path, file_name, folder, mtime, ctime, size, backups, info, parse_error FROM sets "
    "ORDER BY mtime DESC";

// Every figure from another table is a correlated sub-query, so the whole list costs one statement.
constexpr const char* kSongsQuery = R"sql(
SELECT s.id, s.name, s.folder, s.created_at, s.genre, s.status, s.key, s.tier, s.tags, s.notes,
  s.favorite, s.pinned, s.active, s.hidden, s.current_set,
  (SELECT COALESCE(SUM(active_ms), 0) FROM sessions WHERE song_id = s.id),
  (SELECT COUNT(*) FROM sessions WHERE song_id = s.id),
  (SELECT MAX(ended_at) FROM sessions WHERE song_id = s.id),
  s.stage, s.stage_at, s.stage_max, s.snooze_until,
  (SELECT COUNT(*) FROM notes WHERE song_id = s.id AND done = 0),
  (SELECT COUNT(*) FROM tasks WHERE song_id = s.id AND done = 0),
  (SELECT COUNT(*) FROM tasks WHERE song_id = s.id),
  (SELECT COUNT(*) FROM notes WHERE song_id = s.id),
  (SELECT COUNT(*) FROM bounces WHERE song_id = s.id),
  (SELECT path FROM bounces WHERE song_id = s.id ORDER BY mtime DESC LIMIT 1),
  s.soundcloud, s.sc_done,
  (SELECT MAX(mtime) FROM bounces WHERE song_id = s.id),
  s.sc_auto, s.sc_track, s.harvested, s.grp, s.release_date, s.release_public, s.harvest_parts
FROM songs s)sql";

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

// The stored set summary read back and written out again with its own fields in their order;
// null when the text is not a summary.
OJson read_info(const std::string& text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return nullptr;
  const Json& j = *parsed;
  bool ok = true;
  auto str = [&](const char* key) -> OJson {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    if (!it->is_string()) ok = false;
    return ok ? OJson(it->get<std::string>()) : OJson();
  };
  auto num = [&](const char* key) -> OJson {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    if (!it->is_number()) ok = false;
    return ok ? OJson(it->get<double>()) : OJson();
  };
  auto count = [&](const char* key) -> OJson {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFull) {
      ok = false;
      return nullptr;
    }
    return it->get<std::uint64_t>();
  };
  OJson out = OJson::object();
  out["live_version"] = str("live_version");
  out["bpm"] = num("bpm");
  out["audio_tracks"] = count("audio_tracks");
  out["midi_tracks"] = count("midi_tracks");
  out["return_tracks"] = count("return_tracks");
  out["group_tracks"] = count("group_tracks");
  out["length_beats"] = num("length_beats");
  OJson locators = OJson::array();
  if (auto it = j.find("locators"); it != j.end() && it->is_array()) {
    for (const Json& l : *it) {
      auto t = l.is_object() ? l.find("time") : l.end();
      auto n = l.is_object() ? l.find("name") : l.end();
      if (t == l.end() || n == l.end() || !t->is_number() || !n->is_string()) return nullptr;
      OJson lo = OJson::object();
      lo["time"] = t->get<double>();
      lo["name"] = n->get<std::string>();
      locators.push_back(std::move(lo));
    }
  } else {
    return nullptr;
  }
  out["locators"] = std::move(locators);
  OJson plugins = OJson::array();
  if (auto it = j.find("plugins"); it != j.end() && it->is_array()) {
    for (const Json& p : *it) {
      if (!p.is_string()) return nullptr;
      plugins.push_back(p.get<std::string>());
    }
  } else {
    return nullptr;
  }
  out["plugins"] = std::move(plugins);
  out["key"] = str("key");
  if (!ok) return nullptr;
  return out;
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

}  // namespace

OJson to_json(const SetOut& s) {
  OJson j = OJson::object();
  j["path"] = s.path;
  j["file_name"] = s.file_name;
  j["folder"] = s.folder;
  j["mtime"] = s.mtime;
  j["ctime"] = s.ctime;
  j["size"] = s.size;
  j["backups"] = s.backups;
  j["info"] = s.info;
  j["parse_error"] = s.parse_error ? OJson(*s.parse_error) : OJson(nullptr);
  return j;
}

OJson to_json(const SongOut& s) {
  auto opt = [](const auto& v) { return v ? OJson(*v) : OJson(nullptr); };
  OJson j = OJson::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["folder"] = s.folder;
  j["created_at"] = s.created_at;
  j["genre"] = s.genre;
  j["status"] = s.status;
  j["key"] = s.key;
  j["tier"] = s.tier;
  j["tags"] = s.tags;
  j["notes"] = s.notes;
  j["favorite"] = s.favorite;
  j["pinned"] = s.pinned;
  j["active"] = s.active;
  j["hidden"] = s.hidden;
  j["current_set"] = opt(s.current_set);
  j["time_ms"] = s.time_ms;
  j["sessions"] = s.sessions;
  j["last_session"] = opt(s.last_session);
  j["stage"] = s.stage;
  j["stage_at"] = opt(s.stage_at);
  j["stage_max"] = s.stage_max;
  j["snooze_until"] = opt(s.snooze_until);
  j["open_notes"] = s.open_notes;
  j["open_tasks"] = s.open_tasks;
  j["tasks"] = s.tasks;
  j["notes_total"] = s.notes_total;
  j["bounces"] = s.bounces;
  j["latest_bounce"] = opt(s.latest_bounce);
  j["soundcloud"] = s.soundcloud;
  j["sc_done"] = opt(s.sc_done);
  j["latest_bounce_at"] = opt(s.latest_bounce_at);
  j["sc_auto"] = s.sc_auto;
  j["sc_track"] = opt(s.sc_track);
  j["harvested"] = s.harvested;
  j["harvest_parts"] = s.harvest_parts;
  j["grp"] = s.grp;
  j["release_date"] = opt(s.release_date);
  j["release_public"] = s.release_public;
  OJson sets = OJson::array();
  for (const SetOut& set : s.sets) sets.push_back(to_json(set));
  j["sets"] = std::move(sets);
  return j;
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
    s.info = info ? read_info(*info) : OJson(nullptr);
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
    by_song.erase(found);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace keldrin::library

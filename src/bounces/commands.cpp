/*
 * Answers the bounce commands from the `bounces`, `songs`, `events` and `settings` tables. The
 * list commands share one path: rows() puts a filter into kListQuery, map_row() turns each result
 * into a BounceOut, and to_json() shapes it for the pages. The reference track is a single
 * "reference" setting, which the picker writes, bounce_state() reports, bounce_audio() checks
 * paths against and bounce_clear_reference() deletes. Helpers that are handed a connection rely on
 * the caller's lock, so each command locks before calling them.
 */
#include <fmt/format.h>

#include <filesystem>

#include "bounces/analysis.h"
#include "bounces/analyze.h"
#include "bounces/audio.h"
#include "bounces/bounces.h"
#include "bounces/folders.h"
#include "core/fileio.h"
#include "library/util.h"

namespace keldrin::bounces {

namespace {

// map_row() reads these columns by position, 0 to 12, so a change to the SELECT list must be made
// there too. The LEFT JOIN keeps files without a song, whose name then comes back NULL. The filter
// is pasted in as SQL, so it must be fixed text; values are bound.
constexpr std::string_view kListQuery =
    "SELECT b.path, b.file_name, b.song_id, g.name, b.set_path, b.mtime, b.size, b.manual, b.duration, "
    "b.lufs, b.true_peak, b.peaks, b.analysis_error FROM bounces b LEFT JOIN songs g ON g.id=b.song_id "
    "WHERE {} ORDER BY b.mtime DESC";

// A nullable REAL column: stored whole numbers come back as integers, which are fine too.
bool real_column(const db::Statement& st, int c, std::optional<double>& out) {
  switch (st.type(c)) {
    case SQLITE_NULL: return out.reset(), true;
    case SQLITE_FLOAT:
    case SQLITE_INTEGER: return out = st.real(c), true;
    default: return false;
  }
}

// False means a value of the wrong type, not a missing one: NULL succeeds and leaves `out` empty.
template <class T, class Read>
bool nullable(const db::Statement& st, int c, std::optional<T>& out, Read read) {
  if (st.is_null(c)) return out.reset(), true;
  auto v = read(c);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

// Path, name, mtime, size and the manual flag are required, and a NULL or a wrong type in one of
// them drops the row. The other columns may be NULL but not of a wrong type.
std::optional<BounceOut> map_row(const db::Statement& st) {
  BounceOut b;
  auto path = st.strict_text(0);
  auto name = st.strict_text(1);
  auto mtime = st.strict_int64(5);
  auto size = st.strict_int64(6);
  auto manual = st.strict_int64(7);
  if (!path || !name || !mtime || !size || !manual) return std::nullopt;
  b.path = std::move(*path);
  b.file_name = std::move(*name);
  b.mtime = *mtime;
  b.size = *size;
  b.manual = *manual != 0;
  auto ints = [&](int c) { return st.strict_int64(c); };
  auto texts = [&](int c) { return st.strict_text(c); };
  std::optional<std::string> peaks;
  if (!nullable(st, 2, b.song_id, ints) || !nullable(st, 3, b.song, texts) || !nullable(st, 4, b.set_path, texts) ||
      !real_column(st, 8, b.duration) || !real_column(st, 9, b.lufs) || !real_column(st, 10, b.true_peak) ||
      !nullable(st, 11, peaks, texts) || !nullable(st, 12, b.error, texts))
    return std::nullopt;
  // A damaged waveform costs only the waveform: the row stays, with `peaks` empty.
  if (peaks) b.peaks = parse_peaks(*peaks);
  return b;
}

// The key is written even without a value, as null, so each row has the same set of keys.
template <class T>
void put(OJson& j, const char* key, const std::optional<T>& v) {
  j[key] = v ? OJson(*v) : OJson();
}

// A failed query counts as 0, so bounce_state() still returns the rest of its answer.
std::int64_t count(db::Connection& c, std::string_view sql) {
  auto n = c.query_int(sql);
  return n && n->has_value() ? **n : 0;
}

}  // namespace

void to_json(OJson& j, const BounceOut& b) {
  j = OJson::object();
  j["path"] = b.path;
  j["file_name"] = b.file_name;
  put(j, "song_id", b.song_id);
  put(j, "song", b.song);
  put(j, "set_path", b.set_path);
  j["mtime"] = b.mtime;
  j["size"] = b.size;
  j["manual"] = b.manual;
  put(j, "duration", b.duration);
  put(j, "lufs", b.lufs);
  put(j, "true_peak", b.true_peak);
  put(j, "peaks", b.peaks);
  put(j, "error", b.error);
}

// One bad element rejects the whole text: "[0,255]" gives two values, "[0,256]" and "[1.0]" give
// none. "[]" is valid and gives an empty vector. Parsing runs with exceptions off, so broken text
// arrives as a discarded value.
std::optional<std::vector<std::uint8_t>> parse_peaks(std::string_view text) {
  auto j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(j.size());
  for (const auto& v : j) {
    // The parser stores a number without a minus sign as unsigned; the signed branch is left with
    // the likes of "-0".
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 255) {
      out.push_back(static_cast<std::uint8_t>(v.get<std::uint64_t>()));
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 255) {
      out.push_back(static_cast<std::uint8_t>(v.get<std::int64_t>()));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

Result<std::vector<BounceOut>> rows(db::Connection& c, std::string_view where, std::optional<std::int64_t> song_id) {
  auto st = c.prepare(fmt::format(kListQuery, where));
  if (!st) return fail(st.error());
  // A filter with ?1 needs the id: SQLite treats an unbound parameter as NULL, and comparing with
  // NULL matches no row.
  if (song_id)
    if (auto b = st->bind(1, *song_id); !b) return fail(b.error());
  std::vector<BounceOut> out;
  for (;;) {
    auto more = st->step();
    // A step that fails midway ends the list; what was read stands.
    if (!more || !*more) break;
    if (auto b = map_row(*st)) out.push_back(std::move(*b));
  }
  return out;
}

// One lock spans all the reads, so the three counts describe the same moment.
OJson bounce_state(Library& lib) {
  auto conn = lib.conn.lock();
  // Written in alphabetical key order, as the pages receive every dynamic object.
  OJson j = OJson::object();
  auto def = default_dir();
  j["defaultDir"] = def ? OJson(*def) : OJson();
  j["dirs"] = bounce_dirs(*conn);
  j["pending"] = count(*conn, fmt::format("SELECT COUNT(*) FROM bounces WHERE analyzed_v < {}", ANALYSIS_VERSION));
  auto ref = setting(*conn, "reference");
  // Json and OJson are different types, so the value crosses over as text.
  j["reference"] = ref ? OJson::parse(dump(*ref)) : OJson();
  j["total"] = count(*conn, "SELECT COUNT(*) FROM bounces");
  j["unmatched"] = count(*conn, "SELECT COUNT(*) FROM bounces WHERE song_id IS NULL");
  return j;
}

Result<std::vector<BounceOut>> bounce_all(Library& lib) {
  auto conn = lib.conn.lock();
  return rows(*conn, "1=1");
}

Result<std::vector<BounceOut>> bounce_unmatched(Library& lib) {
  auto conn = lib.conn.lock();
  return rows(*conn, "b.song_id IS NULL");
}

Result<std::vector<BounceOut>> bounce_list(Library& lib, std::int64_t song_id) {
  auto conn = lib.conn.lock();
  return rows(*conn, "b.song_id=?1", song_id);
}

// Moves the file's "bounce_added" events to the same song as its row. The colon closing the prefix
// keeps longer names out: for "/a.wav" the first 14 characters must be "bounce:/a.wav:", which an
// event of "/a.wav.mp3" fails.
Status bounce_assign(host::App& app, Library& lib, const std::string& path, std::optional<std::int64_t> song_id) {
  auto conn = lib.conn.lock();
  if (auto st = conn->execute("UPDATE bounces SET song_id=?2, set_path=NULL, manual=1 WHERE path=?1", path, song_id);
      !st)
    return st;
  // The ids are "bounce:{path}:{mtime}": a literal prefix, so no character of the path is a
  // wildcard and case counts.
  if (auto st = conn->execute(
          "UPDATE events SET song_id=?2, song=(SELECT name FROM songs WHERE id=?2) "
          "WHERE type='bounce_added' AND substr(id, 1, length(?1))=?1",
          "bounce:" + path + ":", song_id);
      !st)
    return st;
  // Reached only when both updates succeeded.
  app.emit("bounces-changed", Json::object());
  return {};
}

Result<Bytes> bounce_audio(Library& lib, const std::string& path) {
  {
    // The inner block releases the lock before the file is opened, so a slow disk doesn't hold up
    // other commands.
    auto conn = lib.conn.lock();
    auto n = conn->query_int("SELECT COUNT(*) FROM bounces WHERE path=?1", path);
    if (!n) return fail(n.error());
    bool known = n->value_or(0) > 0;
    if (!known) {
      // Only the picker stores the reference; an audio name keeps a row written otherwise from
      // opening any other file.
      auto ref = setting(*conn, "reference");
      known = ref && ref->is_object() && ref->contains("path") && (*ref)["path"].is_string() &&
              (*ref)["path"].get_ref<const std::string&>() == path && is_audio(path);
    }
    if (!known) return fail("not a known bounce");
  }
  // Sent from where it lies: a long export would otherwise cost its size in fresh memory first.
  auto file = open_answer_file(path);
  if (!file) return fail(file.error());
  return Bytes{{}, std::move(*file)};
}

Result<Json> bounce_pick_reference(host::App& app) {
  host::DialogSpec spec;
  spec.pick = host::DialogSpec::Pick::file;
  spec.title = "Choose a reference track";
  spec.filters = {{"Audio", {"wav", "mp3", "aif", "aiff", "flac", "m4a", "aac"}}};
  auto picked = app.pick(spec);
  if (!picked) return fail(picked.error());
  if (picked->empty()) return Json();
  const std::string& path = picked->front();
  // Decoding takes a while: no lock is held, so the scan and the worker go on meanwhile.
  auto a = analyze(path);
  // A file that can't be measured leaves the stored reference as it was.
  if (!a) return fail(a.error());
  Json ref = Json::object();
  ref["duration"] = a->duration;
  ref["lufs"] = a->lufs ? Json(*a->lufs) : Json();
  auto name = std::filesystem::path(path).filename();
  // A file name may hold any bytes, while JSON text has to be UTF-8.
  ref["name"] = name.empty() ? Json() : Json(library::lossy_utf8(name.native()));
  ref["path"] = library::lossy_utf8(path);
  ref["peaks"] = a->peaks;
  ref["true_peak"] = a->true_peak ? Json(*a->true_peak) : Json();
  auto lib = app.state<Library>();
  if (!lib) return fail("the library is not open");
  auto conn = lib->conn.lock();
  // Replaces the previous reference, if there was one.
  if (auto st = set_setting(*conn, "reference", ref); !st) return fail(st.error());
  return ref;
}

// Succeeds without a stored reference too. Afterwards bounce_audio() serves that path only if it
// has a row in `bounces`.
Status bounce_clear_reference(Library& lib) {
  auto conn = lib.conn.lock();
  return conn->execute("DELETE FROM settings WHERE key='reference'");
}

}  // namespace keldrin::bounces

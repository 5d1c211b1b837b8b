/*
 * Brings the bounces table in line with the audio files on disk. after_scan calls scan, which
 * wraps scan_rows in a savepoint; scan_rows lists the files through find_files, adds or updates
 * rows and logs an event for each, drops rows of files that are gone, and then matches the rows
 * not set by hand again. The settings it writes at the end tell the next run which folders are
 * already known. The table must exist first, which migrate sees to.
 */
#include "bounces/scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <system_error>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unordered_map>
#include <unordered_set>

#include "activity/log.h"
#include "activity/points.h"
#include "bounces/analysis.h"
#include "bounces/audio.h"
#include "bounces/folders.h"
#include "bounces/match.h"
#include "library/library.h"
#include "library/scan.h"
#include "library/util.h"

namespace keldrin::bounces {

namespace fs = std::filesystem;

namespace {

// The scan relies on two columns here: rows with manual other than 0 are left out of the second
// matching, and analyzed_v goes back to 0 when a file changes.
constexpr const char* kBounces = R"sql(
CREATE TABLE IF NOT EXISTS bounces (
  path TEXT PRIMARY KEY,
  song_id INTEGER,
  set_path TEXT,
  file_name TEXT NOT NULL,
  mtime INTEGER NOT NULL,
  size INTEGER NOT NULL,
  manual INTEGER NOT NULL DEFAULT 0,
  first_seen INTEGER NOT NULL,
  duration REAL,
  lufs REAL,
  true_peak REAL,
  peaks TEXT,
  analyzed_v INTEGER NOT NULL DEFAULT 0,
  analysis_error TEXT
);
CREATE INDEX IF NOT EXISTS bounces_song ON bounces(song_id);
)sql";

// Compared exactly and with case, apart from the ".app" ending, which covers macOS applications,
// as these are folders on disk. walk asks this for subfolders only, so an export folder that is
// itself called "Stems" is still read.
bool skipped_folder(std::string_view name) {
  return name == "Crash" || name == "Stems" || name == "STEMS" || name == "Backup" || name == "Samples" ||
         name == "Ableton Project Info" || name.ends_with(".app");
}

// Whether the name, fully lower-cased, contains "stem". Only the letters that lower-case to
// s, t, e or m can take part, so mapping each code point on its own is enough.
bool names_stem(std::string_view name) {
  // This applies to files lying beside a set, not to those in the export folders. It looks for the
  // letters anywhere, so "System.wav" is left out as well as "Song STEMS.wav".
  std::u32string low;
  const auto* p = reinterpret_cast<const uint8_t*>(name.data());
  const auto n = static_cast<int32_t>(name.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) c = 0xFFFD;
    // U+0130 lower-cases to "i" plus a combining dot; a single mapping keeps the letters that
    // matter here.
    low.push_back(static_cast<char32_t>(c < 0x80 ? (c >= 'A' && c <= 'Z' ? c + 32 : c) : u_tolower(c)));
  }
  return low.find(U"stem") != std::u32string::npos;
}

// The folder as text without a closing slash, "/a/b" for "/a/b/c.wav", as the matcher compares it
// with the sets' folder column for equality.
std::string parent_text(const std::string& path) {
  return library::lossy_utf8(fs::path(path).parent_path().native());
}

}  // namespace

OJson to_json(const BounceScan& s) {
  OJson j = OJson::object();
  j["found"] = s.found;
  j["added"] = s.added;
  j["removed"] = s.removed;
  j["unmatched"] = s.unmatched;
  return j;
}

void push_file(const fs::path& path, std::vector<FoundFile>& found) {
  const std::string raw = path.filename().native();
  // A name that lossy_utf8 would change is refused, because the stored text would no longer name
  // the file on disk.
  if (raw.empty() || raw.front() == '.' || library::lossy_utf8(raw) != raw || !is_audio(raw)) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= 0 || st.st_mtim.tv_sec < 0) return;
  // Whole milliseconds: 12 s and 345,678,901 ns give 12,345. The value is compared with the stored
  // one for equality, so a change in rounding would make every known file look modified.
  const std::int64_t mtime =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  found.push_back({library::lossy_utf8(path.native()), raw, mtime, static_cast<std::int64_t>(st.st_size)});
}

// depth is the number of levels still allowed below dir. find_files starts with 3, so files are
// taken from the export folder and three levels under it; at 0 the files are still read but no
// subfolder is entered. The limit also ends a walk through links that lead back to a parent.
void walk(const fs::path& dir, int depth, std::vector<FoundFile>& found) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A missing or unreadable folder adds nothing and does not fail the scan.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& p = it->path();
    const std::string name = library::lossy_utf8(p.filename().native());
    if (name.starts_with(".")) continue;
    std::error_code dec;
    // is_directory also answers false when it cannot tell, so a broken link goes on to push_file,
    // where stat fails and drops it.
    if (!fs::is_directory(p, dec)) {
      push_file(p, found);
    } else if (depth != 0 && !skipped_folder(name)) {
      walk(p, depth - 1, found);
    }
  }
}

Result<std::vector<FoundFile>> find_files(db::Connection& c) {
  std::vector<FoundFile> found;
  const auto dirs = bounce_dirs(c);
  for (const auto& d : dirs) walk(d, 3, found);

  auto st = c.prepare("SELECT DISTINCT folder FROM sets");
  if (!st) return fail(st.error());
  std::vector<std::string> folders;
  for (;;) {
    auto r = st->step();
    if (!r || !*r) break;
    if (auto f = st->strict_text(0)) folders.push_back(std::move(*f));
  }
  // Folders of sets are read flat, without their subfolders. Those under an export folder are
  // skipped, since walk is responsible for that tree.
  for (const auto& folder : folders) {
    bool inside = false;
    // A plain text prefix, as documented: a sibling whose name continues an export folder's is
    // left out too.
    for (const auto& d : dirs) inside = inside || folder.starts_with(d);
    if (inside) continue;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code fec;
      if (!fs::is_regular_file(it->path(), fec)) continue;
      if (names_stem(library::lossy_utf8(it->path().filename().native()))) continue;
      push_file(it->path(), found);
    }
  }

  // Export folders may overlap, so one file can be found twice. The first find is kept; insert
  // copies the path before the entry is moved out.
  std::unordered_set<std::string> seen;
  std::vector<FoundFile> out;
  out.reserve(found.size());
  for (auto& f : found)
    if (seen.insert(f.path).second) out.push_back(std::move(f));
  return out;
}

namespace {

Result<BounceScan> scan_rows(db::Connection& c, const fs::path& events_jsonl) {
  auto files = find_files(c);
  if (!files) return fail(files.error());
  const std::int64_t now = library::now_ms();
  // The time is stored at the end of this function and inside the savepoint, so after a scan that
  // failed the next one still counts as the first.
  const bool first = !setting(c, "bounces_scanned_at").has_value();
  // The first scan of each export folder is history, whenever the folder is added: files copied
  // onto a new machine carry today's date and earned nothing today.
  const std::vector<std::string> dirs = bounce_dirs(c);
  std::vector<std::string> scanned_dirs;
  if (auto j = setting(c, "bounce_dirs_scanned"); j && j->is_array()) {
    for (const auto& e : *j)
      if (e.is_string()) scanned_dirs.push_back(e.get<std::string>());
  } else if (!first) {
    // Scanned before folders were remembered one by one: the folders of that time are known.
    scanned_dirs = dirs;
  }
  std::vector<std::string> new_dirs;
  for (const auto& d : dirs)
    if (std::find(scanned_dirs.begin(), scanned_dirs.end(), d) == scanned_dirs.end()) new_dirs.push_back(d);
  // Matches whole path components, unlike the plain prefix in find_files: "/x/Mix" covers
  // "/x/Mix/a.wav" but not "/x/Mix 2/a.wav". A folder stored with a closing slash needs no further
  // test.
  auto in_new_dir = [&](const std::string& path) {
    return std::any_of(new_dirs.begin(), new_dirs.end(), [&](const std::string& d) {
      if (d.empty() || !path.starts_with(d)) return false;
      return d.back() == '/' || (path.size() > d.size() && path[d.size()] == '/');
    });
  };

  struct Known {
    std::int64_t mtime, size, manual;
  };
  // Read before anything is written, so it holds only the rows of earlier scans; the removal loop
  // below goes through these.
  std::unordered_map<std::string, Known> known;
  {
    auto st = c.prepare("SELECT path, mtime, size, manual FROM bounces");
    if (!st) return fail(st.error());
    for (;;) {
      auto r = st->step();
      if (!r || !*r) break;
      auto path = st->strict_text(0);
      auto m = st->strict_int64(1), s = st->strict_int64(2), man = st->strict_int64(3);
      if (!path || !m || !s || !man) continue;
      known.emplace(std::move(*path), Known{*m, *s, *man});
    }
  }
  const auto xp = game::xp_values(c);
  // The scan writes only bounce rows and events, so the sets and songs read here stay true to
  // the end of it.
  auto matcher = SongMatcher::load(c);
  if (!matcher) return fail(matcher.error());

  BounceScan out;
  out.found = files->size();
  // The views point into the strings of files, which must therefore stay unchanged until the
  // removal loop is done.
  std::unordered_set<std::string_view> found_paths;
  for (const auto& f : *files) {
    found_paths.insert(f.path);
    auto it = known.find(f.path);
    if (it != known.end()) {
      // An unchanged file is neither written nor logged; it counts only in found.
      if (it->second.mtime == f.mtime && it->second.size == f.size) continue;
      // The new content has to be analysed again, but the song and the manual flag stay, so a
      // choice made by hand survives a new export over the same path.
      if (auto r = c.execute("UPDATE bounces SET mtime=?2, size=?3, analyzed_v=0, analysis_error=NULL WHERE path=?1",
                             f.path, f.mtime, f.size);
          !r)
        return fail(r.error());
    } else {
      auto m = matcher->match(f.name, parent_text(f.path));
      // Without a match both stay empty and are stored as NULL, which the unmatched count at the
      // end looks for.
      std::optional<std::int64_t> song;
      std::optional<std::string> set_path;
      if (m) {
        song = m->song_id;
        set_path = m->set_path;
      }
      if (auto r = c.execute(
              "INSERT INTO bounces(path, song_id, set_path, file_name, mtime, size, first_seen) "
              "VALUES(?1,?2,?3,?4,?5,?6,?7)",
              f.path, song, set_path, f.name, f.mtime, f.size, now);
          !r)
        return fail(r.error());
    }
    // Read back from the table because an updated row keeps the song it had, which need not be the
    // one the matcher would give.
    auto song = c.query_int("SELECT song_id FROM bounces WHERE path=?1", f.path);
    if (!song) return fail(song.error());
    const bool history = first || f.mtime < now - kHistoryMs || in_new_dir(f.path);
    // The file time is part of the event id, so a new export to the same path gets an id of its
    // own. The event's time is capped at now, which keeps a file dated in the future from
    // producing a future event.
    auto logged = sessions::log_event(c, events_jsonl, fmt::format("bounce:{}:{}", f.path, f.mtime), "bounce_added",
                                      std::min(f.mtime, now), *song, history ? 0 : xp.get("bounce"),
                                      Json{{"file", f.name}, {"history", history}});
    if (!logged) return fail(logged.error());
    // Counts changed files as well as new ones.
    ++out.added;
  }

  for (const auto& [path, k] : known) {
    if (found_paths.contains(path)) continue;
    const fs::path parent = fs::path(path).parent_path();
    std::error_code ec;
    // A row goes only when its folder is still there. If a drive is unplugged the folder is
    // missing too, and its rows are kept with their links and analysis until it returns. A file
    // that exists but is no longer in a scanned folder does lose its row.
    if (parent.empty() || !fs::is_directory(parent, ec)) continue;
    if (auto r = c.execute("DELETE FROM bounces WHERE path=?1", path); !r) return fail(r.error());
    ++out.removed;
  }

  struct Row {
    std::string path, name;
    std::optional<std::int64_t> song;
    std::optional<std::string> set_path;
  };
  // Collected after the inserts and deletes, and in full before the updates start, so the SELECT
  // is closed by the time its table is changed.
  std::vector<Row> rows;
  {
    auto st = c.prepare("SELECT path, file_name, song_id, set_path FROM bounces WHERE manual=0");
    if (!st) return fail(st.error());
    for (;;) {
      auto r = st->step();
      if (!r || !*r) break;
      auto path = st->strict_text(0), name = st->strict_text(1);
      if (!path || !name) continue;
      rows.push_back({std::move(*path), std::move(*name), st->opt_int64(2), st->opt_text(3)});
    }
  }
  for (const auto& row : rows) {
    auto m = matcher->match(row.name, parent_text(row.path));
    // Sets and songs may have changed since the row was written, so every automatic link is worked
    // out again. Finding no match keeps the old link, and an equal result saves the write.
    if (!m || (row.song == m->song_id && row.set_path == m->set_path)) continue;
    if (auto r = c.execute("UPDATE bounces SET song_id=?2, set_path=?3 WHERE path=?1", row.path, m->song_id,
                           m->set_path);
        !r)
      return fail(r.error());
    // substr keeps the prefix literal: LIKE would treat "_" and "%" in a path as wildcards.
    const std::string prefix = fmt::format("bounce:{}:", row.path);
    // The prefix leaves out the file time, so all events of this path move to the new song. Its
    // closing colon keeps "/a/b.wav" from also taking the events of "/a/b.wav2".
    if (auto r = c.execute(
            "UPDATE events SET song_id=?2 WHERE type='bounce_added' AND substr(id, 1, length(?1))=?1",
            prefix, m->song_id);
        !r)
      return fail(r.error());
  }

  // Counted over the whole table after the second matching, so older rows still without a song are
  // included.
  auto unmatched = c.query_int("SELECT COUNT(*) FROM bounces WHERE song_id IS NULL");
  if (!unmatched) return fail(unmatched.error());
  out.unmatched = unmatched->value_or(0);
  if (auto r = set_setting(c, "bounces_scanned_at", Json(now)); !r) return fail(r.error());
  // This empties the strings in new_dirs, so in_new_dir must not be called from here on. Folders
  // are only ever added to the remembered list: one that is removed and later set again is not
  // new.
  for (auto& d : new_dirs) scanned_dirs.push_back(std::move(d));
  if (auto r = set_setting(c, "bounce_dirs_scanned", Json(scanned_dirs)); !r) return fail(r.error());
  return out;
}

}  // namespace

// A savepoint, unlike BEGIN, also works when the caller already has a transaction open; the
// release then merges the scan into that one.
Result<BounceScan> scan(db::Connection& c, const fs::path& events_jsonl) {
  // One transaction: a commit per row made a first scan of a few thousand files hold the lock
  // for seconds, and a scan that fails half-way now leaves the table as it found it.
  if (auto r = c.exec("SAVEPOINT bounce_scan"); !r) return fail(r.error());
  auto out = scan_rows(c, events_jsonl);
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so it has to be released as
  // well.
  if (!out) {
    (void)c.exec("ROLLBACK TO bounce_scan; RELEASE bounce_scan");
    return out;
  }
  if (auto r = c.exec("RELEASE bounce_scan"); !r) {
    (void)c.exec("ROLLBACK TO bounce_scan; RELEASE bounce_scan");
    return fail(r.error());
  }
  return out;
}

// A failed scan is only reported on stderr. The analysis is requested either way, as rows from
// earlier scans may still be waiting for it.
void after_scan(host::App& app, Library& lib, db::Connection& conn) {
  if (auto b = scan(conn, lib.events_path))
    library::emit_quietly(app, "bounces-changed", to_json(*b));
  else
    std::fprintf(stderr, "bounce scan failed: %s\n", b.error().c_str());
  request_analysis(app);
}

// Can be run at every start, since both statements do nothing when the table and index exist.
Status migrate(db::Connection& c) { return c.exec(kBounces); }

}  // namespace keldrin::bounces

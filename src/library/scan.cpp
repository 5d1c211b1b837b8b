#include "library/scan.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "library/als.h"
#include "library/extensions.h"
#include "library/group.h"
#include "library/util.h"
#include "library/walk.h"

namespace keldrin::library {

namespace {

namespace fs = std::filesystem;

// Saves are sets modified this long before the write phase at most.
constexpr std::int64_t kSaveWindowMs = 600'000;

struct Known {
  std::int64_t mtime;
  std::int64_t size;
  std::int64_t parser_version;
};

// What the reading of one set gave: the summary as JSON text, or the error.
struct Reading {
  std::optional<std::string> info;
  std::optional<std::string> error;
};

struct Phase1 {
  std::vector<std::string> roots;
  std::vector<std::string> excludes;
  std::unordered_map<std::string, Known> known;
};

Result<Phase1> read_state(db::Connection& c) {
  Phase1 p;
  auto roots = query_strings(c, "SELECT path FROM roots");
  if (!roots) return fail(roots.error());
  auto excludes = query_strings(c, "SELECT path FROM excludes");
  if (!excludes) return fail(excludes.error());
  p.roots = std::move(*roots);
  p.excludes = std::move(*excludes);
  auto st = c.prepare("SELECT path, mtime, size, parser_version FROM sets");
  if (!st) return fail(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto path = st->strict_text(0);
    auto mtime = st->strict_int64(1), size = st->strict_int64(2), version = st->strict_int64(3);
    if (!path || !mtime || !size || !version) continue;
    p.known.emplace(std::move(*path), Known{*mtime, *size, *version});
  }
  return p;
}

std::vector<std::optional<Reading>> read_sets(host::App& app, const std::vector<Found>& found,
                                              const std::vector<size_t>& selected, std::uint64_t& errors) {
  std::vector<std::optional<Reading>> out(found.size());
  std::atomic<std::uint64_t> done{0}, failed{0};
  const std::uint64_t total = selected.size();
  tbb::parallel_for(size_t{0}, selected.size(), [&](size_t k) {
    size_t i = selected[k];
    Reading r;
    auto info = als::parse(found[i].path);
    if (info) {
      try {
        r.info = als::to_json(*info);
      } catch (...) {
        r.info = std::string();
      }
    } else {
      r.error = info.error();
      failed.fetch_add(1);
    }
    out[i] = std::move(r);
    auto n = done.fetch_add(1) + 1;
    if (n % 5 == 0 || n == total) emit_quietly(app, "library-progress", Json{{"done", n}, {"total", total}});
  });
  errors = failed.load();
  return out;
}

// Binds an optional text as NULL when absent.
std::optional<std::string_view> opt(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// Runs a set's write; when the row cannot take the set's summary (a size limit, above all), the
// set is written again without it and with the reason, so one set fails alone and the scan goes on.
// `bind` binds every value with the summary and error given.
template <class Bind>
Status write_set(db::Statement& st, const Found& f, std::optional<std::string_view> info,
                 std::optional<std::string_view> error, std::uint64_t& errors, Bind bind) {
  st.reset();
  Status s = bind(info, error);
  if (s) s = st.run();
  if (s || !info) return s;
  std::string why = fmt::format("can't store the set's summary: {}", s.error());
  std::fprintf(stderr, "library scan: %s: %s\n", f.path.c_str(), why.c_str());
  ++errors;
  st.reset();
  if (auto b = bind(std::nullopt, std::string_view(why)); !b) return b;
  return st.run();
}

Status write_sets(db::Connection& c, const std::filesystem::path& events_jsonl, const Phase1& p1,
                  const std::vector<Found>& found, const std::vector<std::optional<Reading>>& readings,
                  std::vector<Save>& saves, std::uint64_t& errors, const std::vector<std::string>& unread) {
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail(tx.error());
  const std::int64_t now = now_ms();
  auto is_candidate = [&](const Found& f) { return f.mtime >= now - kSaveWindowMs; };

  auto song_of = c.prepare("SELECT song_id FROM sets WHERE path=?1");
  auto update_read = c.prepare(
      "UPDATE sets SET mtime=?2, ctime=?3, size=?4, backups=?5, info=?6, parse_error=?7, parser_version=?8, "
      "group_key=?9 WHERE path=?1");
  auto update_kept = c.prepare("UPDATE sets SET backups=?2, ctime=?3 WHERE path=?1");
  if (!song_of) return fail(song_of.error());
  if (!update_read) return fail(update_read.error());
  if (!update_kept) return fail(update_kept.error());

  // First pass: the sets the library knows.
  std::vector<size_t> fresh;
  for (size_t i = 0; i < found.size(); ++i) {
    const Found& f = found[i];
    auto it = p1.known.find(f.path);
    if (it == p1.known.end()) {
      fresh.push_back(i);
      continue;
    }
    if (is_candidate(f) && f.mtime != it->second.mtime) {
      song_of->reset();
      if (auto b = song_of->bind(1, f.path); !b) return b;
      auto row = song_of->step();
      if (!row) return fail(row.error());
      if (*row) saves.push_back({song_of->int64(0), f.path, f.file_name, f.mtime, false, it->second.mtime});
    }
    if (const auto& r = readings[i]) {
      auto [key, name] = group_key(f.stem);
      auto bind = [&](std::optional<std::string_view> info, std::optional<std::string_view> error) {
        return update_read->bind_all(f.path, f.mtime, f.ctime, f.size, f.backups, info, error, kParserVersion,
                                     key);
      };
      if (auto s = write_set(*update_read, f, opt(r->info), opt(r->error), errors, bind); !s) return s;
    } else {
      update_kept->reset();
      if (auto b = update_kept->bind_all(f.path, f.backups, f.ctime); !b) return b;
      if (auto s = update_kept->run(); !s) return s;
    }
  }

  // Second pass: new sets, oldest first, so a song takes the name and times of its first set.
  std::stable_sort(fresh.begin(), fresh.end(),
                   [&](size_t a, size_t b) { return found[a].mtime < found[b].mtime; });
  auto by_set =
      c.prepare("SELECT song_id FROM sets WHERE folder=?1 AND group_key=?2 ORDER BY mtime DESC LIMIT 1");
  auto by_song = c.prepare("SELECT id FROM songs WHERE folder=?1 AND group_key=?2 ORDER BY id LIMIT 1");
  auto new_song = c.prepare("INSERT INTO songs(name, folder, group_key, created_at) VALUES(?1,?2,?3,?4)");
  auto insert = c.prepare(
      "INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, size, backups, info, "
      "parse_error, parser_version, first_seen) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)");
  for (auto* st : {&by_set, &by_song, &new_song, &insert})
    if (!*st) return fail(st->error());
  auto lookup = [](db::Statement& st, const std::string& folder,
                   const std::string& key) -> Result<std::optional<std::int64_t>> {
    st.reset();
    if (auto b = st.bind_all(folder, key); !b) return fail(b.error());
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::int64_t>{};
    return std::optional(st.int64(0));
  };
  for (size_t i : fresh) {
    const Found& f = found[i];
    auto [key, name] = group_key(f.stem);
    auto song = lookup(*by_set, f.folder, key);
    if (!song) return fail(song.error());
    if (!*song) {
      song = lookup(*by_song, f.folder, key);
      if (!song) return fail(song.error());
    }
    if (!*song) {
      std::int64_t created = f.ctime >= 1 && f.ctime < f.mtime ? f.ctime : f.mtime;
      new_song->reset();
      if (auto b = new_song->bind_all(name, f.folder, key, created); !b) return b;
      if (auto s = new_song->run(); !s) return s;
      *song = c.last_insert_rowid();
    }
    const auto& r = readings[i];
    std::optional<std::string_view> info, error;
    if (r) info = opt(r->info), error = opt(r->error);
    auto bind = [&](std::optional<std::string_view> info, std::optional<std::string_view> error) {
      return insert->bind_all(f.path, **song, f.folder, f.file_name, key, f.mtime, f.ctime, f.size, f.backups,
                              info, error, kParserVersion, now);
    };
    if (auto s = write_set(*insert, f, info, error, errors, bind); !s) return s;
    if (is_candidate(f)) saves.push_back({**song, f.path, f.file_name, f.mtime, true, std::nullopt});
  }

  // Forget the sets that are gone, but not those of a root that is missing as a whole: an
  // unplugged drive or a moved root keeps its sets until it is back or removed.
  std::vector<std::string> live;
  for (const auto& root : p1.roots) {
    std::error_code ec;
    if (fs::exists(root, ec)) live.push_back(root);
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(found.size());
  for (const auto& f : found) seen.insert(f.path);
  auto remove = c.prepare("DELETE FROM sets WHERE path=?1");
  if (!remove) return fail(remove.error());
  for (const auto& [path, k] : p1.known) {
    if (seen.count(path)) continue;
    auto under_any = [&](const std::vector<std::string>& dirs) {
      return std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) { return path_under(path, d); });
    };
    if (under_any(p1.roots) && !under_any(live)) continue;
    // A folder that could not be listed just now (out of file handles, say) is not empty.
    if (under_any(unread)) continue;
    remove->reset();
    if (auto b = remove->bind(1, path); !b) return b;
    if (auto s = remove->run(); !s) return s;
  }

  if (auto s = c.exec("UPDATE songs SET current_set=NULL WHERE current_set IS NOT NULL AND current_set NOT "
                      "IN (SELECT path FROM "
                      "sets)");
      !s)
    return s;

  // Once every set row stands, so that a revival the save log finds sees the other sets' new times.
  for (const auto& step : extensions().in_scan)
    if (auto r = step(c, events_jsonl, saves); !r) return r;
  return tx->commit();
}

}  // namespace

OJson to_json(const ScanSummary& s) {
  return OJson{
      {"sets", s.sets}, {"songs", s.songs}, {"parsed", s.parsed}, {"errors", s.errors}, {"ms", s.ms}};
}

Result<ScanSummary> scan(host::App& app, Library& lib) {
  auto started = std::chrono::steady_clock::now();
  ScanSummary sum;

  Phase1 p1;
  {
    auto conn = lib.conn.lock();
    auto r = read_state(*conn);
    if (!r) return fail(r.error());
    p1 = std::move(*r);
  }

  // The disk is read without the lock: commands stay answered during a long first scan.
  std::vector<Found> found;
  std::vector<std::string> left_out;
  std::vector<std::string> unread;
  for (const auto& root : p1.roots) walk(root, p1.excludes, found, 0, &left_out, &unread);
  for (const auto& line : left_out) std::fprintf(stderr, "library scan: %s\n", line.c_str());
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.path < b.path; });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const Found& a, const Found& b) { return a.path == b.path; }),
              found.end());
  std::vector<size_t> selected;
  for (size_t i = 0; i < found.size(); ++i) {
    auto it = p1.known.find(found[i].path);
    if (it == p1.known.end() || it->second.mtime != found[i].mtime || it->second.size != found[i].size ||
        it->second.parser_version != kParserVersion)
      selected.push_back(i);
  }
  auto readings = read_sets(app, found, selected, sum.errors);

  auto conn = lib.conn.lock();
  std::vector<Save> saves;
  if (auto w = write_sets(*conn, lib.events_path, p1, found, readings, saves, sum.errors, unread); !w)
    return fail(w.error());
  sum.errors += left_out.size();

  if (!saves.empty()) {
    OJson list = OJson::array();
    for (const auto& s : saves) list.push_back(to_json(s));
    emit_quietly(app, "library-saves", list);
  }
  auto songs = conn->query_int(
      "SELECT COUNT(*) FROM songs WHERE EXISTS (SELECT 1 FROM sets WHERE sets.song_id=songs.id)");
  if (!songs) return fail(songs.error());
  sum.songs = songs->value_or(0);
  // Still under the lock, so that work a step starts in the background sees the completed rows.
  for (const auto& step : extensions().after_scan) step(app, lib, *conn);

  sum.sets = found.size();
  sum.parsed = selected.size();
  sum.ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count());
  return sum;
}

namespace {

// The application handle lives as long as the process.
void scan_thread(host::App* app, std::shared_ptr<Library> lib) {
  for (;;) {
    lib->rescan.store(false);
    auto r = scan(*app, *lib);
    emit_quietly(*app, "library-changed", r ? to_json(*r) : OJson(nullptr));
    if (!r) std::fprintf(stderr, "library scan failed: %s\n", r.error().c_str());
    if (lib->rescan.load()) continue;
    lib->scanning.store(false);
    // A request that came after the look at `rescan` but still saw `scanning` set started no
    // thread; take the scan back unless a new thread already has it.
    if (lib->rescan.load() && !lib->scanning.exchange(true)) continue;
    return;
  }
}

}  // namespace

void request_scan(host::App& app) {
  auto lib = app.state<Library>();
  if (!lib) {
    std::fputs("library scan: the library state is missing\n", stderr);
    std::abort();
  }
  // The request is recorded before `scanning` is looked at, so a thread on its way out sees it.
  lib->rescan.store(true);
  if (lib->scanning.exchange(true)) return;
  try {
    std::thread(scan_thread, &app, std::move(lib)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

void lib_scan(host::App& app) { request_scan(app); }

}  // namespace keldrin::library

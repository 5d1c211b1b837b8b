/*
 * Scans a folder for video files, compares them with the stored versions that have no file, and
 * returns the proposed pairings as JSON without linking anything. The walk collects lengths and
 * dates, the database supplies the candidates, and text is then read off only those files whose
 * length comes near one. The pairing functions refer to files by position, so the list must keep
 * its order once the linked files are dropped. `Library` is locked for the queries alone, not for
 * the walk or the slow reading of frames.
 */
#include "content/match_run.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <map>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "content/captions.h"
#include "content/ffmpeg.h"
#include "content/frame_text.h"
#include "content/links.h"
#include "content/mp4.h"
#include "content/rows.h"
#include "content/settings.h"
#include "content/watch.h"
#include "library/util.h"
#include "platform/ocr.h"

namespace keldrin::content {
namespace fs = std::filesystem;

namespace {

// The chosen folder is depth 0, so a/b/clip.mp4 below it is found and a/b/c/clip.mp4 is not.
constexpr int kMaxDepth = 2;
// Files this close to some candidate's length are worth reading; the scoring admits no wider gap.
constexpr double kReadWindow = 1.5;

std::int64_t to_ms(const statx_timestamp& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + static_cast<std::int64_t>(t.tv_nsec / 1'000'000);
}

// Prefers the date in the movie header, then the file's birth time, then its modification time. 0
// means unknown, which the scoring treats as no date rather than as 1970.
std::int64_t file_date(const fs::path& p) {
  if (auto t = mp4_created(p.string())) return *t;
  struct statx stx {};
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME | STATX_MTIME, &stx) != 0) return 0;
  // The mask tells which fields were really filled in; not every file system records a birth time.
  if (stx.stx_mask & STATX_BTIME) return to_ms(stx.stx_btime);
  if (stx.stx_mask & STATX_MTIME) return to_ms(stx.stx_mtime);
  return 0;
}

// What the page shows of a candidate version.
struct Shown {
  std::string hook;
  double length = 0;
  std::int64_t date = 0;
};

// `wants` feeds the matching, `shown` only the resulting proposals.
struct Stored {
  std::vector<Want> wants;
  std::map<std::int64_t, Shown> shown;  // by version id
};

// The linked files dropped from `files`, and the versions still without a file whose video has a
// length, dated by their first post (else the video's creation). The caller holds `Library`.
Result<Stored> read_stored(db::Connection& c, std::vector<FileInfo>& files) {
  std::unordered_set<std::string> linked;
  {
    auto st = c.prepare("SELECT render_path FROM c_variants WHERE render_path IS NOT NULL");
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      linked.insert(st->text(0));
    }
  }
  // Has to happen before any matching, because proposals hold positions in this vector. Paths are
  // compared as exact text.
  std::erase_if(files, [&](const FileInfo& f) { return linked.contains(f.path); });

  Stored out;
  // Grouping gives one row per version however many posts it has. Each post counts with its
  // published time, else its scheduled one, and MIN takes the earliest; a version without posts
  // gets the video's creation time through the left join.
  auto st = c.prepare(
      "SELECT x.id, v.length_sec, MIN(COALESCE(p.published_at_utc, p.scheduled_at_utc, v.created_at)), x.caption, "
      "COALESCE(h.text, ''), v.id, v.original_path IS NOT NULL AND v.original_path<>'' FROM c_variants x "
      "JOIN c_videos v ON v.id=x.video_id LEFT JOIN c_posts p ON p.variant_id=x.id LEFT JOIN c_hooks h ON h.id=x.hook_id "
      "WHERE (x.render_path IS NULL) AND v.length_sec IS NOT NULL GROUP BY x.id");
  if (!st) return fail(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto id = st->strict_int64(0), video = st->strict_int64(5);
    if (!id || !video || st->is_null(1)) continue;
    Want w;
    w.variant_id = *id;
    w.length = st->real(1);
    w.date = st->opt_int64(2).value_or(0);
    w.text = st->text(4);
    w.video_id = *video;
    w.has_original = st->int64(6) != 0;
    // A version without a hook is shown by the first line of its caption, but `w.text` stays empty
    // so the caption is never compared with text on screen. This must run before `w` is moved from
    // below.
    out.shown[w.variant_id] = {w.text.empty() ? first_line(st->text(3)) : w.text, w.length, w.date};
    out.wants.push_back(std::move(w));
  }
  return out;
}

// Holds the fields common to both kinds of proposal; `match_run` adds the id that tells a
// version's match from an original.
Json proposal(const FileInfo& f, const Shown& s, const Proposal& p) {
  return Json{{"date", s.date},     {"file_date", f.date}, {"file_length", f.length},
              {"hook", s.hook},     {"length", s.length},  {"path", f.path},
              {"sure", p.sure},     {"why", p.why}};
}

// Reads the hook text off every file whose length some candidate shares, with the data folder's
// cache; without ffmpeg nothing is read and the cache file stays as it is.
void read_hooks(host::App& app, std::vector<FileInfo>& files, const std::vector<Want>& wants) {
  Json cache = load_frame_cache(app.data_dir());
  auto ffmpeg = ffmpeg_bin("ffmpeg");
  // Every `text` then stays empty: pairing falls back on length and date, and no originals are
  // proposed, since that needs a file whose text was read.
  if (!ffmpeg) return;
  std::vector<std::size_t> to_read;
  for (std::size_t i = 0; i < files.size(); ++i)
    for (const auto& w : wants)
      if (std::abs(w.length - files[i].length) <= kReadWindow) {
        to_read.push_back(i);
        // One near candidate is enough; going on would queue the same file several times.
        break;
      }
  auto reader = ocr::tesseract();
  for (std::size_t k = 0; k < to_read.size(); ++k) {
    app.emit("content-match-progress", Json(fmt::format("Reading hooks off the videos… {} of {}", k + 1, to_read.size())));
    auto& f = files[to_read[k]];
    f.text = frame_text(cache, *reader, *ffmpeg, f.path);
  }
  save_frame_cache(app.data_dir(), cache);
}

}  // namespace

std::vector<FileInfo> match_walk(const fs::path& folder) {
  std::vector<FileInfo> out;
  std::vector<std::pair<fs::path, int>> stack{{folder, 0}};
  while (!stack.empty()) {
    auto [dir, depth] = std::move(stack.back());
    // `dir` was moved out into its own object, so it survives the pop, which must come before
    // subfolders are pushed.
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // A folder or an entry that can't be read is passed over, not the run.
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (library::lossy_utf8(p.filename().native()).starts_with('.')) continue;
      std::error_code type_ec;
      if (it->is_directory(type_ec)) {
        // Links to folders are followed too, and the depth limit is what ends a loop of them.
        if (depth < kMaxDepth) stack.emplace_back(p, depth + 1);
        continue;
      }
      const std::string text = library::lossy_utf8(p.native());
      if (!is_video(text)) continue;
      auto length = mp4_duration(p.string());
      // A file whose length can't be read is left out altogether, as both kinds of proposal depend
      // on it.
      if (!length) continue;
      out.push_back({text, std::nullopt, *length, file_date(p)});
    }
  }
  return out;
}

Result<Json> match_run(host::App& app, Library& lib, const std::string& folder) {
  std::vector<FileInfo> files = match_walk(folder);
  Stored stored;
  {
    auto conn = lib.conn.lock();
    auto read = read_stored(*conn, files);
    if (!read) return fail(read.error());
    stored = std::move(*read);
  }
  read_hooks(app, files, stored.wants);
  app.emit("content-match-progress", Json(""));

  const auto matches = match_files(files, stored.wants);
  // Keeps a file already paired with a version from also being proposed as an original.
  std::unordered_set<std::size_t> used;
  for (const auto& m : matches) used.insert(m.file);
  const auto originals = find_originals(files, stored.wants, used);

  Json proposals = Json::array();
  for (const auto& m : matches) {
    auto it = stored.shown.find(m.id);
    Json p = proposal(files[m.file], it == stored.shown.end() ? Shown{} : it->second, m);
    p["variant_id"] = m.id;
    proposals.push_back(std::move(p));
  }
  for (const auto& o : originals) {
    // The video's earliest candidate stands for it; the first in list order on a tie.
    const Want* first = nullptr;
    for (const auto& w : stored.wants)
      if (w.video_id == o.id && (!first || w.date < first->date)) first = &w;
    Json p = proposal(files[o.file], first ? stored.shown[first->variant_id] : Shown{}, o);
    p["original"] = true;
    p["video_id"] = o.id;
    proposals.push_back(std::move(p));
  }
  // Can't go below zero: a file is matched at most once and originals exclude matched files. With
  // 10 files, 6 matches and 1 original, 3 remain. Files already linked are in none of these
  // counts.
  const auto unmatched = static_cast<std::int64_t>(files.size() - matches.size() - originals.size());
  return Json{{"files", files.size()}, {"folder", folder}, {"proposals", std::move(proposals)}, {"unmatched", unmatched}};
}

Result<Json> content_match_folder(host::App& app, Library& lib) {
  std::string folder;
  {
    // The lock ends with this block because `pick_match_dir` below waits for a dialog and takes
    // `Library` itself.
    auto conn = lib.conn.lock();
    folder = s_str(settings(*conn), "match_dir");
  }
  std::error_code ec;
  // A stored folder that is gone or can't be examined leads to the dialog, just like none stored.
  if (folder.empty() || !fs::is_directory(folder, ec)) {
    auto picked = pick_match_dir(app);
    if (!picked) return fail(picked.error());
    // Cancelling is not an error: the result is JSON null, and no run starts.
    if (!*picked) return Json(nullptr);
    folder = **picked;
  }
  return match_run(app, lib, folder);
}

}  // namespace keldrin::content

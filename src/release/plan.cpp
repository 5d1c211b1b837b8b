/*
 * Assembles what the release page shows for a song: the saved plan with its gaps filled by
 * suggestions, a list of problems, and the pack's folder and last build. plan_for drives it,
 * reading the song, its set and its bounces from the database, then looking through folders for
 * stems and artwork, and finally running the checks on the filled plan. Suggestions are returned
 * but not saved here. The settings table is shared with the build command, whose marks and records
 * are read back to tell which pack is on disk. Unreadable files and folders count as absent.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "bounces/audio.h"
#include "bounces/folders.h"
#include "core/fileio.h"
#include "core/text.h"
#include "library/util.h"
#include "release/media.h"
#include "release/release.h"
#include "core/clock.h"

namespace keldrin::release {

namespace fs = std::filesystem;

namespace {

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// The error_code form keeps a file system error from throwing; such a path simply counts as no
// file.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string text_of(const fs::path& p) { return library::lossy_utf8(p.native()); }

// The entries of a folder in the order the file system gives them; nothing when unreadable.
template <class Fn>
void each_entry(const fs::path& folder, Fn fn) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  while (!ec && it != end) {
    fn(it->path());
    it.increment(ec);
  }
}

void audio_files_of(const fs::path& folder, std::vector<fs::path>& out) {
  each_entry(folder, [&](const fs::path& p) {
    if (is_file(p) && bounces::is_audio(p.native())) out.push_back(p);
  });
}

// A stored REAL column that may be absent; false when it holds something else.
bool real_column(const db::Statement& st, int c, std::optional<double>& out) {
  switch (st.type(c)) {
    case SQLITE_NULL:
      return out.reset(), true;
    case SQLITE_FLOAT:
    case SQLITE_INTEGER:
      return out = st.real(c), true;
    default:
      return false;
  }
}

Json finite_or_null(const std::optional<double>& v) { return v && std::isfinite(*v) ? Json(*v) : Json(); }

// 128.0 gives "128", 127.456 gives "127.46".
std::string tempo_text(double bpm) { return fmt::format("{}", std::round(bpm * 100) / 100); }

// A key the user left out (the dialog's "Leave it out") takes no suggestion until a value is picked
// for it again; the dialog keeps the list under "left_out".
bool left_out(const Json& plan, const char* key) {
  auto it = plan.find("left_out");
  if (it == plan.end() || !it->is_array()) return false;
  for (const auto& k : *it)
    if (k.is_string() && k.get_ref<const std::string&>() == key) return true;
  return false;
}

// Decides whether a key may take a suggestion. Missing, null and white-space-only values are
// blank; a number or boolean is a value the user gave, and so is left alone.
bool blank(const Json& plan, const char* key) {
  auto it = plan.find(key);
  if (it == plan.end() || it->is_null()) return true;
  return it->is_string() && text::trim(it->get_ref<const std::string&>()).empty();
}

// Looks for a folder with "stem" in its name and audio inside, in this order: the song's own
// folder, the folder of the master, then the bounce folders. The first place with a match wins.
std::optional<std::string> find_stems(const SongInfo& song, const Json& plan,
                                      const std::vector<std::string>& dirs) {
  std::string want = text::normalize(song.name);
  // The flag tells whether the stems folder's name must also contain the song's. The song's own
  // folder needs no such proof, but the others may hold stems of many songs.
  std::vector<std::pair<fs::path, bool>> where = {{song.folder, false}};
  if (auto m = plan.find("master"); m != plan.end() && m->is_string()) {
    fs::path master(m->get_ref<const std::string&>());
    if (master.has_parent_path()) where.emplace_back(master.parent_path(), true);
  }
  for (const auto& d : dirs) where.emplace_back(d, true);
  for (const auto& [folder, named] : where) {
    std::optional<std::string> found;
    each_entry(folder, [&](const fs::path& p) {
      // each_entry can't be stopped early, so once a folder is found the remaining entries are
      // passed over here.
      if (found || !is_dir(p) || !contains(lower_name(p), "stem")) return;
      if (named && !want.empty() && !contains(text::normalize(text_of(p.filename())), want)) return;
      if (!stem_files(p).empty()) found = text_of(p);
    });
    if (found) return found;
  }
  return std::nullopt;
}

// Levels used by the checks are "bad", "warn" and "info".
void add(Json& out, const char* level, std::string text) {
  out.push_back(Json{{"level", level}, {"text", std::move(text)}});
}

}  // namespace

std::optional<Json> setting(db::Connection& c, std::string_view key) { return bounces::setting(c, key); }

Status set_setting(db::Connection& c, std::string_view key, const Json& value) {
  return bounces::set_setting(c, key, value);
}

// plan_for and release_build both ask here, so the folder shown on the page and the one built into
// come from the same rule.
std::string out_dir(db::Connection& c) {
  // An empty folder would put packs wherever the program happens to run.
  if (auto v = setting(c, "release_dir"); v && v->is_string() && !v->get_ref<const std::string&>().empty())
    return v->get<std::string>();
  const char* home = std::getenv("HOME");
  if (!home || library::lossy_utf8(home) != home) return "Music/Varnel Releases";
  return text_of(fs::path(home) / "Music" / "Varnel Releases");
}

// Takes the audio directly in the folder and one level down, skipping subfolders whose names start
// with a dot. Sorting makes the result independent of the file system's order. An empty result
// serves the callers as the sign that a folder is not usable as stems.
std::vector<fs::path> stem_files(const fs::path& folder) {
  std::vector<fs::path> out;
  audio_files_of(folder, out);
  each_entry(folder, [&](const fs::path& p) {
    if (is_dir(p) && !text_of(p.filename()).starts_with('.')) audio_files_of(p, out);
  });
  std::sort(out.begin(), out.end());
  return out;
}

Result<SongInfo> song_info(db::Connection& c, std::int64_t song_id) {
  SongInfo si;
  {
    // The scope ends this statement before the next query is prepared.
    auto st = c.prepare("SELECT name, folder, genre, key, current_set FROM songs WHERE id=?1");
    if (!st || !st->bind(1, song_id)) return fail("song not found");
    auto row = st->step();
    if (!row || !*row) return fail("song not found");
    si.name = st->text(0);
    si.folder = st->text(1);
    si.genre = st->text(2);
    si.key = st->text(3);
    si.current_set = st->opt_text(4);
  }
  // The comparison is 1 for the current set and 0 for others, so that set comes first; when no row
  // has that path, the set with the newest mtime is taken.
  auto st = c.prepare("SELECT info FROM sets WHERE song_id=?1 ORDER BY (path=?2) DESC, mtime DESC LIMIT 1");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(song_id, si.current_set.value_or("")); !b) return fail(b.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  // Tempo and key from the set are extras: a song without sets, or with info that doesn't parse,
  // still succeeds with both left unset.
  if (*row && !st->is_null(0)) {
    if (auto info = parse_json(st->text(0)); info && info->is_object()) {
      if (auto b = info->find("bpm"); b != info->end() && b->is_number()) si.bpm = b->get<double>();
      if (auto k = info->find("key"); k != info->end() && k->is_string()) si.set_key = k->get<std::string>();
    }
  }
  return si;
}

// Lists the song's bounces newest first; plan_for relies on that order when it takes the first
// match as its suggestion.
Result<std::vector<BounceLite>> song_bounces(db::Connection& c, std::int64_t song_id) {
  auto st =
      c.prepare("SELECT path, file_name, lufs, true_peak FROM bounces WHERE song_id=?1 ORDER BY mtime DESC");
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, song_id); !b) return fail(b.error());
  std::vector<BounceLite> out;
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    BounceLite b;
    auto path = st->strict_text(0);
    auto name = st->strict_text(1);
    // A row whose columns hold an unexpected type is skipped, so one odd row doesn't cost the
    // whole list. Loudness and peak may be NULL and then stay unset.
    if (!path || !name || !real_column(*st, 2, b.lufs) || !real_column(*st, 3, b.true_peak)) continue;
    // The table can still name files that have since been moved or deleted; those must not be
    // suggested.
    if (!is_file(*path)) continue;
    b.path = std::move(*path);
    b.file_name = std::move(*name);
    out.push_back(std::move(b));
  }
  return out;
}

std::optional<std::string> find_artwork(const fs::path& folder) {
  static constexpr std::array<std::string_view, 4> kImages = {"jpg", "jpeg", "png", "webp"};
  std::vector<fs::path> images;
  each_entry(folder, [&](const fs::path& p) {
    if (is_file(p) && std::find(kImages.begin(), kImages.end(), ext_of(p)) != kImages.end())
      images.push_back(p);
  });
  // Names with "art" or "cover" move to the front. The partition is stable, so within each group
  // the folder's order stays, and with no such name the first image found is used.
  std::stable_partition(images.begin(), images.end(), [](const fs::path& p) {
    auto l = lower_name(p);
    return contains(l, "art") || contains(l, "cover");
  });
  if (images.empty()) return std::nullopt;
  return text_of(images.front());
}

// Judges the plan as passed in, suggestions included, and adds one entry per problem; an empty
// array means nothing was found. File problems are reported in the result, not as errors.
Json checks(const Json& plan, const std::vector<BounceLite>& bounces) {
  Json out = Json::array();
  // The master: picked, present, a lossless container, its header, its measured loudness.
  if (std::string m = s(plan, "master"); m.empty()) {
    add(out, "bad", "No master picked yet.");
  } else if (!is_file(m)) {
    add(out, "bad", fmt::format("The master file is missing: {}", m));
  } else {
    static constexpr std::array<std::string_view, 4> kLossless = {"wav", "aif", "aiff", "flac"};
    std::string ext = ext_of(m);
    if (std::find(kLossless.begin(), kLossless.end(), ext) == kLossless.end())
      add(out, "bad", fmt::format("The master is an .{}. Distributors want a WAV (or AIFF/FLAC).", ext));
    // A header that can't be read adds nothing here, so an mp3 master gets only the container
    // message above.
    if (auto h = audio_header(m)) {
      if (h->sample_rate < 44100)
        add(out, "bad", fmt::format("The master is {} Hz. Use 44.1 kHz or higher.", h->sample_rate));
      // bits is unset when the header declares no integer depth, and then neither depth check
      // applies.
      if (h->bits && *h->bits < 16) {
        add(out, "bad", fmt::format("The master is {}-bit. Use 16- or 24-bit.", *h->bits));
      } else if (h->bits && *h->bits == 32) {
        add(out, "warn", "The master is 32-bit. Some distributors only take 16- or 24-bit WAVs.");
      }
    }
    // Loudness and peak come from the measured bounce with exactly this path. A master picked from
    // elsewhere has no measurements, so these checks are skipped.
    auto b = std::find_if(bounces.begin(), bounces.end(), [&](const BounceLite& x) { return x.path == m; });
    if (b != bounces.end()) {
      // The peak falls in one of three bands: +0.4 is bad, -0.3 is a warning, and -1.0 or lower
      // adds nothing.
      if (b->true_peak && *b->true_peak > 0.0) {
        add(out, "bad",
            fmt::format(
                "True peak is {:+.1f} dBTP. It will clip on streaming. Put a true-peak limiter at about -1 "
                "dBTP and re-export.",
                *b->true_peak));
      } else if (b->true_peak && *b->true_peak > -1.0) {
        add(out, "warn",
            fmt::format("True peak is {:+.1f} dBTP. Spotify and Apple recommend -1 dBTP or lower.",
                        *b->true_peak));
      }
      // Independent of the peak, so a loud master can get both: -6.2 LUFS is reported, -7.0 is
      // not.
      if (b->lufs && *b->lufs > -7.0)
        add(out, "info",
            fmt::format("{:.1f} LUFS: streaming services will turn it down to about -14.", *b->lufs));
    }
  }
  if (std::string i = s(plan, "instrumental"); !i.empty() && !is_file(i))
    add(out, "bad", fmt::format("The instrumental file is missing: {}", i));
  // stem_files also gives nothing for a missing folder, so this one message covers that case too.
  if (std::string st = s(plan, "stems"); !st.empty() && stem_files(st).empty())
    add(out, "bad", "The stems folder has no audio in it.");
  if (std::string a = s(plan, "artwork"); a.empty()) {
    add(out, "warn", "No artwork yet. Most distributors need a 3000 × 3000 JPG or PNG.");
  } else if (!is_file(a)) {
    add(out, "bad", fmt::format("The artwork file is missing: {}", a));
  } else {
    auto size = image_size(a);
    if (!size) {
      add(out, "bad", "Can't read the artwork image.");
    } else {
      // The size is only judged for square images, so width alone stands for both sides: 2400 ×
      // 2400 warns, while 3000 × 2000 is refused for its shape.
      if (size->width != size->height) {
        add(out, "bad", fmt::format("Artwork is {} × {}. It has to be square.", size->width, size->height));
      } else if (size->width < 3000) {
        add(out, "warn",
            fmt::format("Artwork is {0} × {0}. Most distributors want at least 3000 × 3000.", size->width));
      }
      if (ext_of(a) == "webp") add(out, "warn", "Artwork is a .webp. Distributors want JPG or PNG.");
    }
  }
  if (s(plan, "artist").empty()) add(out, "bad", "No artist name.");
  return out;
}

// Only reads. release_build calls it to store the record before writing its own mark, and plan_for
// calls it to show the right pack even when no later build has run.
std::optional<Json> unrecorded_build(db::Connection& c, std::int64_t song_id, const fs::path& pack) {
  // A build killed after it exchanged the packs left its mark but not its record: the pack on
  // disk tells whether it is that build's.
  auto pending = setting(c, fmt::format("release_building:{}", song_id));
  // Indexing with a missing key adds a null to this local copy, so a mark without "at" fails the
  // integer test like one of the wrong type.
  if (!pending || !pending->is_object() || !(*pending)["at"].is_number_integer()) return std::nullopt;
  const std::int64_t at = (*pending)["at"].get<std::int64_t>();
  auto meta = read_file(pack / "metadata.json");
  auto j = meta ? parse_json(*meta) : std::nullopt;
  // The build time ties pack and mark together: a pack from an earlier build carries another
  // built_at, which means the killed build never put its own in place.
  if (!j || !j->is_object() || (*j)["built_at"] != iso(at) || !(*j)["files"].is_array()) return std::nullopt;
  return Json{{"at", at}, {"dir", text_of(pack)}, {"files", (*j)["files"].size() + 2}};
}

// Fails only when the song or its bounces can't be read; a missing or malformed saved plan starts
// as an empty object instead.
Result<Json> plan_for(db::Connection& c, std::int64_t song_id, std::string_view artist) {
  auto song = song_info(c, song_id);
  if (!song) return fail(song.error());
  Json plan = Json::object();
  if (auto saved = setting(c, fmt::format("release:{}", song_id)); saved && saved->is_object()) plan = *saved;
  auto list = song_bounces(c, song_id);
  if (!list) return fail(list.error());
  const auto& bl = *list;
  auto dirs = bounces::bounce_dirs(c);

  Json suggested = Json::array();
  // Sets a key only if it is blank, has a suggestion and was not left out by the user. The keys
  // set are collected in suggested, so the page can tell them from values that were saved.
  auto fill = [&](const char* key, const std::optional<std::string>& suggestion) {
    if (!blank(plan, key) || !suggestion || left_out(plan, key)) return;
    plan[key] = *suggestion;
    suggested.push_back(key);
  };
  // Suggestions are worked out one key after another: the stems search looks beside the master.
  fill("master", [&]() -> std::optional<std::string> {
    // Instrumentals are put aside first, so "Song Master Instrumental" can't become the master. Of
    // the rest, the newest with "master" in its name wins, else the newest of all.
    std::vector<const BounceLite*> mixes;
    for (const auto& b : bl)
      if (!is_instrumental(b.file_name)) mixes.push_back(&b);
    for (auto* b : mixes)
      if (contains(lower(b->file_name), "master")) return b->path;
    if (!mixes.empty()) return mixes.front()->path;
    return std::nullopt;
  }());
  fill("instrumental", [&]() -> std::optional<std::string> {
    for (const auto& b : bl)
      if (is_instrumental(b.file_name)) return b.path;
    return std::nullopt;
  }());
  // fill tests for blank again, but its argument is worked out before the call; testing here saves
  // a folder search for a key that already has a value.
  if (blank(plan, "stems")) fill("stems", find_stems(*song, plan, dirs));
  if (blank(plan, "artwork")) fill("artwork", find_artwork(song->folder));
  fill("title", song->name);
  std::string who = text::trim(artist);
  fill("artist", who.empty() ? std::nullopt : std::optional(who));
  fill("genre", song->genre.empty() ? std::nullopt : std::optional(song->genre));
  fill("bpm", song->bpm ? std::optional(tempo_text(*song->bpm)) : std::nullopt);
  // The key stored with the song goes before the one read from its set.
  fill("key", !song->key.empty() ? std::optional(song->key) : song->set_key);

  Json result = Json::object();
  // Must come after the suggestions, because artist and title may have just been filled in.
  std::string base = base_name(plan);
  std::string out = out_dir(c);
  Json listed = Json::array();
  // Measurements that are not finite become null, since JSON has no form for them.
  for (const auto& b : bl)
    listed.push_back(Json{{"lufs", finite_or_null(b.lufs)},
                          {"name", b.file_name},
                          {"path", b.path},
                          {"true_peak", finite_or_null(b.true_peak)}});
  // Copied out now because plan is moved into the result before the stems are counted.
  std::string stems = s(plan, "stems");
  auto built = setting(c, fmt::format("release_built:{}", song_id));
  // A build that was killed after placing its pack is newer than the stored record, so it replaces
  // it in the answer.
  if (auto pending = unrecorded_build(c, song_id, fs::path(out) / base)) built = std::move(pending);
  result["base"] = base;
  result["bounces"] = std::move(listed);
  result["checks"] = checks(plan, bl);
  result["folder"] = text_of(fs::path(out) / base);
  result["lastBuilt"] = built ? *built : Json();
  result["outDir"] = out;
  // Moved only after checks and base have read the plan; any new use of it belongs above.
  result["plan"] = std::move(plan);
  result["stemCount"] = stems.empty() ? 0 : stem_files(stems).size();
  result["suggested"] = std::move(suggested);
  return result;
}

}  // namespace keldrin::release

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <functional>
#include <map>
#include <optional>
#include <system_error>

#include "core/clock.h"
#include "core/error.h"
#include "core/fileio.h"
#include "core/text.h"
#include "library/library.h"
#include "library/util.h"
#include "platform/swap.h"
#include "release/release.h"

namespace keldrin::release {

namespace fs = std::filesystem;

namespace {

// The metadata fields, in the order and with the labels a distributor's form uses.
constexpr std::array<std::pair<const char*, const char*>, 13> kMetadata = {{
    {"title", "Title"},
    {"artist", "Artist"},
    {"featuring", "Featuring"},
    {"version", "Version"},
    {"genre", "Genre"},
    {"bpm", "BPM"},
    {"key", "Key"},
    {"release_date", "Release date"},
    {"label", "Label"},
    {"isrc", "ISRC"},
    {"upc", "UPC"},
    {"explicit", "Explicit"},
    {"credits", "Credits"},
}};

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

struct Copy {
  fs::path source;
  std::string shown;  // the source as the error names it
  fs::path dir;
  std::string name;
  std::string listed;  // the name in the file list
  bool stem = false;
  bool in_place = false;  // the source is the old pack's own copy of the target
};

std::string canonical_text(const fs::path& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal().native() : c.native();
}

// The identity of an existing file (device and inode); none when it can't be looked at.
std::optional<std::pair<dev_t, ino_t>> identity(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// The stem's own name: what follows "Artist - Song - " in an export, without a track number.
std::string stem_name(const fs::path& file, const std::string& title, const std::string& artist) {
  auto fname = file.filename();
  std::string whole = fname.empty() ? std::string() : library::lossy_utf8(fname.stem().native());
  std::string part = whole;
  if (auto at = whole.rfind(" - "); at != std::string::npos) {
    std::string prefix = text::normalize(whole.substr(0, at));
    if (contains(prefix, title) || contains(title, prefix) || contains(prefix, artist))
      part = whole.substr(at + 3);
  }
  std::string_view rest(part);
  while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  while (!rest.empty() && contains(" -._", rest.substr(0, 1))) rest.remove_prefix(1);
  if (!rest.empty() && rest.size() < part.size()) part = std::string(rest);
  part = text::trim(part);
  if (part.empty()) part = whole;
  return clean_name(part);
}

// One file's bytes into another, replacing it. The kernel copies within one file system
// (copy_file_range), so a gigabyte of stems never passes through this process; elsewhere a plain
// read and write loop does.
Status copy_bytes(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(errno_text(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = errno ? errno : EINVAL;
    ::close(in);
    return fail(errno_text(S_ISDIR(st.st_mode) ? EISDIR : err));
  }
  (void)::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);  // a longer read-ahead, as cp asks for
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fail(errno_text(err));
  }
  int err = 0;
  bool kernel = true;
  std::vector<char> buf;
  for (;;) {
    ssize_t n = -1;
    if (kernel) {
      n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        kernel = false;
        continue;
      }
    } else {
      if (buf.empty()) buf.resize(std::size_t{1} << 20);
      n = ::read(in, buf.data(), buf.size());
      for (ssize_t done = 0; n > 0 && done < n;) {
        ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          n = -1;
          break;
        }
        done += w;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
  }
  ::close(in);
  if (::close(out) != 0 && err == 0) err = errno;
  return err ? fail(errno_text(err)) : Status{};
}

Status copy_one(const Copy& c) {
  std::error_code ec;
  fs::create_directories(c.dir, ec);
  if (ec) return fail(error_text(ec));
  if (auto st = copy_bytes(c.source, c.dir / c.name); !st)
    return fail(fmt::format("Couldn't copy {}: {}", c.shown, st.error()));
  return {};
}

constexpr std::size_t kNameMax = NAME_MAX;

// A value of the text file on one line: a line break in the credits would start a line that
// reads as another field or as a listed file.
std::string one_line(std::string_view v) {
  std::string out;
  for (char ch : v) {
    if (ch == '\n')
      out += "\\n";
    else if (ch == '\r')
      out += "\\r";
    else
      out += ch;
  }
  return out;
}

// Removes the folder it names when it goes, unless it was handed on: a failed build leaves no
// partial pack behind.
struct Partial {
  fs::path dir;
  ~Partial() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Links every entry of `from` that `to` lacks into `to`, folders entry by entry; "Stems" only
// when `skip_stems` is false. A file that can't be linked is copied.
Status carry_over(const fs::path& from, const fs::path& to, bool skip_stems, bool top = true) {
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path name = it->path().filename();
    if (top && skip_stems && name == "Stems") continue;
    const fs::path target = to / name;
    const auto st = it->symlink_status(ec);
    if (ec) return fail(error_text(ec));
    if (fs::is_directory(st)) {
      fs::create_directories(target, ec);
      if (ec) return fail(error_text(ec));
      if (auto r = carry_over(it->path(), target, skip_stems, false); !r) return r;
    } else if (fs::exists(fs::symlink_status(target, ec))) {
      continue;
    } else if (fs::is_symlink(st)) {
      fs::copy_symlink(it->path(), target, ec);
      if (ec) return fail(error_text(ec));
    } else if (fs::is_regular_file(st)) {
      if (::link(it->path().c_str(), target.c_str()) != 0)
        if (auto r = copy_bytes(it->path(), target); !r) return r;
    }
  }
  if (ec) return fail(error_text(ec));
  return {};
}

// A file the plan reads must never be one the build replaces or removes first. Each file is
// looked at once (comparing every source with every target cost a pack of many stems its square).
Status guard_sources(std::vector<Copy>& jobs, const fs::path& stems_dir, bool replaces_stems) {
  std::string stems_text = canonical_text(stems_dir);
  std::map<std::pair<dev_t, ino_t>, std::vector<const Copy*>> targets;  // in the jobs' order
  for (const auto& j : jobs)
    if (auto id = identity(j.dir / j.name)) targets[*id].push_back(&j);
  for (auto& j : jobs) {
    if (replaces_stems && library::path_under(canonical_text(j.source), stems_text))
      return fail(
          fmt::format("{} lies in the pack's own Stems folder, which the build replaces. Pick it from "
                      "somewhere else.",
                      j.shown));
    auto id = identity(j.source);
    auto hit = id ? targets.find(*id) : targets.end();
    if (hit == targets.end()) continue;
    for (const Copy* other : hit->second) {
      if (other != &j)
        return fail(fmt::format("{} is the file the build writes as {}. Pick it from somewhere else.", j.shown,
                                other->listed));
      j.in_place = true;
    }
  }
  return {};
}

}  // namespace

Result<Built> build(const Json& plan, const fs::path& out, std::int64_t at) {
  std::string base = base_name(plan);
  if (s(plan, "title").empty()) return fail("The release needs a title.");
  std::string master = s(plan, "master");
  std::error_code ec;
  if (master.empty() || !fs::is_regular_file(master, ec)) return fail("Pick a master first.");
  // Without a name the pack would be the output folder itself, whose own files the build replaces.
  if (base.empty())
    return fail("The title leaves nothing to name the files with. Use letters or digits in it.");

  const fs::path pack = out / base;
  const fs::path stems_dir = pack / "Stems";
  std::vector<Copy> jobs;
  jobs.push_back({master, master, pack, fmt::format("{}.{}", base, ext_of(master)), {}});
  if (auto i = s(plan, "instrumental"); !i.empty())
    jobs.push_back({i, i, pack, fmt::format("{} (Instrumental).{}", base, ext_of(i)), {}});
  if (auto a = s(plan, "artwork"); !a.empty()) {
    std::string ext = ext_of(a);
    jobs.push_back({a, a, pack, fmt::format("{} - Artwork.{}", base, ext == "jpeg" ? "jpg" : ext), {}});
  }
  std::string stems = s(plan, "stems");
  if (!stems.empty()) {
    std::string title = text::normalize(s(plan, "title"));
    std::string artist = text::normalize(s(plan, "artist"));
    for (const auto& f : stem_files(stems)) {
      Copy c{f,         library::lossy_utf8(f.native()),
             stems_dir, fmt::format("{} - {}.{}", base, stem_name(f, title, artist), ext_of(f)),
             {},        true};
      jobs.push_back(std::move(c));
    }
  }
  for (auto& j : jobs) j.listed = j.stem ? "Stems/" + j.name : j.name;
  if (auto st = guard_sources(jobs, stems_dir, !stems.empty()); !st) return fail(st.error());

  for (const auto& j : jobs)
    if (j.name.size() > kNameMax || base.size() > kNameMax)
      return fail("The release's file names would be too long. Shorten the title, artist or version.");

  // The pack is built whole in a hidden sibling and then exchanged with the old one in one step,
  // so an interrupted or failed build leaves the old pack as it was. A sibling left by a build
  // that was killed is either a partial new pack or an old one already exchanged out: both go.
  const fs::path next = out / fmt::format(".{:016x}.building", std::hash<std::string>{}(base));
  fs::remove_all(next, ec);
  fs::create_directories(next, ec);
  if (ec) return fail(error_text(ec));
  Partial partial{next};
  Built b{library::lossy_utf8(pack.native()), {}};
  for (auto j : jobs) {
    j.dir = j.stem ? next / "Stems" : next;
    if (auto st = copy_one(j); !st) return fail(st.error());
    b.files.push_back(j.listed);
  }
  Json meta = Json::object();
  std::string text;
  for (const auto& [key, label] : kMetadata) {
    std::string v = s(plan, key);
    if (!v.empty()) text += fmt::format("{}: {}\n", label, one_line(v));
    meta[key] = std::move(v);
  }
  meta["files"] = b.files;
  meta["built_at"] = iso(at);
  meta["built_by"] = "Varnel";
  text += "\nFiles:\n";
  for (const auto& f : b.files) text += "  " + f + "\n";
  std::string json;
  try {
    json = meta.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(error_text(e));
  }
  if (auto st = write_file_atomic(next / "metadata.json", json); !st) return fail(st.error());
  if (auto st = write_file_atomic(next / "metadata.txt", text); !st) return fail(st.error());
  b.files.push_back("metadata.json");
  b.files.push_back("metadata.txt");

  const bool had_pack = fs::is_directory(pack, ec);
  if (had_pack) {
    // What the user keeps in the pack besides the build's files stays, the old stems too when
    // this plan has none; hard links share the bytes instead of copying them.
    if (auto st = carry_over(pack, next, !stems.empty()); !st) return fail(st.error());
    if (auto st = platform::swap(next, pack); !st) return fail(st.error());
  } else if (::rename(next.c_str(), pack.c_str()) != 0) {
    return fail(errno_text(errno));
  }
  // `next` now holds the old pack, or nothing.
  return b;
}

}  // namespace keldrin::release

#include "library/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <unordered_map>

#include "library/util.h"

namespace keldrin::library {
namespace {

constexpr int kMaxDepth = 12;

// Path components as compared for excludes: empty and "." parts drop out (except a leading "."),
// and an absolute path starts with its own root marker.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  bool absolute = p.starts_with('/');
  if (absolute) out.emplace_back("/");
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (!c.empty() && !(c == "." && (absolute || i != 0))) out.push_back(c);
    i = j + 1;
  }
  return out;
}

bool excluded(std::string_view folder, const std::vector<std::string>& excludes) {
  if (excludes.empty()) return false;
  auto parts = components(folder);
  for (const auto& ex : excludes) {
    auto prefix = components(ex);
    // An exclude that names no folder at all would hide the whole library.
    if (prefix.empty() || prefix.size() > parts.size()) continue;
    if (std::equal(prefix.begin(), prefix.end(), parts.begin())) return true;
  }
  return false;
}

std::int64_t to_ms(std::int64_t sec, std::uint32_t nsec) {
  if (sec < 0) return 0;
  if (sec > (INT64_MAX - 999) / 1000) return INT64_MAX;
  return sec * 1000 + static_cast<std::int64_t>(nsec / 1'000'000);
}

bool ends_with_als(std::string_view name) {
  if (name.size() < 4) return false;
  std::string_view tail = name.substr(name.size() - 4);
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return tail[0] == '.' && lower(tail[1]) == 'a' && lower(tail[2]) == 'l' && lower(tail[3]) == 's';
}

struct Dir {
  DIR* d;
  ~Dir() {
    if (d) ::closedir(d);
  }
};

// The stem each backup copy belongs to: its name before the last " [".
std::unordered_map<std::string, std::int64_t> count_backups(int dir_fd) {
  std::unordered_map<std::string, std::int64_t> counts;
  int fd = ::openat(dir_fd, "Backup", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return counts;
  Dir dir{::fdopendir(fd)};
  if (!dir.d) {
    ::close(fd);
    return counts;
  }
  while (dirent* ent = ::readdir(dir.d)) {
    std::string_view raw = ent->d_name;
    if (raw == "." || raw == "..") continue;
    std::string name = lossy_utf8(raw);
    size_t cut = name.rfind(" [");
    if (cut != std::string::npos) ++counts[name.substr(0, cut)];
  }
  return counts;
}

}  // namespace

void walk(const std::filesystem::path& folder, const std::vector<std::string>& excludes,
          std::vector<Found>& out, int depth, std::vector<std::string>* left_out,
          std::vector<std::string>* unread) {
  if (depth > kMaxDepth) return;
  // The system would see the path cut at its NUL byte: another folder than the one named.
  if (folder.native().find('\0') != std::string::npos) return;
  std::string folder_text = lossy_utf8(folder.native());
  if (excluded(folder_text, excludes)) return;
  // Records carry text: a set whose path is not valid UTF-8 would be stored under a path that
  // does not exist.
  const bool folder_exact = folder_text == folder.native();

  Dir dir{::opendir(folder.c_str())};
  if (!dir.d) {
    if (unread && errno != ENOENT && errno != ENOTDIR) unread->push_back(folder_text);
    return;
  }
  int dfd = ::dirfd(dir.d);

  std::vector<std::string> sets;  // raw names, in listing order
  std::vector<std::string> subdirs;
  bool has_backup = false;
  while (dirent* ent = ::readdir(dir.d)) {
    std::string_view raw = ent->d_name;
    if (raw.starts_with('.')) continue;
    unsigned char type = ent->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    if (type == DT_REG) {
      if (!ends_with_als(raw)) continue;
      const bool exact = folder_exact && lossy_utf8(raw) == raw;
      if (exact)
        sets.emplace_back(raw);
      else if (left_out)
        left_out->push_back(
            fmt::format("left out {}: its path is not valid UTF-8", lossy_utf8((folder / raw).native())));
    } else if (type == DT_DIR) {
      if (raw == "Crash" || raw == "Samples" || raw == "Ableton Project Info") continue;
      if (raw == "Backup") {
        has_backup = true;
        continue;
      }
      if (raw.ends_with(".app")) continue;
      subdirs.emplace_back(raw);
    }
  }

  if (!sets.empty()) {
    std::unordered_map<std::string, std::int64_t> backups;
    if (has_backup) backups = count_backups(dfd);
    for (const auto& raw : sets) {
      struct statx stx;
      if (::statx(dfd, raw.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
        if (unread && errno != ENOENT) unread->push_back(lossy_utf8((folder / raw).native()));
        continue;
      }
      Found f;
      f.path = lossy_utf8((folder / raw).native());
      f.folder = folder_text;
      f.file_name = lossy_utf8(raw);
      f.stem = f.file_name.substr(0, f.file_name.size() - 4);
      if (stx.stx_mask & STATX_MTIME) f.mtime = to_ms(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
      // A copy, restore or new disk gives the file a birth after its last write; that birth is no
      // creation of the set, so it is kept as unknown.
      if (stx.stx_mask & STATX_BTIME) {
        const std::int64_t born = to_ms(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
        if (!(stx.stx_mask & STATX_MTIME) || born <= f.mtime) f.ctime = born;
      }
      f.size = static_cast<std::int64_t>(stx.stx_size);
      if (auto it = backups.find(f.stem); it != backups.end()) f.backups = it->second;
      out.push_back(std::move(f));
    }
  }

  ::closedir(dir.d);
  dir.d = nullptr;
  for (const auto& sub : subdirs) walk(folder / sub, excludes, out, depth + 1, left_out, unread);
}

}  // namespace keldrin::library

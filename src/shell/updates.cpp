#include "shell/updates.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "core/fileio.h"
#include "core/process.h"
#include "platform/swap.h"

namespace keldrin::updates {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kContents = "Contents";
constexpr std::string_view kBin = "bin";
constexpr std::string_view kStaging = ".update-staging";

std::mutex g_settings_mu;
Settings g_settings;
std::atomic<bool> g_installing{false};

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "the update archive cannot be read";
}

// Removes a tree even where an archive left folders without write permission.
void remove_tree(const fs::path& p) {
  std::error_code ec;
  if (fs::remove_all(p, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
  for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(p, ec);
}

// The components of an archive path; empty components (doubled or trailing slashes) are dropped.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto c = path.substr(0, slash);
    if (!c.empty()) out.push_back(c);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return out;
}

std::string join(const std::vector<std::string_view>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) out += (out.empty() ? "" : "/") + std::string(parts[i]);
  return out;
}

// The path below the archive's top folder, or none when it holds something but normal names.
std::optional<std::string> inner_path(const std::vector<std::string_view>& parts) {
  for (size_t i = 1; i < parts.size(); ++i)
    if (parts[i] == "." || parts[i] == "..") return std::nullopt;
  return join(parts, 1);
}

// A link may climb only as far as its own folder's depth below the top folder, and only before
// its first name: since nothing is written through a link, every link then resolves inside.
bool link_stays_inside(std::string_view target, size_t link_depth) {
  if (target.empty() || target.front() == '/') return false;
  size_t ups = 0;
  bool named = false;
  for (auto c : components(target)) {
    if (c == ".") continue;
    if (c == "..") {
      if (named || ++ups > link_depth) return false;
    } else {
      named = true;
    }
  }
  return true;
}

Status fail_staged(const fs::path& staging, std::string text) {
  remove_tree(staging);
  return fail(std::move(text));
}

// Streams the gzip tar archive into the staging folder, entry by entry. The caller removes the
// folder on failure, once the writer is closed.
Status install_into(std::string_view bytes, const fs::path& staging) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Permission bits without set-id bits (the default), times kept, owners not; never write
  // through a symbolic link or a ".." component.
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail(archive_text(in.get()));

  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(archive_text(in.get()));
    const char* raw = archive_entry_pathname(entry);
    if (!raw) return fail("an entry of the update archive has no path");
    std::string_view stored = raw;
    if (stored.starts_with('/')) return fail(fmt::format("unexpected path in update: {}", stored));
    auto parts = components(stored);
    if (parts.size() < 2) continue;  // the top folder itself
    auto inner = inner_path(parts);
    if (!inner) return fail(fmt::format("unexpected path in update: {}", join(parts, 1)));

    auto type = archive_entry_filetype(entry);
    if (const char* hard = archive_entry_hardlink(entry)) {
      // A hard link names another entry of the archive, under the same rules.
      auto hparts = components(hard);
      auto hinner = hparts.size() >= 2 && hard[0] != '/' ? inner_path(hparts) : std::nullopt;
      if (!hinner) return fail(fmt::format("unexpected link in update: {} -> {}", *inner, hard));
      archive_entry_set_hardlink(entry, (staging / *hinner).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(target, parts.size() - 2))
        return fail(fmt::format("unexpected link in update: {} -> {}", *inner, target ? target : ""));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail(fmt::format("unexpected entry in update: {}", *inner));
    }
    archive_entry_set_pathname(entry, (staging / *inner).c_str());

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return fail(archive_text(out.get()));
    if (archive_entry_size(entry) > 0) {
      const void* block;
      size_t size;
      la_int64_t offset;
      while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
          return fail(archive_text(out.get()));
      }
      if (r != ARCHIVE_EOF) return fail(archive_text(in.get()));
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return fail(archive_text(out.get()));
  }
  // Folder times and modes are applied at the close.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return fail(archive_text(out.get()));
  return {};
}

Result<fs::path> running_executable() {
  {
    std::lock_guard lock(g_settings_mu);
    if (!g_settings.executable.empty()) return g_settings.executable;
  }
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(error_text(ec));
  return exe;
}

// The installed bundle the program at `exe` runs from: <bundle>/Contents/bin/<program>.
Result<fs::path> bundle_of(const fs::path& exe) {
  fs::path bin = exe.parent_path(), contents_dir = bin.parent_path(), bundle = contents_dir.parent_path();
  // parent_path() of "/" is "/" and of a bare name is "": either way a level is missing.
  if (bin.empty() || bin == exe || contents_dir.empty() || contents_dir == bin || bundle.empty() ||
      bundle == contents_dir)
    return fail("no app bundle");
  if (bin.filename() != kBin || contents_dir.filename() != kContents)
    return fail(fmt::format("not inside an app bundle: {}", bundle.string()));
  return bundle;
}

// The install for the program at `exe`, taken before anything moves: once the contents are
// exchanged, /proc/self/exe names the old program in the staging folder.
Status install_at(std::string_view archive, const fs::path& exe) {
  auto found = bundle_of(exe);
  if (!found) return fail(found.error());
  const fs::path& bundle = *found;

  fs::path contents = bundle / kContents;
  fs::path staging = bundle / kStaging;
  fs::path fresh = staging / kContents;
  remove_tree(staging);  // what an interrupted install left
  if (::mkdir(staging.c_str(), 0777) != 0) return fail(fmt::format("staging: {}", errno_text(errno)));

  if (auto ok = install_into(archive, staging); !ok) return fail_staged(staging, ok.error());

  std::error_code ec;
  auto program = fresh / kBin / exe.filename();
  // Each level a real folder or file: a "Contents" that is a link would be exchanged as a link
  // and leave the bundle nothing to run.
  if (!fs::is_directory(fs::symlink_status(fresh, ec)) ||
      !fs::is_directory(fs::symlink_status(fresh / kBin, ec)) ||
      !fs::is_regular_file(fs::symlink_status(program, ec)))
    return fail_staged(staging, "update archive has no app inside");
  if (auto ok = platform::swap(fresh, contents); !ok)
    return fail_staged(staging, fmt::format("swap: {}", ok.error()));
  remove_tree(staging);  // the old contents
  (void)process::run({"touch", bundle.string()});
  return {};
}

}  // namespace

void configure(Settings s) {
  std::lock_guard lock(g_settings_mu);
  g_settings = std::move(s);
}

Settings settings() {
  std::lock_guard lock(g_settings_mu);
  return g_settings;
}

OJson app_info() {
  OJson info;
  info["name"] = config::product_name;
  info["version"] = config::version;
  return info;
}

Result<Json> app_check_update() {
  auto updater = Updater::obtain(settings().feed);
  if (!updater) return fail(updater.error());
  auto update = updater->check();
  if (!update) return fail(fmt::format("Couldn't check for updates: {}", update.error()));
  if (!*update) return Json(nullptr);
  Json offer;
  offer["version"] = (*update)->version;
  offer["notes"] = (*update)->notes ? Json((*update)->notes.value()) : Json(nullptr);
  offer["date"] = (*update)->date ? Json((*update)->date.value()) : Json(nullptr);
  return offer;
}

Result<Json> app_install_update() {
  // Two installs would share the staging folder.
  if (g_installing.exchange(true)) return fail("An update is already being installed");
  struct Release {
    ~Release() { g_installing = false; }
  } release;

  Settings s = settings();
  auto updater = Updater::obtain(s.feed);
  if (!updater) return fail(updater.error());
  auto update = updater->check();
  if (!update) return fail(update.error());
  if (!*update) return fail("Already up to date");
  // With no other installer here, a copy that does not run from an installed bundle could do
  // nothing with the archive: say so before downloading it.
  auto exe = running_executable();
  if (!exe) return fail(fmt::format("Update failed: {}", exe.error()));
  if (auto bundle = bundle_of(*exe); !bundle) {
    std::fprintf(stderr, "in-place update not possible (%s)\n", bundle.error().c_str());
    return fail(fmt::format("Update failed: {}", bundle.error()));
  }
  auto bytes = updater->download(**update);
  if (!bytes) return fail(fmt::format("Update failed: {}", bytes.error()));
  Status ok = install_at(*bytes, *exe);
  if (!ok) {
    std::fprintf(stderr, "in-place update not possible (%s)\n", ok.error().c_str());
    return fail(fmt::format("Update failed: {}", ok.error()));
  }
  auto restarted = s.restart ? s.restart(*exe) : exec_restart(*exe);
  if (!restarted)
    return fail(fmt::format("The update is installed but the restart failed: {}", restarted.error()));
  return Json(nullptr);
}

Status install_in_place(std::string_view archive) {
  auto exe = running_executable();
  if (!exe) return fail(exe.error());
  return install_at(archive, *exe);
}

Status exec_restart(const fs::path& executable) {
  std::vector<std::string> args;
  if (auto cmdline = read_file("/proc/self/cmdline")) {
    std::string_view rest = *cmdline;
    while (!rest.empty()) {
      auto nul = rest.find('\0');
      args.emplace_back(rest.substr(0, nul));
      rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }
  }
  if (args.empty()) args.emplace_back();
  args[0] = executable.string();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new program opens its own sockets and files; none of ours may outlive the exec.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(executable.c_str(), argv.data());
  return fail(errno_text(errno));
}

}  // namespace keldrin::updates

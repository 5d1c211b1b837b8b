/*
 * Keeps settings as JSON text in a key/value table and uses them to decide which folders hold
 * bounces. A stored "bounce_dirs" array takes precedence over the default export folder. Changing
 * it restarts the watcher and requests a scan.
 */
#include "bounces/folders.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "library/scan.h"
#include "library/util.h"
#include "library/watcher.h"

namespace keldrin::bounces {

namespace fs = std::filesystem;

// A failed query and a missing key look the same to the caller: none.
std::optional<Json> setting(db::Connection& c, std::string_view key) {
  auto text = c.query_text("SELECT value FROM settings WHERE key=?1", key);
  if (!text || !text->has_value()) return std::nullopt;
  return parse_json(**text);
}

Status set_setting(db::Connection& c, std::string_view key, const Json& value) {
  return c.execute(
      "INSERT INTO settings(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      key, dump(value));
}

std::optional<std::string> default_dir() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  std::string_view h(home);
  // The folder is handed on as text, so a home path that isn't valid UTF-8 gives no default.
  if (library::lossy_utf8(h) != h) return std::nullopt;
  fs::path dir = fs::path(h) / "Documents" / "Ableton" / "Exported Songs";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return library::lossy_utf8(dir.native());
}

// A stored empty array means no folders; the default applies only when no array is stored.
// Elements that aren't strings are skipped.
std::vector<std::string> bounce_dirs(db::Connection& c) {
  std::vector<std::string> out;
  if (auto j = setting(c, "bounce_dirs"); j && j->is_array()) {
    for (const auto& e : *j)
      if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
  }
  if (auto d = default_dir()) out.push_back(std::move(*d));
  return out;
}

// Checks every folder before storing, so one bad path leaves the old list untouched.
Status bounce_set_dirs(host::App& app, Library& lib, const std::vector<std::string>& dirs) {
  for (const auto& dir : dirs)
    if (auto ok = library::check_folder_path(dir); !ok) return ok;
  {
    // Must be released before the watcher restarts, since that takes the lock itself.
    auto conn = lib.conn.lock();
    if (auto st = set_setting(*conn, "bounce_dirs", Json(dirs)); !st) return st;
  }
  // The watcher reads the new folders under the lock itself.
  watcher::restart(app);
  library::request_scan(app);
  return {};
}

// Only returns the choice and stores nothing. Cancelling is a success without a value.
Result<std::optional<std::string>> bounce_pick_dir(host::App& app) {
  host::DialogSpec spec;
  spec.pick = host::DialogSpec::Pick::folder;
  spec.title = "Choose a bounce folder";
  auto picked = app.pick(spec);
  if (!picked) return fail(picked.error());
  if (picked->empty()) return std::optional<std::string>{};
  return std::optional<std::string>(library::lossy_utf8(picked->front()));
}

}  // namespace keldrin::bounces

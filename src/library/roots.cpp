#include "library/roots.h"

#include <string_view>

#include "library/scan.h"
#include "library/util.h"
#include "library/watcher.h"
#include "platform/opener.h"

namespace keldrin::library {
namespace {

// Legacy rows that may still hold the sign-in tokens or the app secret of the audio-sharing
// service until their first use moves them to the keychain.
constexpr std::string_view kTokenRow = "sc_auth";
constexpr std::string_view kAppRow = "sc_app";

}  // namespace

Result<Json> lib_state(Library& lib) {
  auto conn = lib.conn.lock();
  auto roots = query_strings(*conn, "SELECT path FROM roots ORDER BY added_at");
  if (!roots) return fail(roots.error());
  auto excludes = query_strings(*conn, "SELECT path FROM excludes ORDER BY path");
  if (!excludes) return fail(excludes.error());

  auto st = conn->prepare("SELECT key, value FROM settings");
  if (!st) return fail(st.error());
  Json settings = Json::object();
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto key = st->strict_text(0);
    auto text = st->strict_text(1);
    if (!key || !text) continue;
    if (*key == kTokenRow) continue;
    Json value = parse_json(*text).value_or(Json(nullptr));
    if (*key == kAppRow && value.is_object()) value.erase("client_secret");
    settings[*key] = std::move(value);
  }

  Json out = Json::object();
  out["excludes"] = std::move(*excludes);
  out["roots"] = std::move(*roots);
  out["scanning"] = lib.scanning.load();
  out["settings"] = std::move(settings);
  return out;
}

Status lib_add_root(host::App& app, Library& lib, const std::string& path) {
  if (auto ok = check_folder_path(path); !ok) return ok;
  {
    auto conn = lib.conn.lock();
    auto r = conn->execute("INSERT OR IGNORE INTO roots(path, added_at) VALUES(?1, ?2)", path, now_ms());
    if (!r) return r;
  }
  // The watcher's rebuild takes the connection lock itself.
  watcher::restart(app);
  request_scan(app);
  return {};
}

Status lib_remove_root(host::App& app, Library& lib, const std::string& path) {
  {
    auto conn = lib.conn.lock();
    auto r = conn->execute("DELETE FROM roots WHERE path=?1", path);
    if (!r) return r;
  }
  watcher::restart(app);
  request_scan(app);
  return {};
}

Status lib_set_exclude(host::App& app, Library& lib, const std::string& path, bool on) {
  // Switching an exclusion off stays possible, so a row stored before this check can go.
  if (on)
    if (auto ok = check_folder_path(path); !ok) return ok;
  {
    auto conn = lib.conn.lock();
    auto r = on ? conn->execute("INSERT OR IGNORE INTO excludes(path) VALUES(?1)", path)
                : conn->execute("DELETE FROM excludes WHERE path=?1", path);
    if (!r) return r;
  }
  request_scan(app);
  return {};
}

Result<std::vector<std::string>> lib_pick_folders(host::App& app) {
  host::DialogSpec spec;
  spec.pick = host::DialogSpec::Pick::folder;
  spec.multiple = true;
  spec.title = "Choose folders with your Ableton projects";
  auto picked = app.pick(spec);
  if (!picked) return fail(picked.error());
  std::vector<std::string> out;
  out.reserve(picked->size());
  for (const auto& p : *picked) out.push_back(lossy_utf8(p));
  return out;
}

Status lib_set_setting(Library& lib, const std::string& key, const Json& value) {
  if (auto ok = check_json_depth(value); !ok) return ok;
  // The player serves the file this names, so only the picker may store it.
  if (key == "reference") return fail("The reference track can only be chosen with its picker.");
  if (key == "bounce_dirs" && value.is_array())
    for (const auto& dir : value)
      if (dir.is_string())
        if (auto ok = check_folder_path(dir.get_ref<const std::string&>()); !ok) return ok;
  auto conn = lib.conn.lock();
  return conn->execute(
      "INSERT INTO settings(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      key, dump(value));
}

Status known_path(Library& lib, const std::string& path) {
  auto conn = lib.conn.lock();
  auto found =
      conn->query_int("SELECT 1 FROM sets WHERE path=?1 UNION SELECT 1 FROM bounces WHERE path=?1", path);
  if (!found) return fail(found.error());
  if (!found->has_value()) return fail("That file isn't in the library");
  return {};
}

Status lib_open(Library& lib, const std::string& path) {
  if (auto k = known_path(lib, path); !k) return k;
  // The desktop sees a set as a gzip archive; only the program registered for sets may have it.
  if (path.ends_with(".als")) return opener::open_set(path);
  return opener::open(path);
}

Status lib_reveal(Library& lib, const std::string& path) {
  if (auto k = known_path(lib, path); !k) return k;
  return opener::reveal(path);
}

}  // namespace keldrin::library

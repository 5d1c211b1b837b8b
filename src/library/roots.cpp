#include "library/roots.h"

#include <string_view>

#include "platform/opener.h"

namespace keldrin::library {
namespace {

// Legacy rows that may still hold the sign-in tokens or the app secret of the audio-sharing
// service until their first use moves them to the keychain.
constexpr std::string_view kTokenRow = "sc_auth";
constexpr std::string_view kAppRow = "sc_app";

}  // namespace

Result<std::vector<std::string>> query_strings(db::Connection& c, const char* sql) {
  auto st = c.prepare(sql);
  if (!st) return fail(st.error());
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    if (auto v = st->strict_text(0)) out.push_back(std::move(*v));
  }
}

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

Status lib_set_setting(Library& lib, const std::string& key, const Json& value) {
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
  return opener::open(path);
}

Status lib_reveal(Library& lib, const std::string& path) {
  if (auto k = known_path(lib, path); !k) return k;
  return opener::reveal(path);
}

}  // namespace keldrin::library

/*
 * Keeps JSON values in the `settings` table and finds the machine's time zone and the artist's
 * name outside the database. The lookups turn a failed read into none, false or a default, so
 * callers can't tell a missing row from a failed query.
 */
#include "library/settings.h"

#include <date/tz.h>

#include <exception>
#include <system_error>

#include "core/fileio.h"
#include "core/text.h"
#include "library/util.h"

namespace keldrin::setup {

namespace fs = std::filesystem;

std::optional<Json> get(db::Connection& c, std::string_view key) {
  auto st = c.prepare("SELECT value FROM settings WHERE key=?1");
  if (!st || !st->bind(1, key)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto text = st->strict_text(0);
  if (!text) return std::nullopt;
  return parse_json(*text);
}

Status put(db::Connection& c, std::string_view key, const Json& value) {
  // Needs a unique constraint on `key`; a second write replaces the value in the same row.
  return c.execute(
      "INSERT INTO settings(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      key, dump(value));
}

bool flag(db::Connection& c, std::string_view key) {
  auto v = get(c, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<std::string> system_tz(const fs::path& localtime) {
  std::error_code ec;
  // Fails on a regular file, so a copied zone file yields none.
  auto target = fs::read_symlink(localtime, ec);
  if (ec) return std::nullopt;
  std::string text = library::lossy_utf8(target.native());
  constexpr std::string_view kMark = "zoneinfo/";
  auto at = text.find(kMark);
  if (at == std::string::npos) return std::nullopt;
  auto from = at + kMark.size();
  auto next = text.find(kMark, from);
  // "/usr/share/zoneinfo/Europe/Berlin" gives "Europe/Berlin"; a second mark would end the name.
  std::string name = text.substr(from, next == std::string::npos ? std::string::npos : next - from);
  if (name.empty()) return std::nullopt;
  try {
    // Called only for its exception, which an unknown zone name raises.
    date::locate_zone(name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return name;
}

std::string artist_name(const host::App& app) {
  auto file = read_file(app.data_dir() / "keldrin.json");
  if (file) {
    if (auto doc = parse_json(*file); doc && doc->is_object()) {
      auto s = doc->find("settings");
      if (s != doc->end() && s->is_object()) {
        auto n = s->find("artistName");
        // A name of only whitespace falls through to the default.
        if (n != s->end() && n->is_string())
          if (auto name = text::trim(n->get<std::string>()); !name.empty()) return name;
      }
    }
  }
  return "the artist";
}

}  // namespace keldrin::setup

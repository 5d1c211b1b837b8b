/*
 * Builds the content settings by laying the stored object over computed defaults, and writes
 * changes back as a merge into that object. `content_set_settings` finishes its checks before it
 * writes, and turns to the watcher and the pages once the row is saved and the lock released. Just
 * three keys of a patch are checked, and those only when they hold text, so `s_str`, `s_on` and
 * `tz_of` answer a value of the wrong type with an empty text, off or the fallback zone.
 */
#include "content/settings.h"

#include <fontconfig/fontconfig.h>
#include <re2/re2.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "content/watch.h"
#include "content/zones.h"
#include "core/text.h"
#include "library/settings.h"
#include "library/util.h"

namespace keldrin::content {

namespace {

constexpr const char* kDefaultZone = "America/New_York";

// HOME as text, or empty when it is unset or not valid UTF-8.
std::string home_text() {
  const char* h = std::getenv("HOME");
  if (!h) return {};
  std::string_view s(h);
  return library::lossy_utf8(s) == s ? std::string(s) : std::string();
}

// The user's videos folder: XDG_VIDEOS_DIR of user-dirs.dirs ("$HOME/..." or an absolute path),
// else the home folder's "Videos".
std::string videos_dir() {
  std::string home = home_text();
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An XDG_CONFIG_HOME set to an empty text counts as unset.
  std::string file = (config && *config ? std::string(config) : home + "/.config") + "/user-dirs.dirs";
  std::ifstream in(file);
  std::string line;
  constexpr std::string_view kKey = "XDG_VIDEOS_DIR=\"";
  while (std::getline(in, line)) {
    // The size test asks for a byte beyond the key, so that the last quote is the closing one and
    // not the key's own opening quote.
    if (!line.starts_with(kKey) || line.size() < kKey.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
    // With HOME at /home/a, "$HOME/Clips/" becomes "/home/a/Clips/", and the loop below cuts the
    // last slash; a lone "/" stays.
    if (value.starts_with("$HOME")) value = home + value.substr(5);
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    // A relative or non-UTF-8 value is passed over and the scan goes on, so the first usable line
    // wins.
    if (value.starts_with('/') && library::lossy_utf8(value) == value) return value;
  }
  return home + "/Videos";
}

// The file the font configuration picks for a bold sans-serif face; looked up once.
const std::string& bold_sans_file() {
  // The static makes the lambda run once, even when threads arrive together. A failed lookup is
  // kept too, as the empty text, until the process ends.
  static const std::string file = [] {
    std::string out;
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config) return out;
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:bold"));
    if (pattern) {
      // Both substitutions must come before the match: they apply the configuration's rules and
      // fill in the properties the pattern leaves open.
      FcConfigSubstitute(config, pattern, FcMatchPattern);
      FcDefaultSubstitute(pattern);
      FcResult result = FcResultNoMatch;
      if (FcPattern* match = FcFontMatch(config, pattern, &result)) {
        FcChar8* path = nullptr;
        // The path belongs to `match`, so it is copied before that pattern is destroyed.
        if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path)
          out = reinterpret_cast<const char*>(path);
        FcPatternDestroy(match);
      }
      FcPatternDestroy(pattern);
    }
    FcConfigDestroy(config);
    return out;
  }();
  return file;
}

}  // namespace

Json default_settings() {
  std::string videos = videos_dir();
  auto zone = setup::system_tz();
  return Json{
      {"watch_dir", videos + "/CapCut"},
      {"tz", zone ? *zone : std::string(kDefaultZone)},
      {"blog_id", ""},
      {"user_id", ""},
      {"main_time", "18:00"},
      {"trial_time", "18:00"},
      {"post_slots", "18:00, 16:00, 14:00, 12:00, 10:00, 20:00"},
      {"min_gap_min", 120},
      {"trial_to_tt_yt", true},
      {"hashtags", ""},
      {"genres", ""},
      {"cta_regex", R"((?i)\bdm me\b)"},
      {"fb_main", true},
      {"meta_manual", false},
      {"winner_mult", 1.5},
      {"winner_ss", 0.012},
      {"cta_template", "DM me “{keyword}” and I’ll send you the song"},
      {"ig_trial_type", "TRIAL_REEL"},
      {"ig_trial_share_auto", false},
      {"trial_verified", false},
      {"yt_category", "MUSIC"},
      {"hook_font", bold_sans_file()},
      {"hook_weight", "700"},
      {"hook_size", 62},
      {"hook_stroke", 6},
      {"hook_shadow", 0.35},
      {"hook_y", 0.205},
      {"hook_width", 0.8},
      {"hook_line", 1.14},
      {"hook_color", "#FFFFFF"},
      {"hook_stroke_color", "#000000"},
      {"render_dir", videos + "/Varnel Renders"},
      {"render_encoder", "x264"},
      {"render_width", "1440"},
      {"render_fps", "60"},
  };
}

std::optional<Json> raw_setting(db::Connection& c, std::string_view key) { return setup::get(c, key); }

Status put_setting(db::Connection& c, std::string_view key, const Json& value) { return setup::put(c, key, value); }

Json settings(db::Connection& c) {
  Json out = default_settings();
  // The overlay is shallow: a stored value replaces the default whole, even when it is null.
  // Stored keys without a default, such as `watch_since`, come through as well.
  if (auto stored = raw_setting(c, "content"); stored && stored->is_object())
    for (auto& [k, v] : stored->items()) out[k] = v;
  return out;
}

std::string s_str(const Json& settings, std::string_view key) {
  if (!settings.is_object()) return {};
  auto it = settings.find(key);
  if (it == settings.end()) return {};
  if (it->is_string()) return text::trim(it->get_ref<const std::string&>());
  if (it->is_number()) return it->dump();
  return {};
}

bool s_on(const Json& settings, std::string_view key) {
  if (!settings.is_object()) return false;
  auto it = settings.find(key);
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

// The name is checked at each read, since the row can hold a value of another type or a zone the
// system no longer has.
std::string tz_of(const Json& settings) {
  std::string name = s_str(settings, "tz");
  return is_zone_name(name) ? name : std::string(kDefaultZone);
}

Status content_set_settings(host::App& app, Library& lib, const Json& patch) {
  const bool new_folder = patch.contains("watch_dir");
  {
    // Held from the read to the write, so that a second patch can't slip in between and lose its
    // keys.
    auto conn = lib.conn.lock();
    // Starts from the raw row and not from `settings()`, which would store the current defaults
    // and freeze them.
    Json stored = raw_setting(*conn, "content").value_or(Json::object());
    if (!stored.is_object()) stored = Json::object();
    if (auto it = patch.find("cta_regex"); it != patch.end() && it->is_string()) {
      // Quiet keeps RE2 from logging a bad pattern; the caller gets the error text instead.
      RE2 re(it->get_ref<const std::string&>(), RE2::Quiet);
      if (!re.ok()) return fail("That CTA pattern isn't valid: " + re.error());
    }
    if (auto it = patch.find("tz"); it != patch.end() && it->is_string()) {
      const auto& name = it->get_ref<const std::string&>();
      if (!is_zone_name(name)) return fail("Unknown time zone \"" + name + "\"");
    }
    // A NUL would cut the folder short when it is handed to the system: another folder would be
    // watched than the one stored.
    if (auto it = patch.find("watch_dir"); it != patch.end() && it->is_string())
      if (auto ok = library::check_folder_path(it->get_ref<const std::string&>()); !ok) return ok;
    // Keys the patch leaves out keep their stored value; a null in the patch is stored as null and
    // doesn't erase the key.
    for (auto& [k, v] : patch.items()) stored[k] = v;
    // Set after the merge, so it wins over a `watch_since` in the patch. Naming `watch_dir` is
    // enough, even with the same folder.
    if (new_folder) stored["watch_since"] = library::now_ms();
    if (auto st = put_setting(*conn, "content", stored); !st) return st;
  }
  if (new_folder) {
    restart_watch(app);
    scan_inbox_soon(app);
  }
  app.emit("content-changed", nullptr);
  return {};
}

}  // namespace keldrin::content

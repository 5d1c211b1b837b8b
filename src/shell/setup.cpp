#include "shell/setup.h"

#include <array>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "bounces/folders.h"
#include "community/community.h"
#include "content/secrets.h"
#include "core/fileio.h"
#include "core/text.h"
#include "library/util.h"
#include "soundcloud/soundcloud.h"

namespace keldrin::setup {
namespace {

namespace fs = std::filesystem;

// The content defaults an install kept from before first-run setup, inserted where absent, in
// this order. The text "true" stands for the boolean. The scheduling brand id is the user's own
// to enter, so no account is seeded.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kLegacyContent = {{
    {"meta_manual", "true"},
    {"blog_id", ""},
    {"hashtags", "#dubstep #140 #ukbass #hybridbass #hybridtrap"},
    {"cta_template", "DM me “{keyword}” and I’ll send you the chune 🔉"},
    {"genres", "140 / dubstep / hybrid trap / UK bass"},
    {"tz", "America/New_York"},
}};

using text::trim;

bool filled(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && !trim(it->get<std::string>()).empty();
}

bool is_true(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::int64_t count(db::Connection& c, std::string_view sql) {
  auto n = c.query_int(sql);
  return n && n->has_value() ? **n : 0;
}

// The stored content settings object; anything else reads as an empty one.
Json content_object(db::Connection& c) {
  auto v = get(c, "content");
  return v && v->is_object() ? std::move(*v) : Json::object();
}

std::string home_text() {
  const char* h = std::getenv("HOME");
  if (!h) return {};
  std::string_view s(h);
  return library::lossy_utf8(s) == s ? std::string(s) : std::string();
}

}  // namespace

Status migrate(db::Connection& c) {
  if (!get(c, "setup_done")) {
    bool legacy = count(c, "SELECT COUNT(*) FROM roots") > 0 || count(c, "SELECT COUNT(*) FROM songs") > 0;
    if (legacy) {
      for (auto key : {"legacy", "phone_on", "setup_done"})
        if (auto st = put(c, key, true); !st) return st;
    } else if (auto st = put(c, "setup_done", false); !st) {
      return st;
    }
  } else if (get(c, "phone_on") && !get(c, "legacy")) {
    // The phone switch was set from Settings in a version that knew no legacy mark.
    if (auto st = put(c, "legacy", true); !st) return st;
  }

  if (flag(c, "legacy")) {
    Json content = content_object(c);
    for (auto [key, value] : kLegacyContent)
      if (!content.contains(key)) content[std::string(key)] = value == "true" ? Json(true) : Json(value);
    if (auto st = put(c, "content", content); !st) return st;
    if (!get(c, "tavolin_sync"))
      if (auto st = put(c, "tavolin_sync", true); !st) return st;
  }
  return {};
}

Result<Json> setup_state(Library& lib) {
  auto conn = lib.conn.lock();
  // Roots added in the same millisecond keep the order they were added in.
  auto st = conn->prepare("SELECT path FROM roots ORDER BY added_at, rowid");
  if (!st) return fail(st.error());
  std::vector<std::string> roots;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    if (auto p = st->strict_text(0)) roots.push_back(std::move(*p));
  }

  // Without a home folder there is nothing to suggest: relative paths would name folders
  // wherever the program happened to start.
  std::vector<std::string> projects;
  if (auto home = home_text(); !home.empty()) {
    for (auto rel : {"Music/Ableton", "Documents/Ableton"}) {
      fs::path p = fs::path(home) / rel;
      std::error_code ec;
      if (fs::is_directory(p, ec)) projects.push_back(library::lossy_utf8(p.native()));
    }
  }

  Json out = Json::object();
  out["bounceDirs"] = bounces::bounce_dirs(*conn);
  out["done"] = flag(*conn, "setup_done");
  out["roots"] = std::move(roots);
  auto exp = bounces::default_dir();
  out["suggestExport"] = exp ? Json(*exp) : Json(nullptr);
  out["suggestProjects"] = std::move(projects);
  return out;
}

Status setup_finish(Library& lib, const std::optional<std::string>& genres) {
  auto conn = lib.conn.lock();
  if (genres) {
    if (auto g = trim(*genres); !g.empty()) {
      Json content = content_object(*conn);
      content["genres"] = g;
      if (auto st = put(*conn, "content", content); !st) return st;
    }
  }
  return put(*conn, "setup_done", true);
}

Json setup_flags(Library& lib) {
  auto conn = lib.conn.lock();
  return Json{{"phone_on", flag(*conn, "phone_on")}, {"tavolin_sync", flag(*conn, "tavolin_sync")}};
}

Status setup_set_flag(Library& lib, const std::string& key, bool on) {
  if (key != "phone_on" && key != "tavolin_sync") return fail("unknown setting");
  auto conn = lib.conn.lock();
  return put(*conn, key, on);
}

Json connections_state(Library& lib) {
  Json content;
  std::optional<Json> token;
  {
    auto conn = lib.conn.lock();
    content = content_object(*conn);
    // Under the lock: the first read of an older install's record moves it into the keyring.
    token = soundcloud::load_auth(*conn);
  }

  bool soundcloud = false;
  if (token && token->is_object()) {
    auto refresh = token->find("refresh_token");
    bool has_refresh =
        refresh != token->end() && refresh->is_string() && !refresh->get<std::string>().empty();
    soundcloud = has_refresh || token->contains("access_token");
  }

  const bool community = community::signed_in();

  Json out = Json::object();
  out["ai"] = is_true(content, "ai_key_saved");
  out["community"] = community;
  out["metricool"] =
      is_true(content, "token_saved") && filled(content, "user_id") && filled(content, "blog_id");
  out["soundcloud"] = soundcloud;
  return out;
}

}  // namespace keldrin::setup

#include <fmt/format.h>

#include "activity/log.h"
#include "core/error.h"
#include "library/util.h"
#include "platform/opener.h"
#include "release/release.h"

namespace keldrin::release {

Result<Json> release_plan(Library& lib, std::int64_t song_id, const std::string& artist) {
  auto conn = lib.conn.lock();
  return plan_for(*conn, song_id, artist);
}

Status release_save(Library& lib, std::int64_t song_id, const Json& plan) {
  if (!plan.is_object()) return fail("bad plan");
  auto conn = lib.conn.lock();
  return set_setting(*conn, fmt::format("release:{}", song_id), plan);
}

Status release_set_out(Library& lib, const std::optional<std::string>& dir) {
  auto conn = lib.conn.lock();
  if (!dir) return conn->execute("DELETE FROM settings WHERE key='release_dir'");
  return set_setting(*conn, "release_dir", *dir);
}

std::optional<std::string> release_pick(host::App& app, const std::string& kind) {
  static const host::DialogSpec::Filter kAudio{"Audio", {"wav", "mp3", "aif", "aiff", "flac", "m4a", "aac"}};
  host::DialogSpec spec;
  spec.pick = host::DialogSpec::Pick::file;
  if (kind == "out") {
    spec.pick = host::DialogSpec::Pick::folder;
    spec.title = "Where should release packs go?";
  } else if (kind == "master") {
    spec.title = "Choose the master";
    spec.filters = {kAudio};
  } else if (kind == "stems") {
    spec.pick = host::DialogSpec::Pick::folder;
    spec.title = "Choose the stems folder";
  } else if (kind == "artwork") {
    spec.title = "Choose the artwork";
    spec.filters = {{"Image", {"jpg", "jpeg", "png", "webp"}}};
  } else {
    spec.title = "Choose the instrumental";
    spec.filters = {kAudio};
  }
  // A chooser that cannot be shown is answered like a cancelled one: the page changes nothing.
  auto picked = app.pick(spec);
  if (!picked || picked->empty()) return std::nullopt;
  return library::lossy_utf8(picked->front());
}

Result<Json> release_build(host::App& app, Library& lib, std::int64_t song_id, const Json& plan) {
  std::string out;
  {
    auto conn = lib.conn.lock();
    if (auto st = set_setting(*conn, fmt::format("release:{}", song_id), plan); !st) return fail(st.error());
    out = out_dir(*conn);
  }
  // The copies may take minutes; the library stays free for every other command meanwhile.
  auto built = build(plan, out);
  if (!built) return fail(built.error());
  std::int64_t at = library::now_ms();

  auto conn = lib.conn.lock();
  Json record{{"at", at}, {"dir", built->dir}, {"files", built->files.size()}};
  if (auto st = set_setting(*conn, fmt::format("release_built:{}", song_id), record); !st)
    return fail(st.error());
  Json data{{"dir", built->dir}, {"files", built->files}};
  if (auto r = sessions::log_event(*conn, lib.events_path, fmt::format("release:{}:{}", song_id, at),
                                   "release_pack_built", at, song_id, 0, data);
      !r)
    return fail(r.error());
  (void)opener::open(built->dir);
  app.emit("progress-changed", Json::object());
  return Json{{"dir", built->dir}, {"files", built->files}};
}

}  // namespace keldrin::release

#include <fmt/format.h>

#include <filesystem>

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
  // A relative folder would put packs wherever the program happens to run.
  if (dir && !dir->empty() && !std::filesystem::path(*dir).is_absolute())
    return fail("Choose a full folder path for release packs.");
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
  const std::int64_t at = library::now_ms();
  const std::string building = fmt::format("release_building:{}", song_id);
  Json record{{"at", at}, {"dir", nullptr}, {"files", 0}};
  {
    auto conn = lib.conn.lock();
    auto known = conn->query_int("SELECT id FROM songs WHERE id=?1", song_id);
    if (!known) return fail(known.error());
    if (!*known) return fail("That song isn't in the library.");
    if (auto st = set_setting(*conn, fmt::format("release:{}", song_id), plan); !st) return fail(st.error());
    out = out_dir(*conn);
    // A mark left by an earlier killed build whose pack is in place becomes its record before
    // this build's mark replaces it; otherwise the plan would forget which pack is there.
    const auto pack = std::filesystem::path(out) / base_name(plan);
    if (auto earlier = unrecorded_build(*conn, song_id, pack))
      if (auto st = set_setting(*conn, fmt::format("release_built:{}", song_id), *earlier); !st)
        return fail(st.error());
    // Written before the pack is exchanged, so the plan can tell which pack a build that was
    // killed on the way left in place.
    if (auto st = set_setting(*conn, building, record); !st) return fail(st.error());
  }
  // The copies may take minutes; the library stays free for every other command meanwhile.
  auto built = build(plan, out, at);
  auto conn = lib.conn.lock();
  if (!built) {
    (void)conn->execute("DELETE FROM settings WHERE key=?1", building);
    return fail(built.error());
  }

  record = Json{{"at", at}, {"dir", built->dir}, {"files", built->files.size()}};
  auto tx = db::Transaction::begin(*conn);
  if (!tx) return fail(tx.error());
  if (auto st = set_setting(*conn, fmt::format("release_built:{}", song_id), record); !st)
    return fail(st.error());
  if (auto st = conn->execute("DELETE FROM settings WHERE key=?1", building); !st) return fail(st.error());
  Json data{{"dir", built->dir}, {"files", built->files}};
  if (auto r = sessions::log_event(*conn, lib.events_path, fmt::format("release:{}:{}", song_id, at),
                                   "release_pack_built", at, song_id, 0, data);
      !r)
    return fail(r.error());
  if (auto c = tx->commit(); !c) return fail(c.error());
  (void)opener::open(built->dir);
  app.emit("progress-changed", Json::object());
  return Json{{"dir", built->dir}, {"files", built->files}};
}

}  // namespace keldrin::release

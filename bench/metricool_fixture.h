#pragma once
// A library in a fresh folder wired to the scheduling service's stand-in, which runs in this
// process: its address, token, user and brand saved as the settings screen saves them.
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "content/metricool.h"
#include "content/settings.h"
#include "fakes/metricool.h"
#include "fixture.h"
#include "library/settings.h"

namespace bench {

struct McLibrary {
  std::filesystem::path dir = temp_dir();
  fakes::Metricool mc;
  QuietApp app{dir};
  std::shared_ptr<keldrin::Library> lib;

  // `content`: further keys of the content settings.
  explicit McLibrary(const keldrin::Json& content = keldrin::Json::object()) {
    keldrin::setup::TEST_BUILD = true;
    auto opened = open_library(dir);
    if (!opened) throw std::runtime_error(opened.error());
    lib = *opened;
    app.manage(lib);
    *keldrin::content::TOKEN.lock() = mc.token;
    keldrin::Json settings = {{"user_id", mc.user_id}, {"blog_id", mc.blog_id}};
    settings.update(content);
    auto c = lib->conn.lock();
    (void)keldrin::content::put_setting(*c, "mc_api_base", keldrin::Json(mc.url()));
    (void)keldrin::content::put_setting(*c, "content", settings);
  }
  ~McLibrary() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace bench

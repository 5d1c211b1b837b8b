#pragma once
// The commands as a page calls them, through the real table: a library in a temporary data
// folder, the folder watcher's state, and HOME set to a folder of the test so that no real
// export folder is picked up.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/mutex.h"
#include "library/watcher.h"
#include "scan_fixture.h"
#include "shell/commands.h"
#include "test_app.h"

namespace keldrin::testing {

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    lib = app.open_library();
    ASSERT_TRUE(lib);
    app.manage(watch);
  }
  void TearDown() override {
    // The watcher and any scan it started end before the library handle goes.
    watch->lock()->held.reset();
    ASSERT_TRUE(scanfx::wait_idle(*lib));
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }

  Result<Json> call(const std::string& name, Json args = Json::object()) {
    return app.call(name, std::move(args));
  }
  Json ok(const std::string& name, Json args = Json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r) << name << " " << args.dump() << ": " << r.error();
    return r ? *r : Json();
  }
  std::string error(const std::string& name, Json args = Json::object()) {
    auto r = call(name, args);
    EXPECT_FALSE(r) << name << " " << args.dump() << " answered " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  }
  void sql(const std::string& text) {
    auto c = lib->conn.lock();
    auto r = c->exec(text);
    ASSERT_TRUE(r) << r.error();
  }

  TempDir tmp;
  std::filesystem::path home = tmp / "home";
  TestApp app{shell::commands()};
  std::shared_ptr<Library> lib;
  std::shared_ptr<Mutex<watcher::Watcher>> watch = std::make_shared<Mutex<watcher::Watcher>>();

 private:
  std::optional<std::string> old_home_;
};

}  // namespace keldrin::testing

#include "shell/run.h"

#include <gtest/gtest.h>

#include <fstream>

#include "community/community.h"
#include "content/start.h"
#include "core/mutex.h"
#include "library/watcher.h"
#include "phone/phone.h"
#include "sessions/ableton.h"
#include "sessions/livetime.h"
#include "shell/setup.h"
#include "shell/state.h"
#include "test_app.h"

using namespace keldrin;
using keldrin::testing::TestApp;

namespace {

TEST(StartUp, SetupHookOpensTheLibraryAndRegistersIt) {
  // The loudness worker the first scan starts may still be saying its last word after the test
  // ends; the program's application lives as long as the process, and so does this one.
  TestApp& app = *new TestApp;
  shell::register_state(app);
  EXPECT_EQ(app.state<Library>(), nullptr);
  ASSERT_TRUE(shell::setup_hook(app));
  auto lib = app.state<Library>();
  ASSERT_NE(lib, nullptr);
  EXPECT_TRUE(std::filesystem::exists(app.data_dir() / "library.db"));
  EXPECT_FALSE(setup::TEST_BUILD);
  // The first scan and the watcher run on their own threads: let them finish before the handle goes.
  for (int i = 0; i < 6000 && lib->scanning.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(lib->scanning.load());
  app.state<Mutex<watcher::Watcher>>()->lock()->held.reset();
  ableton::stop();
  livetime::stop();
  content::stop();
  phone::stop();
  community::stop();
}

TEST(StartUp, DamagedDatabaseStopsTheHookAndRegistersNothing) {
  TestApp app;
  shell::register_state(app);
  std::ofstream(app.data_dir() / "library.db") << std::string(4096, 'x');
  auto st = shell::setup_hook(app);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "file is not a database");
  EXPECT_EQ(app.state<Library>(), nullptr);
}

TEST(StartUp, ClosingTheMainWindowOnlyHidesIt) {
  TestApp app;
  auto main = app.test_window("main");
  EXPECT_TRUE(shell::close_requested(*main));
  EXPECT_FALSE(main->visible);
  EXPECT_FALSE(main->closed);

  host::WindowSpec spec;
  spec.label = "notes";
  ASSERT_TRUE(app.create_window(spec));
  auto notes = app.test_window("notes");
  EXPECT_FALSE(shell::close_requested(*notes));
  EXPECT_TRUE(notes->visible);
}

TEST(StartUp, ShowMainShowsRestoresAndFocuses) {
  TestApp app;
  auto main = app.test_window("main");
  main->hide();
  shell::show_main(app);
  EXPECT_TRUE(main->visible);
  auto calls = main->calls();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"show", "unminimize", "focus"}));
}

}  // namespace

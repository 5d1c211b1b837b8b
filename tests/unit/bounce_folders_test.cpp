// The export folders: where they come from, and the two commands that change and choose them.
#include <cstdlib>
#include <fstream>

#include "bounces/folders.h"
#include "library/watcher.h"
#include "command_fixture.h"
#include "scan_fixture.h"
#include "shell/commands.h"
#include "test_app.h"

using namespace keldrin;

namespace {

namespace fs = std::filesystem;

// Tests read the setting two ways: dirs() goes through bounce_dirs and shows the list in effect,
// row() shows the raw stored text. Each helper gives the lock back on return, so commands can run
// between the checks.
class BounceFolders : public keldrin::testing::CommandTest {
 protected:
  std::vector<std::string> dirs() {
    auto c = lib->conn.lock();
    return bounces::bounce_dirs(*c);
  }
  // The outer star unwraps the query result; the optional left inside is empty when no row exists,
  // which is not the same as a stored "[]".
  std::optional<std::string> row() {
    auto c = lib->conn.lock();
    return *c->query_text("SELECT value FROM settings WHERE key='bounce_dirs'");
  }
};

TEST_F(BounceFolders, TheStoredListElseTheDefaultFolder) {
  EXPECT_EQ(bounces::default_dir(), std::nullopt);
  EXPECT_TRUE(dirs().empty());
  const fs::path def = home / "Documents" / "Ableton" / "Exported Songs";
  fs::create_directories(def);
  EXPECT_EQ(bounces::default_dir(), def.string());

  // A missing row, text that does not parse and JSON that is no array fall back to the default
  // folder, while an empty array stands. In the last case five entries shrink to three: 1 and null
  // are dropped, the order and the repeated /b stay.
  const std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> cases = {
      {std::nullopt, {def.string()}},
      {"not json", {def.string()}},
      {R"({"a":1})", {def.string()}},
      {"[]", {}},
      {R"(["/b", 1, null, "/a", "/b"])", {"/b", "/a", "/b"}},
  };
  for (const auto& [stored, want] : cases) {
    {
      // This block gives the lock back before dirs() takes it.
      auto c = lib->conn.lock();
      ASSERT_TRUE(c->execute("DELETE FROM settings"));
      if (stored) {
        ASSERT_TRUE(c->execute("INSERT INTO settings VALUES('bounce_dirs', ?1)", *stored));
      }
    }
    EXPECT_EQ(dirs(), want) << stored.value_or("no row");
  }
}

TEST_F(BounceFolders, SetDirsStoresTheListAsGivenAndWatchesIt) {
  const fs::path exports = tmp / "exports";
  fs::create_directories(exports);
  fs::create_directories(home / "Documents" / "Ableton" / "Exported Songs");

  const std::vector<std::string> list = {exports.string(), exports.string(), "/no/such/folder"};
  // Success answers null, so value_or puts a string in place of a failure to make the comparison
  // fail.
  EXPECT_EQ(app.call("bounce_set_dirs", {{"dirs", list}}).value_or(Json("failed")), Json(nullptr));
  EXPECT_EQ(row(), Json(list).dump());
  ASSERT_TRUE(scanfx::wait_count(app, "library-changed", 1, std::chrono::seconds(60)))
      << "a scan was asked for";
  // The first scan must be over before the file is written, or its own work could be taken for the
  // watcher's reaction.
  ASSERT_TRUE(scanfx::wait_idle(*lib));
  ASSERT_NE(watch->lock()->held, nullptr) << "the watcher follows the new folder";

  // An audio file exported into the new folder wakes the watcher, whose scan follows.
  std::ofstream(exports / "Halo 2.wav") << "RIFF";
  EXPECT_TRUE(scanfx::wait_count(app, "library-changed", 2, std::chrono::seconds(60)));
  ASSERT_TRUE(scanfx::wait_idle(*lib));

  // An empty list is a list: the default folder is not used while it is stored.
  EXPECT_EQ(app.call("bounce_set_dirs", {{"dirs", Json::array()}}).value_or(Json("failed")), Json(nullptr));
  EXPECT_EQ(row(), "[]");
  EXPECT_TRUE(dirs().empty());
  EXPECT_TRUE(scanfx::wait_count(app, "library-changed", 3, std::chrono::seconds(60)));
  EXPECT_EQ(watch->lock()->held, nullptr);

  // One entry that is no string fails the whole call and leaves the stored list alone, whereas
  // reading a stored list just skips it.
  EXPECT_FALSE(app.call("bounce_set_dirs", {{"dirs", Json::array({"/a", 1})}}));
  EXPECT_EQ(row(), "[]");
}

TEST_F(BounceFolders, PickDirAnswersTheChosenFolderOrNull) {
  app.queue_dialog(std::vector<std::string>{});
  EXPECT_EQ(app.call("bounce_pick_dir").value_or(Json("failed")), Json(nullptr));
  // The byte 0xFF cannot occur in UTF-8; the answer carries U+FFFD, encoded as EF BF BD, in its
  // place.
  app.queue_dialog(std::vector<std::string>{"/music/Exports \xff"});
  EXPECT_EQ(app.call("bounce_pick_dir").value_or(Json("failed")), Json("/music/Exports \xEF\xBF\xBD"));
  app.queue_dialog(fail("the dialog broke"));
  auto broken = app.call("bounce_pick_dir");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "the dialog broke");

  auto shown = app.dialogs();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].title, "Choose a bounce folder");
  EXPECT_EQ(shown[0].pick, host::DialogSpec::Pick::folder);
  EXPECT_FALSE(shown[0].multiple);
  EXPECT_EQ(row(), std::nullopt) << "choosing stores nothing";
}

}  // namespace

// The loopback host's own chooser: what it lists, which typed paths it takes, and a request that
// waits for the page's answer.
#include "host/web/folder_browser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "test_util.h"

using namespace keldrin;
using host::DialogSpec;
using host::web::FolderBrowser;

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh home folder on disk and a chooser rooted in it. `pick` blocks until it is
// answered, so it runs on a second thread while the test body plays the page through `browse` and
// `choose`.
class Chooser : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home / "Music" / "Projects" / "Night Drive");
    fs::create_directories(home / "Music" / "ambient");
    fs::create_directories(home / ".cache");
    std::ofstream(home / "Music" / "notes.txt") << "x";
    // The extension is in capitals while the filter asks for `wav`, so a listing that minds case
    // would miss this file.
    std::ofstream(home / "Music" / "Ref.WAV") << "x";
    fs::create_directories(tmp / "outside");
    fs::create_symlink(tmp / "outside", home / "Music" / "linked");
  }

  // Opens a request and answers the id it got; the pick runs on its own thread until answered.
  std::int64_t open(const DialogSpec& spec) {
    // The id becomes known only when `pick` calls back on the other thread; the promise carries it
    // over to this one.
    std::promise<std::int64_t> id;
    auto got = id.get_future();
    // `spec` is copied and the promise moved in because `open` returns while the pick is still
    // running. Take the earlier `result` with `get` before opening again: replacing an unfinished
    // async future waits for its thread.
    result = std::async(std::launch::async, [this, spec, id = std::move(id)]() mutable {
      return chooser.pick(
          spec,
          [&](const OJson& r) {
            // Stored before the id is handed over, so the test may read `shown` without a lock as
            // soon as `open` returns.
            shown = r;
            id.set_value(r["id"].get<std::int64_t>());
            return true;
          },
          [this] { return page_there.load(); });
    });
    return got.get();
  }
  // Refusals have a JSON string as their body, which is why tests can compare `second` with plain
  // text.
  std::pair<int, Json> browse(std::int64_t id, const std::string& path) {
    auto a = chooser.browse(Json{{"id", id}, {"path", path}}.dump());
    return {a.status, Json::parse(a.body)};
  }
  std::pair<int, Json> choose(std::int64_t id, const Json& paths) {
    auto a = chooser.choose(Json{{"id", id}, {"paths", paths}}.dump());
    return {a.status, Json::parse(a.body)};
  }

  TempDir tmp;
  fs::path home = tmp / "home";
  FolderBrowser chooser{home};
  OJson shown;
  // Atomic because the test clears it while the pick's thread may be reading it.
  std::atomic<bool> page_there{true};
  // Declared last so that it is destroyed first: an async future waits for its thread there, and
  // that thread still uses the members above.
  std::future<Result<std::vector<std::string>>> result;
};

}  // namespace

TEST_F(Chooser, TypedPathsResolveInsideHomeOnly) {
  const std::string h = home.string();
  struct Case {
    std::string typed, want;  // want: the path, or the error
  };
  // Relative text starts from home. `h + "x/Music"` begins with the same letters as home but is
  // its neighbour, so comparing plain prefixes would let it in. The text with a NUL needs its
  // length given, 5 for `~`, `/`, `a`, NUL and `b`, or it would end at the `a`.
  const Case cases[] = {
      {"", h},
      {"~", h},
      {"  ~/Music/Projects/ ", h + "/Music/Projects"},
      {"Music/./Projects/../Projects", h + "/Music/Projects"},
      {h + "/Music", h + "/Music"},
      {"~/../other", "Only folders inside your home folder (~) can be chosen here."},
      {"/etc", "Only folders inside your home folder (~) can be chosen here."},
      {h + "x/Music", "Only folders inside your home folder (~) can be chosen here."},
      {"~root/x", "Only folders inside your home folder (~) can be chosen here."},
      {std::string("~/a\0b", 5), "That path can't be read."},
      {"~/\xff", "That path can't be read."},
  };
  for (const auto& c : cases) {
    auto r = chooser.resolve(c.typed);
    EXPECT_EQ(r ? r->string() : r.error(), c.want) << c.typed;
  }
}

TEST_F(Chooser, BrowsingListsFoldersOrWantedFilesAndChoosingChecksWhatWasTyped) {
  DialogSpec folders;
  folders.title = "Choose folders with your Ableton projects";
  folders.multiple = true;
  std::int64_t id = open(folders);
  EXPECT_EQ(shown["pick"], "folder");
  EXPECT_EQ(shown["start"], home.string());
  EXPECT_EQ(shown["title"], "Choose folders with your Ableton projects");

  auto [status, music] = browse(id, "~/Music");
  ASSERT_EQ(status, 200) << music;
  EXPECT_EQ(music["shown"], "~/Music");
  EXPECT_EQ(music["parent"], home.string());
  std::vector<std::string> names;
  for (const auto& e : music["entries"]) names.push_back(e["name"]);
  // Folders only, case folded order; a link inside home is listed like any folder.
  EXPECT_EQ(names, (std::vector<std::string>{"ambient", "linked", "Projects"}));
  // Home has no parent to offer, so the page is not led above it.
  EXPECT_EQ(browse(id, "~").second["parent"], nullptr);
  EXPECT_EQ(browse(id, "~").second["entries"].size(), 1u) << "hidden folders are left out";
  EXPECT_EQ(browse(id, "~/Music/notes.txt"), (std::pair<int, Json>{400, "~/Music/notes.txt is a file, not a folder."}));
  EXPECT_EQ(browse(id, "~/Nope"), (std::pair<int, Json>{400, "There is no folder at ~/Nope."}));
  EXPECT_EQ(browse(id + 1, "~").second, "This chooser is no longer open.");

  // A refused choice leaves the request open: the same id is turned down four times here and then
  // accepted with a folder that fits.
  EXPECT_EQ(choose(id, {"~/Music/notes.txt"}), (std::pair<int, Json>{400, "~/Music/notes.txt is not a folder."}));
  EXPECT_EQ(choose(id, {"~/Music/Projcts"}), (std::pair<int, Json>{400, "There is no folder at ~/Music/Projcts."}));
  EXPECT_EQ(choose(id, {"/tmp"}).first, 400);
  EXPECT_EQ(choose(id, Json::array()).second, "Choose a folder first.");
  ASSERT_EQ(choose(id, {"~/Music/Projects"}).first, 200);
  auto picked = result.get();
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(*picked, std::vector<std::string>{(home / "Music" / "Projects").string()});
  // Answered once: the request is gone.
  EXPECT_EQ(choose(id, {"~/Music"}).second, "This chooser is no longer open.");
}

TEST_F(Chooser, FilesByTheirExtensionsCancellingAndAPageThatWentAway) {
  DialogSpec refs;
  refs.pick = DialogSpec::Pick::file;
  refs.filters = {{"Audio", {"wav", "aiff"}}};
  refs.start_dir = home / "Music";
  std::int64_t id = open(refs);
  EXPECT_EQ(shown["start"], (home / "Music").string());
  auto listed = browse(id, "~/Music").second["entries"];
  std::vector<std::string> names;
  for (const auto& e : listed) names.push_back(e["name"]);
  // Folders stay in the list so the user can go into them; of the files only the one matching the
  // filter is left, so `notes.txt` is missing.
  EXPECT_EQ(names, (std::vector<std::string>{"ambient", "linked", "Projects", "Ref.WAV"}));
  EXPECT_EQ(choose(id, {"~/Music/notes.txt"}).second, "~/Music/notes.txt is not one of the files asked for (.wav, .aiff).");
  EXPECT_EQ(choose(id, {"~/Music"}).second, "~/Music is not a file.");
  // `multiple` was not set, and the same file named twice still counts as two.
  EXPECT_EQ(choose(id, {"~/Music/Ref.WAV", "~/Music/Ref.WAV"}).second, "Choose only one.");
  ASSERT_EQ(choose(id, {"~/Music/Ref.WAV"}).first, 200);
  EXPECT_EQ(*result.get(), std::vector<std::string>{(home / "Music" / "Ref.WAV").string()});

  // Cancel answers nothing chosen; so does a page that is gone for three seconds.
  id = open(refs);
  ASSERT_EQ(chooser.choose(Json{{"id", id}, {"cancel", true}}.dump()).status, 200);
  EXPECT_EQ(*result.get(), std::vector<std::string>{});
  id = open(refs);
  // A second request while one is open is refused at once.
  auto second = chooser.pick(refs, [](const OJson&) { return true; }, [] { return true; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "A chooser is already open in the page: finish it first.");
  // Cleared only now, since the refusal above needs the first request still open. The `get` that
  // follows blocks until `pick` gives up.
  page_there = false;
  EXPECT_EQ(*result.get(), std::vector<std::string>{});
  // Without a page the request fails at once.
  auto none = chooser.pick(refs, [](const OJson&) { return false; }, [] { return false; });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "The chooser needs the app open in your browser: open it and try again.");
}

#include "library/walk.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "test_util.h"

using namespace keldrin;
using library::Found;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;

namespace {

void touch(const fs::path& p, std::string_view content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::vector<Found> walk(const fs::path& root, std::vector<std::string> excludes = {}) {
  std::vector<Found> out;
  library::walk(root, excludes, out, 0);
  return out;
}

// Paths relative to `root`, in the order found.
std::vector<std::string> rel(const std::vector<Found>& found, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& f : found) out.push_back(fs::path(f.path).lexically_relative(root).string());
  return out;
}

}  // namespace

TEST(Walk, SkipRules) {
  TempDir dir;
  const fs::path r = dir.path();
  touch(r / "Song.als", "12345");
  touch(r / "Song.ALS");
  touch(r / "Song.als.bak");
  touch(r / "notes.txt");
  touch(r / "Demo.als" / "Inner.als");
  touch(r / ".Trash" / "Gone.als");
  touch(r / "._Song.als");
  touch(r / ".hidden.als");
  touch(r / "Crash" / "C.als");
  touch(r / "Samples" / "S.als");
  touch(r / "Ableton Project Info" / "A.als");
  touch(r / "crash" / "c.als");
  touch(r / "backup" / "b.als");
  touch(r / "Tool.app" / "T.als");
  touch(r / "Tool.APP" / "T.als");
  fs::create_symlink(r / "Song.als", r / "Link.als");
  fs::create_directory_symlink(r / "Demo.als", r / "LinkedFolder");
  fs::create_symlink(r / "missing", r / "Dangling.als");
  ASSERT_EQ(::mkfifo((r / "Pipe.als").c_str(), 0600), 0);

  auto found = walk(r);
  EXPECT_THAT(rel(found, r), UnorderedElementsAre("Song.als", "Song.ALS", "Demo.als/Inner.als", "crash/c.als",
                                                  "backup/b.als", "Tool.APP/T.als"));
  for (const auto& f : found) {
    if (f.file_name != "Song.als") continue;
    EXPECT_EQ(f.path, (r / "Song.als").string());
    EXPECT_EQ(f.folder, r.string());
    EXPECT_EQ(f.stem, "Song");
    EXPECT_EQ(f.size, 5);
    EXPECT_EQ(f.backups, 0);
  }
}

TEST(Walk, RootThatIsMissingOrAFile) {
  TempDir dir;
  touch(dir / "file.als");
  EXPECT_TRUE(walk(dir / "missing").empty());
  EXPECT_TRUE(walk(dir / "file.als").empty());
}

TEST(Walk, BackupCopiesCountForTheStemBeforeTheLastBracket) {
  TempDir dir;
  const fs::path r = dir / "Night Drive Project";
  touch(r / "Song.als");
  touch(r / "Song [alt].als");
  touch(r / "Lonely.als");
  touch(r / "Backup" / "Song [2024-05-01 101500].als");
  touch(r / "Backup" / "Song [2024-05-02 093000].als");
  touch(r / "Backup" / "Song [alt] [2024-05-01 101500].als");
  touch(r / "Backup" / "Song.als");
  touch(r / "Backup" / "song [2024-05-03 120000].als");
  touch(r / "Backup" / "Song [notes].txt");
  fs::create_directories(r / "Backup" / "Song [folder]");
  touch(r / "Backup" / "Nested" / "Song [2024-05-04 080000].als");
  // A Backup folder beside no set, inside another project folder.
  touch(dir / "Empty Project" / "Backup" / "Song [2024-05-01 101500].als");

  std::map<std::string, std::int64_t> backups;
  for (const auto& f : walk(dir.path())) backups[f.file_name] = f.backups;
  EXPECT_EQ(backups,
            (std::map<std::string, std::int64_t>{{"Song.als", 4}, {"Song [alt].als", 1}, {"Lonely.als", 0}}));
}

TEST(Walk, FolderRecordsComeBeforeItsSubfolders) {
  TempDir dir;
  const fs::path r = dir.path();
  touch(r / "a" / "one.als");
  touch(r / "a" / "deeper" / "two.als");
  touch(r / "a" / "deeper" / "deepest" / "three.als");
  touch(r / "b" / "four.als");
  touch(r / "top.als");
  auto order = rel(walk(r), r);
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], "top.als");
  // Each sub-tree is walked whole, depth first, before the next sibling folder.
  std::vector<std::string> a = {"a/one.als", "a/deeper/two.als", "a/deeper/deepest/three.als"};
  std::vector<std::string> rest(order.begin() + 1, order.end());
  std::vector<std::string> a_first = a, b_first = {"b/four.als"};
  a_first.push_back("b/four.als");
  b_first.insert(b_first.end(), a.begin(), a.end());
  EXPECT_TRUE(rest == a_first || rest == b_first) << ::testing::PrintToString(rest);
}

TEST(Walk, ThirteenLevelsAreRead) {
  TempDir dir;
  fs::path p = dir.path();
  for (int level = 1; level <= 13; ++level) {
    p /= fmt::format("level {}", level);
    touch(p / fmt::format("set {}.als", level));
  }
  auto found = walk(dir.path());
  ASSERT_EQ(found.size(), 12u);
  EXPECT_EQ(found.back().file_name, "set 12.als");

  // A walk that starts deeper (as for a nested root) counts its levels from where it starts.
  std::vector<Found> out;
  library::walk(dir / "level 1", {}, out, 12);
  EXPECT_EQ(out.size(), 1u);
  out.clear();
  library::walk(dir / "level 1", {}, out, 13);
  EXPECT_TRUE(out.empty());
}

TEST(Walk, ExcludesMatchWholeComponents) {
  TempDir dir;
  const fs::path r = dir.path();
  touch(r / "Old" / "x" / "Song.als");
  touch(r / "Old" / "Top.als");
  touch(r / "Older" / "Song.als");
  touch(r / "New" / "Song.als");
  const std::string old = (r / "Old").string();

  struct Case {
    std::vector<std::string> excludes;
    std::vector<std::string> found;
  } cases[] = {
      {{old}, {"New/Song.als", "Older/Song.als"}},
      {{old + "/"}, {"New/Song.als", "Older/Song.als"}},
      {{r.string() + "//Old/./"}, {"New/Song.als", "Older/Song.als"}},
      {{old + "/x"}, {"New/Song.als", "Old/Top.als", "Older/Song.als"}},
      {{(r / "Ol").string()}, {"New/Song.als", "Old/Top.als", "Old/x/Song.als", "Older/Song.als"}},
      {{"Old"}, {"New/Song.als", "Old/Top.als", "Old/x/Song.als", "Older/Song.als"}},
      {{""}, {"New/Song.als", "Old/Top.als", "Old/x/Song.als", "Older/Song.als"}},
      {{"/elsewhere", (r / "New").string(), old}, {"Older/Song.als"}},
      {{r.string()}, {}},
      {{"/"}, {}},
  };
  for (const auto& c : cases) {
    auto got = rel(walk(r, c.excludes), r);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.found) << ::testing::PrintToString(c.excludes);
  }
  // A root inside an excluded folder yields nothing.
  EXPECT_TRUE(walk(r / "Old" / "x", {old}).empty());
}

TEST(Walk, TimesAndSize) {
  TempDir dir;
  touch(dir / "Timed.als", std::string(1000, 'x'));
  touch(dir / "Ancient.als");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1714558500, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "Timed.als").c_str(), times, 0), 0);
  struct timespec old[2] = {{0, UTIME_OMIT}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "Ancient.als").c_str(), old, 0), 0);

  std::map<std::string, Found> by_name;
  for (auto& f : walk(dir.path())) by_name[f.file_name] = f;
  ASSERT_EQ(by_name.size(), 2u);
  EXPECT_EQ(by_name["Timed.als"].mtime, 1714558500987);
  EXPECT_EQ(by_name["Timed.als"].size, 1000);
  EXPECT_EQ(by_name["Ancient.als"].mtime, 0);

  // The creation time is the birth time when it is not later than the last write; a file written
  // back in time (as a copy keeps its source's time) counts as created at an unknown time, as do files
  // on file systems that keep no birth time.
  EXPECT_EQ(by_name["Timed.als"].ctime, 0);
  touch(dir / "Fresh.als");
  std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  struct timespec later[2] = {{0, UTIME_OMIT}, {now / 1000 + 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "Fresh.als").c_str(), later, 0), 0);
  for (auto& f : walk(dir.path())) by_name[f.file_name] = f;
  struct statx stx;
  ASSERT_EQ(::statx(AT_FDCWD, (dir / "Fresh.als").c_str(), 0, STATX_BTIME, &stx), 0);
  if (stx.stx_mask & STATX_BTIME) {
    EXPECT_NEAR(static_cast<double>(by_name["Fresh.als"].ctime), static_cast<double>(now), 60'000.0);
    EXPECT_EQ(by_name["Fresh.als"].ctime, stx.stx_btime.tv_sec * 1000 + stx.stx_btime.tv_nsec / 1'000'000);
  } else {
    EXPECT_EQ(by_name["Fresh.als"].ctime, 0);
  }
}

// Records carry text; a name made readable would be a path that is not on disk, and two such
// files could become one set. Such sets are left out, each with its line.
TEST(Walk, SetsWhosePathsAreNotUtf8AreLeftOutWithALine) {
  TempDir dir;
  touch(dir / "Caf\xC3\xA9.als");
  touch(dir / "Caf\xC3\xA9 \xFF\xC3.als");
  touch(dir / "Caf\xC3\xA9 \xFE\xC3.als");
  touch(dir / "Bad \xE2\x82" / "Inner.als");
  std::vector<Found> found;
  std::vector<std::string> left_out;
  library::walk(dir.path(), {}, found, 0, &left_out);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].file_name, "Caf\xC3\xA9.als");
  for (auto& f : found) EXPECT_TRUE(fs::exists(f.path)) << f.path;
  std::sort(left_out.begin(), left_out.end());
  const std::string root = dir.path().string();
  EXPECT_THAT(
      left_out,
      ElementsAre(
          "left out " + root + "/Bad \xEF\xBF\xBD/Inner.als: its path is not valid UTF-8",
          "left out " + root + "/Caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD.als: its path is not valid UTF-8",
          "left out " + root + "/Caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD.als: its path is not valid UTF-8"));
}

// The system would be handed the path cut at the NUL byte: another folder, walked over and over.
TEST(Walk, AFolderPathWithANulByteIsNotWalked) {
  TempDir dir;
  touch(dir / "music" / "a" / "Song.als");
  std::string cut = (dir / "music").string() + std::string("\0x", 2);
  EXPECT_TRUE(walk(cut).empty());
}

// Out of file handles (as under a connection flood), a folder cannot be listed; that is not an
// empty folder, and the walk names it so that the scan keeps what it held. A folder that is gone
// is not named.
TEST(Walk, FoldersThatCannotBeListedAreNamed) {
  TempDir tmp;
  touch(tmp / "a" / "One.als");
  std::vector<Found> out;
  std::vector<std::string> unread;
  library::walk(tmp / "gone", {}, out, 0, nullptr, &unread);
  EXPECT_TRUE(unread.empty());

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit none = old;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  library::walk(tmp.path(), {}, out, 0, nullptr, &unread);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(unread, std::vector<std::string>{tmp.path().string()});
}

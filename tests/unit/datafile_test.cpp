#include "shell/datafile.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

#include "core/fileio.h"
#include "test_util.h"

using namespace keldrin;
namespace fs = std::filesystem;

namespace {
std::vector<fs::path> files_starting(const fs::path& dir, std::string_view prefix) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}
}  // namespace

TEST(DataFile, RoundTripsByteForByte) {
  TempDir tmp;
  auto dir = tmp / "deep" / "data";                // missing folders are created by the save
  EXPECT_EQ(shell::datafile::load_data(dir), "");  // first start
  const std::string docs[] = {
      R"({"presets":[{"name":"Mix","min":45}],"settings":{"artistName":"Zoë"}})",
      "Zoë — 制作 🎛️ naïve\ttabs\r\nCRLF and a lone \\u0000 escape",
      std::string("nul\0inside", 10),
      std::string(300'000, 'x') + "ende ü",
      "",  // empty stays empty
  };
  for (const auto& doc : docs) {
    ASSERT_TRUE(shell::datafile::save_data(dir, doc));
    EXPECT_EQ(shell::datafile::load_data(dir), doc);
    EXPECT_EQ(*read_file(dir / "keldrin.json"), doc);
    EXPECT_EQ(fs::status(dir / "keldrin.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(dir / "keldrin.json.tmp"));
  }
}

TEST(DataFile, FailedSaveLeavesThePreviousDocument) {
  TempDir tmp;
  ASSERT_TRUE(shell::datafile::save_data(tmp.path(), "old"));
  fs::create_directory(tmp / "keldrin.json.tmp");  // the temporary cannot be opened
  auto r = shell::datafile::save_data(tmp.path(), "new");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();
  EXPECT_EQ(shell::datafile::load_data(tmp.path()), "old");
}

// A document the page cannot be given must survive the page's next save.
TEST(DataFile, UnusableDocumentIsMovedAsideNotOverwritten) {
  TempDir tmp;
  const std::string latin1 = "{\"artistName\":\"Zo\xeb\"}";  // not UTF-8
  const std::string broken[] = {latin1, "\xc0\xaf", "\xed\xa0\x80", "trail\xe2\x82"};
  for (const auto& bytes : broken) {
    { std::ofstream(tmp / "keldrin.json", std::ios::binary) << bytes; }
    EXPECT_EQ(shell::datafile::load_data(tmp.path()), "");
    auto aside = files_starting(tmp.path(), "keldrin.json.bad-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(*read_file(aside[0]), bytes);
    ASSERT_TRUE(shell::datafile::save_data(tmp.path(), "{}"));
    EXPECT_EQ(*read_file(aside[0]), bytes);
    fs::remove(aside[0]);
  }

  // Unreadable even for root: a folder in the document's place.
  fs::remove(tmp / "keldrin.json");
  fs::create_directory(tmp / "keldrin.json");
  std::ofstream(tmp / "keldrin.json" / "inside") << "kept";
  EXPECT_EQ(shell::datafile::load_data(tmp.path()), "");
  auto aside = files_starting(tmp.path(), "keldrin.json.bad-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(*read_file(aside[0] / "inside"), "kept");
  ASSERT_TRUE(shell::datafile::save_data(tmp.path(), "{}"));
  EXPECT_EQ(shell::datafile::load_data(tmp.path()), "{}");
}

TEST(DataFile, KillDuringSaveNeverLeavesAHalfWrittenDocument) {
  TempDir tmp;
  // Large enough that a kill usually lands inside a write.
  const std::string a = "[" + std::string(2'000'000, 'a') + "ä]";
  const std::string b = "{" + std::string(3'000'000, 'b') + "€}";
  ASSERT_TRUE(shell::datafile::save_data(tmp.path(), a));
  int torn_tmp = 0;
  for (int round = 0; round < 25; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) (void)shell::datafile::save_data(tmp.path(), i % 2 ? a : b);
    }
    timespec delay{0, (1 + round % 7) * 3'000'000L};
    ::nanosleep(&delay, nullptr);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto doc = shell::datafile::load_data(tmp.path());
    ASSERT_TRUE(doc == a || doc == b) << "round " << round << ": " << doc.size() << " bytes";
    if (auto t = read_file(tmp / "keldrin.json.tmp"); t && *t != a && *t != b) ++torn_tmp;
  }
  // The kills did land mid-write at least once, or the test proved nothing.
  EXPECT_GT(torn_tmp, 0);
  EXPECT_TRUE(files_starting(tmp.path(), "keldrin.json.bad-").empty());
}

class DebugLog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = ::getenv("TZ")) saved_tz_ = tz;
    ::setenv("TZ", "Asia/Kolkata", 1);  // +05:30, so UTC would show as wrong
    ::tzset();
  }
  void TearDown() override {
    if (saved_tz_)
      ::setenv("TZ", saved_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> saved_tz_;
  TempDir tmp;
};

TEST_F(DebugLog, LinesCarryLocalTimeWithCutMilliseconds) {
  const int64_t at_090507_042 = 1717385707042;  // 2024-06-03 09:05:07.042 local
  const int64_t at_140000_999 = 1717403400999;  // 14:00:00.999 local
  ASSERT_TRUE(shell::datafile::ui_log(tmp.path(), "abc", at_090507_042));
  ASSERT_TRUE(shell::datafile::ui_log(tmp.path(), "", at_140000_999));
  ASSERT_TRUE(shell::datafile::ui_log(tmp.path(), "two\nlines {}", at_090507_042 + 86'400'000));  // no date
  // A line break from the page can't forge a line of its own.
  ASSERT_TRUE(shell::datafile::ui_log(tmp.path(), "x\r\n09:00:00.000 forged", at_090507_042));
  EXPECT_EQ(*read_file(tmp / "ui-debug.log"),
            "09:05:07.042 abc\n14:00:00.999 \n09:05:07.042 two\\nlines {}\n"
            "09:05:07.042 x\\r\\n09:00:00.000 forged\n");
  EXPECT_EQ(fs::status(tmp / "ui-debug.log").permissions() & fs::perms::owner_write, fs::perms::owner_write);
}

TEST_F(DebugLog, RotatesOnlyAboveTheLimitAndReplacesTheOldLog) {
  const int64_t t = 1717385707042;
  const std::string line = "09:05:07.042 x\n";
  { std::ofstream(tmp / "ui-debug.old.log") << "older"; }
  { std::ofstream(tmp / "ui-debug.log", std::ios::binary) << std::string(200'000, '.'); }

  ASSERT_TRUE(shell::datafile::ui_log(tmp.path(), "x", t));  // exactly 200,000: appended to
  EXPECT_EQ(fs::file_size(tmp / "ui-debug.log"), 200'000 + line.size());
  EXPECT_EQ(*read_file(tmp / "ui-debug.old.log"), "older");

  ASSERT_TRUE(shell::datafile::ui_log(tmp.path(), "x", t));  // above it: rotated first
  EXPECT_EQ(*read_file(tmp / "ui-debug.log"), line);
  EXPECT_EQ(*read_file(tmp / "ui-debug.old.log"), std::string(200'000, '.') + line);

  // 200,001 bytes is the first size that rotates.
  { std::ofstream(tmp / "ui-debug.log", std::ios::binary) << std::string(200'001, '-'); }
  ASSERT_TRUE(shell::datafile::ui_log(tmp.path(), "x", t));
  EXPECT_EQ(*read_file(tmp / "ui-debug.log"), line);
  EXPECT_EQ(fs::file_size(tmp / "ui-debug.old.log"), 200'001u);
}

TEST_F(DebugLog, MissingFolderIsAnErrorAndIsNotCreated) {
  auto r = shell::datafile::ui_log(tmp / "absent", "x", 0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("os error 2"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(tmp / "absent"));
}

// One call may not grow the log by more than one bounded line; the log is the user's alone,
// whatever the file-creation mask.
TEST_F(DebugLog, LongLinesAreCutAndTheLogIsTheUsersAlone) {
  const int64_t t = 1717385707042;
  const mode_t old_mask = ::umask(0);
  const std::string max(shell::datafile::log_line_max, 'x');
  struct Case {
    std::string line, written;
  } cases[] = {
      {max, max},
      {max + "y", max + " \u2026"},
      {std::string(50'000'000, 'z'), std::string(shell::datafile::log_line_max, 'z') + " \u2026"},
      // Never inside a character: the two bytes of "é" either both stay or both go.
      {std::string(shell::datafile::log_line_max - 1, 'a') + "\xC3\xA9",
       std::string(shell::datafile::log_line_max - 1, 'a') + " \u2026"},
  };
  for (auto& c : cases) {
    fs::remove(tmp / "ui-debug.log");
    ASSERT_TRUE(shell::datafile::ui_log(tmp.path(), c.line, t));
    EXPECT_EQ(*read_file(tmp / "ui-debug.log"), "09:05:07.042 " + c.written + "\n");
    EXPECT_EQ(fs::status(tmp / "ui-debug.log").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  // A log left readable by others is brought back to the user alone.
  ::chmod((tmp / "ui-debug.log").c_str(), 0644);
  ASSERT_TRUE(shell::datafile::ui_log(tmp.path(), "x", t));
  EXPECT_EQ(fs::status(tmp / "ui-debug.log").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  ::umask(old_mask);
}

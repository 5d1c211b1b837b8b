/*
 * Tests artist::write_push, which gathers dirty artist rows and a summary into sync/push.json. A
 * test fills the tables with SQL, calls push() and reads the result through pushed(), which parses
 * the file and keeps a numbered copy of it. TearDown hands the copies to Python, which lays each
 * one out again, and both forms must agree byte for byte. tables() gives the stored rows as one
 * string, so a test can show that a push leaves them alone. The last test pushes against a reading
 * thread, then in child processes that are killed.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "artist/artist.h"
#include "core/fileio.h"
#include "core/process.h"
#include "library_fixture.h"

namespace keldrin {
namespace {
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every push the tests read is laid out again by Python's own writer, in one run at the end of
// the test: the peer the byte form must match.
void check_against_python(const std::vector<fs::path>& files) {
  if (files.empty()) return;
  std::vector<std::string> args{"python3", "-c",
                                "import json,sys\n"
                                "for p in sys.argv[1:]:\n"
                                "    doc = json.load(open(p, encoding='utf-8'))\n"
                                "    open(p + '.peer', 'wb').write(json.dumps(doc, indent=2, sort_keys=True, "
                                "ensure_ascii=False).encode('utf-8'))\n"};
  for (const auto& f : files) args.push_back(f.string());
  auto r = process::run(args);
  // ASSERT leaves only this function, which keeps the comparison below from looking for .peer
  // files that a failed run did not write.
  ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error());
  for (const auto& f : files) EXPECT_EQ(slurp(f), slurp(f.string() + ".peer")) << f;
}

class PushTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    sync = dir.path() / "data" / "sync";
    fs::create_directories(dir.path() / "peer");
  }
  // GoogleTest runs this even after a failed ASSERT in the test body, so the copies made up to
  // that point are still checked.
  void TearDown() override { check_against_python(copies); }
  Status push() {
    auto c = lib->conn.lock();
    return artist::write_push(*c, sync);
  }
  void switch_on() { exec("INSERT OR REPLACE INTO settings(key, value) VALUES('tavolin_sync', 'true')"); }
  // Replaces a row with the same key. The value is pasted into the SQL, so it must hold no single
  // quote.
  void meta(const std::string& key, const std::string& value) {
    exec("INSERT OR REPLACE INTO artist_meta(key, value) VALUES('" + key + "', '" + value + "')");
  }
  // Reads push.json after checking its bytes against the peer.
  Json pushed() {
    const fs::path file = sync / "push.json";
    const std::string bytes = slurp(file);
    // The size is read before the element is added, so the first copy is 0.json. A copy is needed
    // because the next push replaces push.json, while the peer check waits for TearDown.
    copies.push_back(dir.path() / "peer" / fmt::format("{}.json", copies.size()));
    fs::copy_file(file, copies.back());
    // Not our reader: its depth limit is below what a deep day plus the envelope reaches.
    Json j = Json::parse(bytes, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << bytes;
    return j.is_discarded() ? Json() : j;
  }
  // Joining NULL with || makes the whole SQL result NULL, so a missing remote_updated_at is
  // written as '-'. Without that, a change in the other columns of such a row would go unseen.
  std::string tables() {
    auto c = lib->conn.lock();
    std::string out;
    for (const char* sql : {"SELECT date || data || local_updated_at || IFNULL(remote_updated_at, '-') || dirty "
                            "FROM artist_days ORDER BY date",
                            "SELECT date || data || local_updated_at || IFNULL(remote_updated_at, '-') || dirty "
                            "FROM artist_snapshots ORDER BY date",
                            "SELECT key || '=' || value FROM artist_meta ORDER BY key"}) {
      auto st = c->prepare(sql);
      EXPECT_TRUE(st);
      while (st && st->step().value_or(false)) out += st->text(0) + "\n";
    }
    return out;
  }

  fs::path sync;
  std::vector<fs::path> copies;
};

TEST_F(PushTest, GoldenFileFromDirtyRecords) {
  switch_on();
  meta("config_dirty", "1");  // and no stored config: the default goals go out
  exec(R"(INSERT INTO artist_days(date, data, local_updated_at, remote_updated_at, dirty) VALUES
          ('2026-06-02', '{"reels":2,"date":"1999-01-01","finishing":true}', 10, 1780308000000, 1),
          ('2026-06-01', '{"comments":true}', 11, NULL, 1),
          ('2026-06-03', '{"reels":9}', 12, NULL, 0))");
  exec(R"(INSERT INTO artist_snapshots(date, data, local_updated_at, remote_updated_at, dirty) VALUES
          ('2026-06-01', '{"followers":120,"payout":3.75,"list":[],"nested":{}}', 10, 1780308000005, 1),
          ('2026-05-01', '{"followers":100}', 10, NULL, 0))");
  const std::string before = tables();
  ASSERT_TRUE(push());
  pushed();
  EXPECT_EQ(tables(), before);  // a push clears nothing
  // These two times change from run to run. The replacement keeps the key through $1 and swaps
  // only the value, so the rest is still compared with the golden file.
  const std::regex times(R"re("(generated_at|generatedAt)": "[^"]+")re");
  const std::string masked = std::regex_replace(slurp(sync / "push.json"), times, "\"$1\": \"<time>\"");
  const fs::path golden = fs::path(KELDRIN_SOURCE_DIR) / "tests" / "data" / "artist-push.json";
  EXPECT_EQ(masked, slurp(golden));
  EXPECT_FALSE(fs::exists(sync / "push.json.tmp"));
}

// Only digits with at most one sign, within 64 bits, become base_updated_at; other text gives
// null, just as a missing row does. The number is milliseconds since 1970: -5 lands 5 ms before
// it, at 23:59:59.995, and a zero fraction is left out, as for 0.
TEST_F(PushTest, ConfigBaseTimeIsReadOnlyFromAPlainInteger) {
  switch_on();
  meta("config_dirty", "1");
  meta("config", R"({"reelsPerDay":3})");
  const struct {
    const char* stored;  // nullptr: no row
    Json base;
  } cases[] = {
      {nullptr, nullptr},
      {"abc", nullptr},
      {"1.5", nullptr},
      {"", nullptr},
      {" 5", nullptr},
      {"+-5", nullptr},
      {"99999999999999999999", nullptr},
      {"0", "1970-01-01T00:00:00+00:00"},
      {"-5", "1969-12-31T23:59:59.995+00:00"},
      {"+7", "1970-01-01T00:00:00.007+00:00"},
      {"1780308000000", "2026-06-01T10:00:00+00:00"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM artist_meta WHERE key='config_remote_at'");
    if (c.stored) meta("config_remote_at", c.stored);
    ASSERT_TRUE(push());
    Json first = pushed()["writes"][0];
    EXPECT_EQ(first["base_updated_at"], c.base) << (c.stored ? c.stored : "no row");
    EXPECT_EQ(first["data"], (Json{{"reelsPerDay", 3}}));
  }
  // Only the exact text "1" marks the goals dirty.
  for (const char* flag : {"0", "true", " 1", "01"}) {
    meta("config_dirty", flag);
    ASSERT_TRUE(push());
    EXPECT_EQ(pushed()["writes"].size(), 1u) << flag;
  }
}

TEST_F(PushTest, OnlyJsonTrueSwitchesThePushOn) {
  // The empty string stands for no row, since the insert below is then skipped.
  for (const char* stored : {"", R"("true")", "1", "false", "null", "not json"}) {
    exec("DELETE FROM settings WHERE key='tavolin_sync'");
    if (*stored) exec(std::string("INSERT INTO settings(key, value) VALUES('tavolin_sync', '") + stored + "')");
    ASSERT_TRUE(push()) << stored;
    EXPECT_FALSE(fs::exists(sync)) << stored;
  }
  // A fresh database: the summary alone, in a folder made with its parents.
  switch_on();
  sync = dir.path() / "deeper" / "still" / "sync";
  ASSERT_TRUE(push());
  Json doc = pushed();
  EXPECT_EQ(doc["artifact"], artist::companion_address);
  ASSERT_EQ(doc["writes"].size(), 1u);
  Json s = doc["writes"][0];
  EXPECT_EQ(s["op"], "set");
  EXPECT_EQ(s["collection"], "hub");
  EXPECT_EQ(s["doc_id"], "summary");
  EXPECT_EQ(s["check"], false);
  EXPECT_EQ(s["base_updated_at"], nullptr);
  // The empty-database test of studio_summary lists ten keys; generatedAt is the eleventh.
  EXPECT_EQ(s["data"].size(), 11u);
  EXPECT_TRUE(s["data"]["generatedAt"].get<std::string>().ends_with("+00:00"));
}

TEST_F(PushTest, FailuresLeaveTheOldFileAndTheTables) {
  switch_on();
  exec(R"(INSERT INTO artist_days(date, data, dirty) VALUES('2026-06-01', '{"reels":1}', 1))");
  // A row of other types is left out; the rest goes.
  exec(R"(INSERT INTO artist_days(date, data, dirty) VALUES('2026-06-02', X'7B7D', 1))");
  // Text in remote_updated_at drops the row as well. Of the three dirty days one remains, and the
  // summary makes it two writes.
  exec(R"(INSERT INTO artist_days(date, data, remote_updated_at, dirty) VALUES('2026-06-03', '{}', 'abc', 1))");
  ASSERT_TRUE(push());
  Json doc = pushed();
  ASSERT_EQ(doc["writes"].size(), 2u);
  EXPECT_EQ(doc["writes"][0]["doc_id"], "2026-06-01");
  const std::string good = slurp(sync / "push.json");

  // The rename over a folder fails: the error is answered, the temporary file stays.
  fs::remove(sync / "push.json");
  fs::create_directories(sync / "push.json" / "inside");
  const std::string before = tables();
  auto st = push();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("os error"), std::string::npos) << st.error();
  EXPECT_TRUE(fs::exists(sync / "push.json.tmp"));
  EXPECT_EQ(tables(), before);
  // Both leftovers must go, or the last check would find the push.json.tmp of this failure and not
  // of the next one.
  fs::remove_all(sync / "push.json");
  fs::remove(sync / "push.json.tmp");

  // A select that cannot be prepared writes nothing.
  ASSERT_TRUE(write_file_atomic(sync / "push.json", good));
  exec("DROP TABLE artist_snapshots");
  EXPECT_FALSE(push());
  EXPECT_EQ(slurp(sync / "push.json"), good);
  EXPECT_FALSE(fs::exists(sync / "push.json.tmp"));
}

TEST_F(PushTest, ByteFormMatchesThePeerForAwkwardText) {
  switch_on();
  // The loop wraps 1 in 255 objects and the line after it adds one more. In push.json the day also
  // sits inside the document, the writes list and its own entry, which makes 259 levels.
  std::string deep = "1";
  for (int i = 0; i < 255; ++i) deep = "{\"k\":" + deep + "}";
  deep = "{\"deep\":" + deep + "}";  // 256 levels: as deep as we read
  ASSERT_TRUE(parse_json(deep));
  {
    // This block must end before push() is called, because push() takes the same connection lock.
    auto c = lib->conn.lock();
    auto put = c->prepare("INSERT INTO artist_days(date, data, dirty) VALUES(?1, ?2, 1)");
    ASSERT_TRUE(put);
    const std::pair<std::string, std::string> rows[] = {
        {"2026-06-01", R"({"q":"say \"hi\" \\ back","ctl":"\u0000\u0001\b\t\n\f\r\u001f\u007f","ls":"a\u2028b\u2029c"})"},
        {"2026-06-02", R"({"emoji":"🎹","accents":"Ünïcødé","empty":"","list":[1,2.5,-3,1e300,true,null,[],{}]})"},
        {"2026-06-03", deep},
        {"2026-06-04\xff", R"({"bad key date":1})"},  // invalid UTF-8 in the key comes out replaced
    };
    for (const auto& [date, data] : rows) {
      // SQLite refuses new values on a statement that has run and has not been reset.
      put->reset();
      ASSERT_TRUE(put->bind_all(date, data));
      ASSERT_TRUE(put->run());
    }
  }
  ASSERT_TRUE(push());
  Json doc = pushed();
  ASSERT_EQ(doc["writes"].size(), 5u);
  EXPECT_EQ(doc["writes"][0]["data"]["ls"], "a\u2028b\u2029c");
  // The byte 0xff is never valid in UTF-8; U+FFFD takes its place, as three bytes.
  EXPECT_EQ(doc["writes"][3]["doc_id"], "2026-06-04\xef\xbf\xbd");
  const std::string bytes = slurp(sync / "push.json");
  EXPECT_NE(bytes.find("a\u2028b"), std::string::npos);  // written raw, not escaped
  EXPECT_NE(bytes.find(R"("\u0000\u0001\b\t\n\f\r\u001f)"), std::string::npos);
  EXPECT_FALSE(bytes.ends_with("\n"));
}

TEST_F(PushTest, ReadersNeverSeeAHalfWrittenFile) {
  switch_on();
  std::string big = "{";
  for (int i = 0; i < 100; ++i) big += "\"field" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"end\":true}";
  for (int d = 1; d <= 28; ++d)
    exec("INSERT INTO artist_days(date, data, dirty) VALUES('2026-02-" + fmt::format("{:02}", d) + "', '" + big +
         "', 1)");
  // A file must be there before the reader starts, because a failed read counts as broken.
  ASSERT_TRUE(push());
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, broken{0};
  std::thread reader([&] {
    while (!done) {
      auto text = read_file(sync / "push.json");
      if (!text || !parse_json(*text)) ++broken;
      ++reads;
    }
  });
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(push());
  done = true;
  reader.join();
  EXPECT_EQ(broken, 0);
  EXPECT_GT(reads, 0);

  // Killed at random moments while pushing: the file left behind always parses.
  std::mt19937 rng(42);
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // An SQLite connection must not be carried across a fork, so the child opens its own on the
      // same folder.
      auto l = Library::open(dir.path() / "data");
      // _exit skips the exit handlers inherited from the parent. Status 2 then fails the
      // WIFSIGNALED check, which wants a child that was still running when killed.
      if (!l) ::_exit(2);
      for (;;) {
        auto c = (*l)->conn.lock();
        (void)artist::write_push(*c, sync);
      }
    }
    // Waits 20 to 219 ms. The fixed seed repeats the waits, but not the exact point at which the
    // kill lands.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 200));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto text = read_file(sync / "push.json");
    ASSERT_TRUE(text);
    EXPECT_TRUE(parse_json(*text)) << "round " << round;
  }
}

}  // namespace
}  // namespace keldrin

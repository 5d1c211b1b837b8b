// The phone snapshot file in the cloud-drive folder: the switch, the unchanged test, the encoding,
// the write in place and the two publishers that must not mix their writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "command_fixture.h"
#include "core/base64.h"
#include "core/process.h"
#include "library/settings.h"
#include "phone/phone.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;

// Publishes into a cloud-drive folder made below the test's own home, both through the command and
// by calling phone::publish, and reads the result back with the system's gzip.
class PhonePublish : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Makes the drive folder but not the subfolder below it. Creating that is the publisher's
    // work, and the tests use its absence as a sign that nothing was touched.
    fs::create_directories(drive);
  }
  void TearDown() override {
    // The thread works on `app`, so it must end before the base class takes its parts down, also
    // when an ASSERT left a test early. Most tests never start it, so stop() must also accept
    // having nothing to stop.
    phone::stop();
    setup::TEST_BUILD = false;
    CommandTest::TearDown();
  }
  // The answer's text, members in their own order.
  std::string publish_now() {
    // Every outcome becomes text, so one comparison covers them all: a hang gives "no answer"
    // after 30 seconds and an error is prefixed with "error: ".
    auto fut = app.send("phone_publish_now");
    if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "no answer";
    auto a = fut.get();
    return a ? shell::dump(*a) : "error: " + a.error();
  }
  // A missing file reads as an empty text.
  std::string file_text() {
    std::ifstream f(file, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // The file decoded: the gzip bytes, and the JSON text `gzip -dc` makes of them.
  std::pair<std::string, std::string> decoded() {
    // On failure the second part is a short note in place of the JSON. It does not parse, so the
    // caller's check fails and shows the step that went wrong.
    auto bytes = base64::decode(file_text());
    if (!bytes) return {"", "not Base64"};
    auto unzip = process::run({"gzip", "-dc"}, {.input = *bytes});
    if (!unzip || unzip->exit_code != 0) return {*bytes, "not gzip"};
    return {*bytes, unzip->out};
  }
  // These initializers run at construction, before SetUp, and each builds on the one before:
  // `home` from the base class, then drive, file and the two answers. Their order must stay.
  fs::path drive = home / "Library/CloudStorage/GoogleDrive-t/My Drive";
  fs::path file = drive / "Varnel OS" / "varnel-phone.txt";
  // The path is pasted in without escaping, so this holds only while it has no quotes or
  // backslashes.
  std::string answer_written = R"({"path":")" + file.string() + R"(","written":true})";
  std::string answer_skipped = R"({"path":")" + file.string() + R"(","written":false})";
};

// Checks each layer from outside to inside: the Base64 text, the gzip bytes, then the JSON.
TEST_F(PhonePublish, WritesTheEncodedSnapshot) {
  sql(R"(INSERT INTO settings(key, value) VALUES ('phone_on', 'true');
         INSERT INTO songs(id, name, folder, group_key, created_at) VALUES (1, 'Café ✓', '/a', 'a', 0);)");
  EXPECT_EQ(publish_now(), answer_written);
  const std::string text = file_text();
  // The text must be one line without wrapping, and padded, so its length is a multiple of four.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.size() % 4, 0u);
  auto [gz, json] = decoded();
  ASSERT_GE(gz.size(), 10u);
  // The length of 10 is needed because the literal holds zero bytes; without it the string would
  // end after three.
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10));
  auto check = process::run({"gzip", "-t"}, {.input = gz});
  ASSERT_TRUE(check);
  EXPECT_EQ(check->exit_code, 0) << check->err;
  auto doc = parse_json(json);
  ASSERT_TRUE(doc) << json;
  EXPECT_EQ(doc->size(), 9u);
  EXPECT_EQ(json, dump(*doc)) << "compact, keys sorted";
  EXPECT_NE(json.find(R"("name":"Café ✓")"), std::string::npos) << "non-ASCII as it is";
}

TEST_F(PhonePublish, OnlyAStoredJsonTrueSwitchesItOn) {
  // The empty entry stands for no row at all. The last one, with a trailing space, would pass a
  // JSON parser and must still count as off.
  for (const char* stored : {"", "false", "\"true\"", "1", "true "}) {
    SCOPED_TRACE(stored);
    sql("DELETE FROM settings WHERE key = 'phone_on'");
    if (*stored) sql(std::string("INSERT INTO settings(key, value) VALUES ('phone_on', '") + stored + "')");
    EXPECT_EQ(publish_now(), answer_skipped);
    // When switched off, not even the subfolder may appear.
    EXPECT_FALSE(fs::exists(drive / "Varnel OS"));
  }
}

TEST_F(PhonePublish, NoDriveFolderTouchesNothing) {
  fs::remove_all(home / "Library");
  sql("INSERT INTO settings(key, value) VALUES ('phone_on', 'true')");
  // With the library lock held here, an attempt that reached for it could not answer.
  auto held = lib->conn.lock();
  // The lock is held by this thread, so a publisher that wanted it would block and the wait below
  // would run out.
  auto fut = app.send("phone_publish_now");
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto a = fut.get();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(shell::dump(*a), R"({"path":null,"written":false})");
}

TEST_F(PhonePublish, UnchangedSnapshotsAreSkipped) {
  sql(R"(INSERT INTO settings(key, value) VALUES ('phone_on', 'true');
         INSERT INTO songs(id, name, folder, group_key, created_at) VALUES (1, 'One', '/a', 'a', 0);)");
  auto first = phone::publish(app);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  struct stat st0 {};
  ASSERT_EQ(::stat(file.c_str(), &st0), 0);
  const std::string text0 = file_text();
  // Lets the clock move on, so that the second snapshot has another "at" and the skip shows that
  // this member is left out of the comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(phone::publish(app), Result<bool>(false)) << "only \"at\" changed";
  EXPECT_EQ(file_text(), text0);

  sql("UPDATE songs SET name = 'Renamed' WHERE id = 1");
  EXPECT_EQ(phone::publish(app), Result<bool>(true));
  const auto doc = parse_json(decoded().second);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["songs"][0]["name"], "Renamed");
  // A rewrite carries its own fresh time, not the one from the last written file.
  EXPECT_GT((*doc)["at"].get<std::int64_t>(),
            parse_json(process::run({"gzip", "-dc"}, {.input = *base64::decode(text0)})->out)
                ->at("at")
                .get<std::int64_t>());
  struct stat st1 {};
  ASSERT_EQ(::stat(file.c_str(), &st1), 0);
  // The same inode means that the existing file was overwritten and not replaced by a new one
  // under its name.
  EXPECT_EQ(st0.st_ino, st1.st_ino) << "rewritten in place";

  // The command always writes, unchanged or not.
  EXPECT_EQ(publish_now(), answer_written);
  EXPECT_EQ(publish_now(), answer_written);
  // Switched off: the file stays as it was.
  sql("UPDATE settings SET value = 'false' WHERE key = 'phone_on'");
  sql("UPDATE songs SET name = 'Again' WHERE id = 1");
  const std::string kept = file_text();
  EXPECT_EQ(publish_now(), answer_skipped);
  EXPECT_EQ(file_text(), kept);
}

TEST_F(PhonePublish, AFailedWriteIsTriedAgain) {
  sql("INSERT INTO settings(key, value) VALUES ('phone_on', 'true')");
  // A plain file where the subfolder should be makes it impossible to create the folder.
  std::ofstream(drive / "Varnel OS") << "in the way";
  const std::string err = publish_now();
  EXPECT_TRUE(err.starts_with("error: ")) << err;
  auto again = phone::publish(app);
  EXPECT_FALSE(again) << "still in the way";
  fs::remove(drive / "Varnel OS");
  // Had the failed attempts remembered their snapshot, this call would find it unchanged and
  // return false with no file written.
  EXPECT_EQ(phone::publish(app), Result<bool>(true)) << "a failure left nothing to compare with";
  EXPECT_TRUE(parse_json(decoded().second));
}

TEST_F(PhonePublish, TheThreadAndTheCommandNeverMixTheirWrites) {
  // A snapshot of some size, so that writes take long enough to overlap.
  sql(R"(INSERT INTO settings(key, value) VALUES ('phone_on', 'true'), ('phone_period_ms', '10');
         INSERT INTO songs(id, name, folder, group_key, created_at)
           WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
           SELECT i, printf('song %d %s', i, hex(randomblob(16))), '/f' || i, 'k' || i, 0 FROM n;)");
  setup::TEST_BUILD = true;
  ASSERT_TRUE(phone::start(app));
  // Each turn changes a name, because the thread skips unchanged snapshots and would otherwise
  // have little to write against the command.
  for (int i = 0; i < 50; ++i) {
    sql("UPDATE songs SET name = 'turn " + std::to_string(i) + "' WHERE id = 1");
    EXPECT_EQ(publish_now(), answer_written);
  }
  // Ends the thread before the file is read, so that no write is under way. Two mixed writes would
  // leave text that fails in Base64, gzip or JSON.
  phone::stop();
  auto doc = parse_json(decoded().second);
  ASSERT_TRUE(doc) << "one whole document";
  EXPECT_EQ((*doc)["songs"].size(), 500u);
}

// Tests the compressor alone on an empty input, a short one and 200,000 equal bytes, with the
// system's gzip as the judge of what comes back.
TEST(PhoneGzip, HeaderAndRoundTrip) {
  for (const std::string& in : {std::string(), std::string("{\"a\":1}"), std::string(200000, 'x')}) {
    auto gz = phone::gzip(in);
    ASSERT_TRUE(gz);
    EXPECT_EQ(gz->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10));
    auto back = process::run({"gzip", "-dc"}, {.input = *gz});
    ASSERT_TRUE(back);
    EXPECT_EQ(back->exit_code, 0) << back->err;
    EXPECT_EQ(back->out, in);
  }
}

}  // namespace
}  // namespace keldrin

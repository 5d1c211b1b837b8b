/*
 * Tests the activity log, which stores each event as a row in the events table and appends it as
 * one JSON line to a file. The fixture logs through sessions::log_event and reads both sides back,
 * the rows by SQL and the file by lines or as a whole. The event id makes an event unique, so a
 * repeat must change neither side. The line is written at the insert and a rollback does not take
 * it back, so the file can hold more than the table.
 */
#include "activity/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "library_fixture.h"

namespace keldrin {
namespace {

class ActivityLogTest : public LibraryTest {
 protected:
  Result<bool> log(const std::string& id, const std::string& type, std::int64_t at,
                   std::optional<std::int64_t> song, std::int64_t xp, Json data) {
    // The lock lasts for this one call. The transaction test holds the lock itself and therefore
    // calls sessions::log_event directly.
    auto c = lib->conn.lock();
    return sessions::log_event(*c, lib->events_path, id, type, at, song, xp, std::move(data));
  }
  std::vector<std::string> lines() {
    std::ifstream f(lib->events_path);
    std::vector<std::string> out;
    // getline drops the line break, so a missing one at the end of the file does not show here;
    // file() keeps it.
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  std::string file() {
    std::ifstream f(lib->events_path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

TEST_F(ActivityLogTest, NewRowsAppendOneLineEachWithKeysInOrder) {
  song(7, "Night \"Drive\"");
  struct {
    const char* id;
    std::optional<std::int64_t> song;
    Json data;
    const char* row;   // song_id|song|xp|data as stored
    const char* line;  // the exact line written
  } cases[] = {
      {"s:1", 7, Json{{"minutes", 25}, {"by_day", Json::object()}},
       "7|Night \"Drive\"|40|{\"by_day\":{},\"minutes\":25}",
       R"({"app":"keldrin","at":"2023-11-14T22:13:20.123Z","data":{"by_day":{},"minutes":25},"id":"s:1",)"
       R"("song":"Night \"Drive\"","song_id":7,"type":"session_ended","v":1,"xp":40})"},
      // A song id with no song keeps its number and has no name.
      {"s:2", 99, Json::object(), "99|<null>|40|{}",
       R"({"app":"keldrin","at":"2023-11-14T22:13:20.123Z","data":{},"id":"s:2","song":null,"song_id":99,)"
       R"("type":"session_ended","v":1,"xp":40})"},
      {"s:3", std::nullopt, Json::array({1, "two"}), "<null>|<null>|40|[1,\"two\"]",
       R"({"app":"keldrin","at":"2023-11-14T22:13:20.123Z","data":[1,"two"],"id":"s:3","song":null,"song_id":null,)"
       R"("type":"session_ended","v":1,"xp":40})"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    // The time is in milliseconds since 1970: 1'700'000'000'123 must come out as
    // 2023-11-14T22:13:20.123Z with the 123 kept.
    auto r = log(c.id, "session_ended", 1'700'000'000'123, c.song, 40, c.data);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r) << c.id;
    // Each nullable column needs coalesce, since joining with a NULL by || would make the whole
    // text NULL.
    EXPECT_EQ(text(std::string(
                       "SELECT coalesce(song_id,'<null>')||'|'||coalesce(song,'<null>')||'|'||xp||'|'||data "
                       "FROM events WHERE id='") +
                   c.id + "'"),
              c.row);
    auto now = lines();
    // Checked with ASSERT because back() on an empty vector is undefined.
    ASSERT_EQ(now.size(), ++n) << c.id;
    EXPECT_EQ(now.back(), c.line);
  }
  EXPECT_EQ(file().back(), '\n');
}

TEST_F(ActivityLogTest, RepeatedIdChangesNothing) {
  song(1, "A");
  ASSERT_EQ(log("stage:1:3", "stage_advanced", 1000, 1, 50, Json{{"to", "Mixdown"}}), true);
  // The rename shows that the row holds the song's name as it was when the event was logged, here
  // still "A".
  exec("UPDATE songs SET name='Renamed' WHERE id=1");
  // The same milestone again, with other values: the first row stands and no line is added.
  ASSERT_EQ(log("stage:1:3", "song_finished", 2000, std::nullopt, 500, Json{{"to", "Ready"}}), false);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 1);
  EXPECT_EQ(text("SELECT type||'|'||at||'|'||song_id||'|'||song||'|'||xp||'|'||data FROM events"),
            "stage_advanced|1000|1|A|50|{\"to\":\"Mixdown\"}");
  EXPECT_EQ(lines().size(), 1u);
  // A repeat right after another statement that changed rows still reads as no change.
  ASSERT_EQ(log("other", "task_done", 3000, 1, 0, Json::object()), true);
  ASSERT_EQ(log("other", "task_done", 3000, 1, 0, Json::object()), false);
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(ActivityLogTest, LineIsWrittenAtInsertNotAtCommit) {
  {
    auto c = lib->conn.lock();
    auto tx = db::Transaction::begin(*c);
    ASSERT_TRUE(tx);
    ASSERT_EQ(sessions::log_event(*c, lib->events_path, "q:1", "quest_completed", 5, std::nullopt, 50,
                                  Json{{"period", "day"}}),
              true);
  }  // rolled back
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);
  // The rollback removed the row, so the same id counts as new and its line is appended a second
  // time. Whoever reads the file must expect an id to occur twice.
  ASSERT_EQ(log("q:1", "quest_completed", 5, std::nullopt, 50, Json{{"period", "day"}}), true);
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], l[1]);
}

TEST_F(ActivityLogTest, UnwritableFileStillLogsTheRow) {
  // A folder at this path makes the open fail for every user, while missing write permission would
  // not stop root.
  std::filesystem::create_directories(lib->events_path);  // a folder where the file should be
  ASSERT_EQ(log("b:1", "bounce_added", 1, std::nullopt, 25, Json::object()), true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE id='b:1'"), 1);
}

TEST_F(ActivityLogTest, FailingSongLookupWritesNothing) {
  // With the table gone under its old name the lookup of song 3 fails. It has to come before the
  // insert and the append, so that neither a row nor a file is left behind.
  exec("ALTER TABLE songs RENAME TO songs_old");
  auto r = log("s:9", "session_ended", 1, 3, 10, Json::object());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("songs"), std::string::npos) << r.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);
  EXPECT_FALSE(std::filesystem::exists(lib->events_path));
  // Without a song there is nothing to look up, so the row goes in.
  EXPECT_EQ(log("s:10", "session_ended", 1, std::nullopt, 10, Json::object()), true);
}

}  // namespace
}  // namespace keldrin

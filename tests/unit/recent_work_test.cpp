#include <gtest/gtest.h>

#include "activity/recent.h"
#include "library_fixture.h"

namespace keldrin {
namespace {

class RecentWorkTest : public LibraryTest {};

TEST_F(RecentWorkTest, OnlyRealWorkInTheLastFourteenDays) {
  constexpr std::int64_t now = 1'800'000'000'000, window = 1'209'600'000;
  struct {
    const char* type;
    const char* data;
    std::int64_t at;
    std::int64_t song;
    bool work;
  } cases[] = {
      {"session_ended", R"({"minutes":1})", now - 10, 1, true},
      {"session_ended", R"({"minutes":0})", now - 10, 1, false},
      {"save_time", R"({"minutes":"3"})", now - 10, 1, true},
      {"save_time", R"({"minutes":0.9})", now - 10, 1, false},
      {"set_saved", R"({"new_version":true})", now - window, 1, true},
      {"set_saved", R"({"new_version":true})", now - window - 1, 1, false},
      {"set_saved", R"({"new_version":false})", now - 10, 1, false},
      {"bounce_added", R"({"history":false})", now - 10, 1, true},
      {"bounce_added", R"({"history":true})", now - 10, 1, false},
      {"bounce_added", R"({})", now - 10, 1, false},
      {"stage_advanced", R"({"minutes":30})", now - 10, 1, false},
      {"session_ended", R"({"minutes":30})", now - 10, 2, false},  // another song's work
  };
  for (const auto& c : cases) {
    exec("DELETE FROM events");
    exec(std::string("INSERT INTO events(id, type, at, song_id, data) VALUES('e', '") + c.type + "', " +
         std::to_string(c.at) + ", " + std::to_string(c.song) + ", '" + c.data + "')");
    auto conn = lib->conn.lock();
    EXPECT_EQ(game::song_has_work(*conn, 1, now), c.work) << c.type << " " << c.data << " at " << c.at;
  }
  // A failing query is no work.
  exec("DROP TABLE events");
  auto conn = lib->conn.lock();
  EXPECT_FALSE(game::song_has_work(*conn, 1, now));
  EXPECT_FALSE(game::song_has_work(*conn, 1, std::numeric_limits<std::int64_t>::min()));
}

}  // namespace
}  // namespace keldrin

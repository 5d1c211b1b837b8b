// The companion exchange through the real keldrin-web, as a user's machine runs it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/clock.h"
#include "core/process.h"
#include "web_process.h"

namespace keldrin {
namespace {
namespace fs = std::filesystem;

fs::path data_dir(const TempDir& home) { return home.path() / "data" / "com.varnel.keldrin"; }

void sqlite(const TempDir& home, const std::string& sql) {
  auto r = process::run({"sqlite3", (data_dir(home) / "library.db").string(), sql});
  ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error());
}

TEST(ArtistWeb, RecordedSessionReachesThePushFile) {
  TempDir home;
  {
    testing::WebProcess first(home);  // creates the database
    ASSERT_FALSE(first.line().empty());
  }
  sqlite(home, "INSERT INTO settings(key, value) VALUES('tavolin_sync', 'true')");
  testing::WebProcess web(home);
  const std::int64_t now = now_ms();
  auto [status, body] =
      web.ipc("lib_record_session", {{"rec",
                                      {{"id", "s1"},
                                       {"song", "Night Drive"},
                                       {"startedAt", now - 1'800'000},
                                       {"endedAt", now},
                                       {"steps", Json::array({{{"spent", 1'800'000}}})}}}});
  ASSERT_EQ(status, 200) << body;
  const fs::path sync = data_dir(home) / "sync";
  std::ifstream f(sync / "push.json");
  std::stringstream s;
  s << f.rdbuf();
  auto doc = parse_json(s.str());
  ASSERT_TRUE(doc) << s.str();
  const Json& last = (*doc)["writes"].back();
  EXPECT_EQ(last["collection"], "hub");
  EXPECT_EQ(last["data"]["lastSession"]["minutes"], 30);
  EXPECT_EQ(last["data"]["lastSession"]["song"], "Night Drive");
  EXPECT_FALSE(fs::exists(sync / "push.json.tmp"));
}

}  // namespace
}  // namespace keldrin

// Synced Instagram and Facebook posts folded into the tracked versions of the same hook, on a real
// library file.
#include <gtest/gtest.h>

#include "command_fixture.h"
#include "content/fold.h"
#include "core/process.h"
#include "web_process.h"

namespace keldrin {
namespace {

using testing::CommandTest;

// 2030-05-01 18:00 UTC; hours from it.
constexpr std::int64_t kT0 = 1903888800000;
constexpr std::int64_t kHour = 3'600'000;

constexpr const char* kHook = "Nobody talks about how the drop hits";

std::string q(const std::string& s) {
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("''") : std::string(1, ch);
  return out + "'";
}

// A tracked video `id` with version `id`, a published TikTok post (id 10×id) at `at` and any more
// posts given as "(platform, status, at)" lists.
std::string target(int id, const std::string& caption, std::int64_t at, const char* length = "NULL",
                   const char* song = "NULL", const std::string& more = "") {
  std::string s = "INSERT INTO c_videos(id, source_path, song_id, length_sec, created_at) VALUES(" +
                  std::to_string(id) + ", '/v/" + std::to_string(id) + ".mp4', " + song + ", " + length + ", 0);" +
                  "INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES(" + std::to_string(id) + ", " +
                  std::to_string(id) + ", 1, " + q(caption + "\n\n#techno #producer") + ");" +
                  "INSERT INTO c_posts(id, variant_id, platform, post_type, status, published_at_utc) VALUES(" +
                  std::to_string(10 * id) + ", " + std::to_string(id) + ", 'tiktok', 'post', 'published', " +
                  std::to_string(at) + ");";
  if (!more.empty())
    s += "INSERT INTO c_posts(variant_id, platform, post_type, status, scheduled_at_utc) SELECT " + std::to_string(id) +
         ", column1, 'post', column2, column3 FROM (VALUES " + more + ");";
  return s;
}

// A synced video "metricool:1:n": video, version and post 100+n, the post with two metric rows.
std::string orphan(int n, const std::string& caption, std::int64_t at, const char* network = "instagram",
                   const char* length = "NULL", const char* song = "NULL") {
  const std::string id = std::to_string(100 + n);
  return "INSERT INTO c_videos(id, source_path, song_id, length_sec, imported, created_at) VALUES(" + id +
         ", 'metricool:1:" + std::to_string(n) + "', " + song + ", " + length + ", 1, 0);" +
         "INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES(" + id + ", " + id + ", 1, " + q(caption) +
         ");" +
         "INSERT INTO c_posts(id, variant_id, platform, post_type, caption, status, permalink, published_at_utc, "
         "metricool_post_id) VALUES(" +
         id + ", " + id + ", '" + network + "', 'reel', " + q(caption + " #techno") + ", 'published', 'https://ig.test/" +
         id + "', " + std::to_string(at) + ", " + std::to_string(5000 + n) + ");" +
         "INSERT INTO c_metrics(post_id, captured_at_utc, views) VALUES(" + id + ", 1, 10), (" + id + ", 2, 20);";
}

class FoldTest : public CommandTest {
 protected:
  Result<std::uint64_t> fold() {
    auto c = lib->conn.lock();
    return content::merge_manual_meta(*c);
  }
  std::string text(const std::string& query) {
    auto c = lib->conn.lock();
    auto r = c->query_text(query);
    EXPECT_TRUE(r) << r.error();
    return r && *r ? **r : "";
  }
  // Each synced post's id and the version it is on now.
  std::string placed() {
    return text("SELECT GROUP_CONCAT(id || '@' || variant_id, ' ') FROM (SELECT * FROM c_posts WHERE id>100 ORDER BY id)");
  }
  // The rows of the synced video n as sqlite3 prints them.
  std::string dump(int n) {
    const std::string id = std::to_string(100 + n);
    auto r = process::run({"sqlite3", (app.data_dir() / "library.db").string()},
                          {.input = ".mode insert\nSELECT * FROM c_videos WHERE id=" + id +
                                    ";\nSELECT * FROM c_variants WHERE video_id=" + id +
                                    ";\nSELECT * FROM c_posts WHERE variant_id=" + id +
                                    ";\nSELECT * FROM c_metrics WHERE post_id IN (SELECT id FROM c_posts WHERE "
                                    "variant_id=" +
                                    id + ") ORDER BY id;\n"});
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error());
    return r ? r->out : "";
  }
};

TEST_F(FoldTest, WhichVersionTakesTheSyncedPost) {
  const std::string other = "Wait for the synth to come in on this one";
  struct Case {
    const char* what;
    std::string store;
    const char* placed;  // synced post id @ version after the run
    std::uint64_t moved;
  };
  const Case cases[] = {
      {"exactly 72 hours after", target(1, kHook, kT0) + orphan(1, kHook, kT0 + 72 * kHour), "101@1", 1},
      {"72 hours before", target(1, kHook, kT0) + orphan(1, kHook, kT0 - 72 * kHour), "101@1", 1},
      {"one ms past 72 hours", target(1, kHook, kT0) + orphan(1, kHook, kT0 + 72 * kHour + 1), "101@101", 0},
      {"16-byte key prefixes the longer", target(1, "Sixteen byte key and then more", kT0) +
                                              orphan(1, "sixteen byte KEY!", kT0), "101@1", 1},
      {"the longer key on the synced side", target(1, "Sixteen byte key", kT0) +
                                                orphan(1, "Sixteen byte key and then more", kT0), "101@1", 1},
      {"5-byte key prefixes the longer", target(1, "Drops hard tonight", kT0) + orphan(1, "drops", kT0),
       "101@101", 0},
      {"two equal 5-byte keys", target(1, "Drops", kT0) + orphan(1, "DROPS!", kT0), "101@1", 1},
      {"different hooks", target(1, kHook, kT0) + orphan(1, other, kT0), "101@101", 0},
      {"lengths 30.0 and 31.5", target(1, kHook, kT0, "30.0") + orphan(1, kHook, kT0, "instagram", "31.5"), "101@1", 1},
      {"lengths 30.0 and 31.6", target(1, kHook, kT0, "30.0") + orphan(1, kHook, kT0, "instagram", "31.6"), "101@101",
       0},
      {"no length on the synced side", target(1, kHook, kT0, "30.0") + orphan(1, kHook, kT0), "101@1", 1},
      {"no length on the tracked side", target(1, kHook, kT0) + orphan(1, kHook, kT0, "instagram", "90"), "101@1", 1},
      {"the target already has Instagram",
       target(1, kHook, kT0, "NULL", "NULL", "('instagram', 'scheduled', 1)") + orphan(1, kHook, kT0), "101@101", 0},
      {"a second Instagram orphan stays", target(1, kHook, kT0) + orphan(1, kHook, kT0) + orphan(2, kHook, kT0 + 1),
       "101@1 102@102", 1},
      {"a second Instagram orphan takes the next candidate",
       target(1, kHook, kT0) + target(2, kHook, kT0 + 5 * kHour) + orphan(1, kHook, kT0) + orphan(2, kHook, kT0),
       "101@1 102@2", 2},
      {"Instagram and Facebook share a version",
       target(1, kHook, kT0) + orphan(1, kHook, kT0) + orphan(2, kHook, kT0, "facebook"), "101@1 102@1", 2},
      {"same bucket, same distance: the later target",
       target(1, kHook, kT0 - kHour) + target(2, kHook, kT0 + kHour) + orphan(1, kHook, kT0), "101@2", 1},
      {"same bucket: the closer time", target(1, kHook, kT0 + kHour) + target(2, kHook, kT0 + 2 * kHour) +
                                           orphan(1, kHook, kT0), "101@1", 1},
      {"a later, higher bucket beats a closer time",
       target(1, kHook, kT0) + target(2, std::string(kHook) + " every single time", kT0 + kHour) +
           orphan(1, std::string(kHook) + " every single time", kT0),
       "101@2", 1},
      {"an earlier, higher bucket stays", target(1, std::string(kHook) + " every single time", kT0 + kHour) +
                                              target(2, kHook, kT0) +
                                              orphan(1, std::string(kHook) + " every single time", kT0),
       "101@1", 1},
      {"a scheduled YouTube post makes a target", orphan(1, kHook, kT0) +
                                                      "INSERT INTO c_videos(id, source_path, created_at) VALUES(3, '/v/3', 0);"
                                                      "INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES(3, 3, 1, " +
                                                      q(kHook) +
                                                      ");INSERT INTO c_posts(id, variant_id, platform, post_type, status, "
                                                      "scheduled_at_utc) VALUES(30, 3, 'youtube', 'short', 'scheduled', " +
                                                      std::to_string(kT0) + ");",
       "101@3", 1},
      {"a draft TikTok post makes no target",
       orphan(1, kHook, kT0) + target(1, kHook, kT0) + "UPDATE c_posts SET status='draft' WHERE id=10;", "101@101", 0},
      // Never folded.
      {"a synced video with two versions",
       target(1, kHook, kT0) + orphan(1, kHook, kT0) +
           "INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES(150, 101, 2, '');",
       "101@101", 0},
      {"a synced video with a TikTok post too",
       target(1, kHook, kT0) + orphan(1, kHook, kT0) +
           "INSERT INTO c_posts(variant_id, platform, post_type, status) VALUES(101, 'tiktok', 'post', 'published');",
       "101@101 102@101", 0},
      {"not imported", target(1, kHook, kT0) + orphan(1, kHook, kT0) + "UPDATE c_videos SET imported=0 WHERE id=101;",
       "101@101", 0},
      {"an import: video",
       target(1, kHook, kT0) + orphan(1, kHook, kT0) + "UPDATE c_videos SET source_path='import:1' WHERE id=101;",
       "101@101", 0},
      {"a synced post without a time",
       target(1, kHook, kT0) + orphan(1, kHook, kT0) + "UPDATE c_posts SET published_at_utc=NULL WHERE id=101;",
       "101@101", 0},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM c_videos;");
    sql(c.store);
    auto r = fold();
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(*r, c.moved) << c.what;
    EXPECT_EQ(placed(), c.placed) << c.what;
  }
  // A synced video without posts is left as it is.
  sql("DELETE FROM c_videos;");
  sql(target(1, kHook, kT0) + orphan(1, kHook, kT0) + "DELETE FROM c_posts WHERE id=101;");
  ASSERT_EQ(fold(), std::uint64_t{0});
  EXPECT_EQ(text("SELECT COUNT(*) FROM c_videos WHERE id=101"), "1");
}

TEST_F(FoldTest, TheFoldMovesPostsAndMetricsAndFillsTheVideo) {
  sql("INSERT INTO c_songs(id, title, created_at) VALUES(1, 'Night Drive', 0), (2, 'Velvet', 0), (3, 'Orbit', 0);" +
      target(1, kHook, kT0, "NULL", "NULL",
             "('instagram', 'draft', 1), ('instagram', 'failed', 2), ('facebook', 'draft', 3), ('youtube', 'scheduled', " +
                 std::to_string(kT0 + kHour) + ")") +
      target(2, "Another hook entirely for the second", kT0, "12.0", "1") +
      orphan(1, kHook, kT0 + kHour, "instagram", "30.0", "2") + orphan(2, kHook, kT0, "facebook", "30.5", "3") +
      orphan(3, "Another hook entirely for the second", kT0, "instagram", "12.5", "3"));
  auto r = fold();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 3u);
  // The planned Instagram posts went, the Facebook draft went with the Facebook post, YouTube stays.
  EXPECT_EQ(text("SELECT GROUP_CONCAT(platform || ':' || status, ' ') FROM (SELECT * FROM c_posts WHERE "
                 "variant_id=1 ORDER BY id)"),
            "tiktok:published youtube:scheduled instagram:published facebook:published");
  EXPECT_EQ(text("SELECT id || ' ' || status || ' ' || permalink || ' ' || metricool_post_id FROM c_posts WHERE id=101"),
            "101 published https://ig.test/101 5001");
  EXPECT_EQ(text("SELECT GROUP_CONCAT(m.views, ' ') FROM c_metrics m JOIN c_posts p ON p.id=m.post_id WHERE "
                 "p.variant_id=1 ORDER BY m.id"),
            "10 20 10 20");
  EXPECT_EQ(text("SELECT COUNT(*) FROM c_videos WHERE id>100"), "0");
  EXPECT_EQ(text("SELECT COUNT(*) FROM c_variants WHERE id>100"), "0");
  // Empty at the start, so both orphans write; the second's values stand. A video with its own keeps them.
  EXPECT_EQ(text("SELECT song_id || ' ' || length_sec FROM c_videos WHERE id=1"), "3 30.5");
  EXPECT_EQ(text("SELECT song_id || ' ' || length_sec FROM c_videos WHERE id=2"), "1 12.0");
  ASSERT_EQ(fold(), std::uint64_t{0}) << "a second run finds nothing to fold";
}

// Each synced video folds whole: a failure part-way leaves it as it was, and the next run folds it.
TEST_F(FoldTest, AFailedFoldLeavesTheSyncedVideoWhole) {
  sql(target(1, kHook, kT0) + target(2, "Wait for the synth to come in on this one", kT0) + orphan(1, kHook, kT0) +
      orphan(2, "Wait for the synth to come in on this one", kT0, "instagram", "20", "NULL") +
      "CREATE TRIGGER no_delete BEFORE DELETE ON c_videos WHEN old.id=102 BEGIN SELECT RAISE(ABORT, 'kept by a test'); "
      "END;");
  const std::string before = dump(2);
  ASSERT_NE(before.find("https://ig.test/102"), std::string::npos) << before;
  auto r = fold();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("kept by a test"), std::string::npos) << r.error();
  EXPECT_EQ(placed(), "101@1 102@102");
  EXPECT_EQ(text("SELECT COUNT(*) FROM c_videos WHERE id=101"), "0");
  EXPECT_EQ(dump(2), before);
  EXPECT_EQ(text("SELECT COALESCE(length_sec, 'none') FROM c_videos WHERE id=2"), "none");

  // Inside a caller's transaction the savepoint nests; the folded video survives its commit.
  sql("DROP TRIGGER no_delete;");
  {
    auto c = lib->conn.lock();
    ASSERT_TRUE(c->exec("BEGIN"));
    auto again = content::merge_manual_meta(*c);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, 1u);
    ASSERT_TRUE(c->exec("COMMIT"));
  }
  EXPECT_EQ(placed(), "101@1 102@2");
  EXPECT_EQ(text("SELECT length_sec FROM c_videos WHERE id=2"), "20.0");
}

// The probe of the test builds, against the loopback program with a fixture written by sqlite3.
TEST(FoldWeb, ProbeFoldsUnderTheLock) {
  TempDir home;
  testing::WebProcess web(home, {{"KELDRIN_TEST_COMMANDS", "1"}});
  ASSERT_GT(web.port(), 0) << web.stderr_text();
  std::filesystem::path db;
  for (auto& e : std::filesystem::recursive_directory_iterator(home / "data"))
    if (e.path().filename() == "library.db") db = e.path();
  ASSERT_FALSE(db.empty());
  auto out = process::run({"sqlite3", "-cmd", ".timeout 5000", db.string(), target(1, kHook, kT0) + orphan(1, kHook, kT0)});
  ASSERT_TRUE(out && out->exit_code == 0) << (out ? out->err : out.error());
  EXPECT_EQ(web.ipc("test_merge_manual_meta"), std::make_pair(200, Json(1)));
  EXPECT_EQ(web.ipc("test_merge_manual_meta"), std::make_pair(200, Json(0)));
}

}  // namespace
}  // namespace keldrin

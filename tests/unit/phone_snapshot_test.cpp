// The phone snapshot's loaders and document, read from a real library.
#include <gtest/gtest.h>

#include <fstream>

#include "core/fileio.h"
#include "phone/phone.h"
#include "test_app.h"

namespace keldrin {
namespace {

// Each test gets a library opened through the test app, fills its tables with plain SQL and then
// reads it back through phone::versions, phone::latest_metrics or phone::build. The helpers take
// the connection lock themselves and give it up on return, so a test that holds its own guard runs
// statements on that guard instead of calling sql() or doc().
class PhoneSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    lib = app.open_library();
    // A fatal failure in SetUp keeps the test body from running, so the helpers can use lib
    // without checking it.
    ASSERT_TRUE(lib);
  }
  void sql(const std::string& text) {
    auto c = lib->conn.lock();
    auto r = c->exec(text);
    // ASSERT leaves this helper, not the calling test, which goes on with whatever rows exist. The
    // SQL is printed because many tests pass several statements in one string.
    ASSERT_TRUE(r) << r.error() << "\n" << text;
  }
  // Hands back the whole Result, so a test can check the error text of a build that is expected to
  // fail; doc() is for builds that must succeed.
  Result<Json> build() {
    auto c = lib->conn.lock();
    return phone::build(*c, lib->events_path);
  }
  // A failed build is recorded with EXPECT, since ASSERT can't be used in a function that returns
  // a value. The caller then gets a null Json.
  Json doc() {
    auto d = build();
    EXPECT_TRUE(d) << d.error();
    return d ? *d : Json();
  }
  // Counts the lines of the event file, so that two calls show whether something was appended in
  // between. A file that can't be opened counts as 0.
  std::size_t event_lines() {
    std::ifstream f(lib->events_path);
    std::size_t n = 0;
    for (std::string line; std::getline(f, line);) ++n;
    return n;
  }
  // Declared before lib, so the fixture's reference to the library is dropped before the app is
  // destroyed.
  testing::TestApp app;
  std::shared_ptr<Library> lib;
};

TEST_F(PhoneSnapshot, EmptyLibrary) {
  const Json d = doc();
  std::vector<std::string> keys;
  // Items come out in key order, so one comparison with a sorted list catches a missing key as
  // well as an extra one.
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"artist", "at", "content", "game", "songs", "stages",
                                            "stats_synced_at", "tz", "v"}));
  EXPECT_EQ(dump(d["content"]), R"({"queue":[],"recent":[],"to_post":[]})");
  EXPECT_EQ(dump(d["artist"]), R"({"config":{},"days":[],"snapshots":[]})");
  EXPECT_EQ(d["songs"], Json::array());
  // No stages are stored in the settings here, so this is the built-in ladder, in order.
  EXPECT_EQ(d["stages"], Json({"Idea", "Sketch / Drop", "Arrangement", "Sound Design Polish", "Mixdown",
                               "Master", "Ready", "Released"}));
  EXPECT_EQ(d["stats_synced_at"], nullptr);
  EXPECT_EQ(d["v"], 1);
  EXPECT_TRUE(d["at"].is_number_integer());
  // Pins the unit to milliseconds: the present time in seconds is about a thousand times smaller
  // and would fail.
  EXPECT_GT(d["at"].get<std::int64_t>(), 1'700'000'000'000);
  EXPECT_TRUE(d["tz"].is_string());
  for (const char* k : {"achievements", "quests", "streak", "xp"}) EXPECT_TRUE(d["game"].contains(k)) << k;
  // Together with the loop above, a size of four rules out any further key.
  EXPECT_EQ(d["game"].size(), 4u);
}

TEST_F(PhoneSnapshot, Loaders) {
  // Posts 105 and 101 are inserted in reverse id order. Version 13 has no post, so it gets no row
  // but still counts towards its video. Hook 99 and video 404 don't exist, which is why foreign
  // keys are switched off for those inserts: version 12 must survive with an empty hook, while
  // version 40 must vanish although its post is published.
  sql(R"(
    INSERT INTO c_songs(id, title, created_at) VALUES (1, 'Titled', 0);
    INSERT INTO c_hooks(id, text, created_at) VALUES (1, 'the hook', 0);
    INSERT INTO c_videos(id, source_path, song_id, sound, length_sec, winner, lib_archived, created_at) VALUES
      (1, '/1', 1, 'a sound', 12.5, 1, 0, 0),
      (2, '/2', NULL, 'a sound', NULL, 0, 1, 0),
      (3, '/3', NULL, '', NULL, 0, 0, 0);
    INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption, public_url) VALUES
      (10, 1, 1, 1, 'cap', 'https://x/10'),
      (11, 1, NULL, 2, '', 'http://x/11'),
      (13, 1, NULL, 4, '', NULL),
      (20, 2, NULL, 1, '', ''),
      (30, 3, NULL, 1, '', NULL);
    INSERT INTO c_posts(id, variant_id, platform, post_type, status, scheduled_at_utc, published_at_utc) VALUES
      (105, 10, 'tiktok', 'reel', 'published', 1000, 2000),
      (101, 10, 'instagram', 'trial_reel', 'scheduled', 3000, NULL),
      (110, 11, 'youtube', 'short', 'draft', NULL, NULL),
      (120, 20, 'tiktok', 'reel', 'removed', NULL, NULL),
      (130, 30, 'tiktok', 'reel', 'published', NULL, 5000);
    PRAGMA foreign_keys=OFF;
    INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption, public_url) VALUES (12, 1, 99, 3, '', 'HTTPS://x/12');
    INSERT INTO c_variants(id, video_id, variant_no) VALUES (40, 404, 1);
    INSERT INTO c_posts(id, variant_id, platform, post_type, status) VALUES (140, 40, 'tiktok', 'reel', 'published');
    INSERT INTO c_posts(id, variant_id, platform, post_type, status, scheduled_at_utc, published_at_utc) VALUES
      (112, 12, 'facebook', 'reel', 'failed', NULL, 4000);
    PRAGMA foreign_keys=ON;
    INSERT INTO c_metrics(id, post_id, captured_at_utc, views, watch_pct, likes, comments, shares, saves) VALUES
      (1, 105, 10, 1, 0.1, 1, 1, 1, 1),
      (3, 105, 20, 3, 0.3, 3, 3, 3, 3),
      (2, 105, 20, 2, 0.2, 2, 2, 2, 2),
      (4, 101, 5, 7, NULL, 7, 7, 7, 7),
      (5, 101, 9, NULL, NULL, NULL, NULL, NULL, NULL);
  )");
  // This guard lives to the end of the test, so the deletes further down go through c->exec and
  // not through sql().
  auto c = lib->conn.lock();
  auto vers = phone::versions(*c);
  ASSERT_TRUE(vers) << vers.error();
  // The expected form of one version: no is its variant number, nvers how many versions its video
  // has, and posts holds pairs of post id and time.
  struct Row {
    std::int64_t id, no, nvers;
    const char *hook, *song;
    std::optional<double> length;
    std::optional<std::string> url;
    bool winner, archived;
    std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> posts;
  };
  const std::vector<Row> want = {
      {10, 1, 4, "the hook", "Titled", 12.5, "https://x/10", true, false, {{101, 3000}, {105, 2000}}},
      {11, 2, 4, "", "Titled", 12.5, std::nullopt, true, false, {{110, std::nullopt}}},
      {12, 3, 4, "", "Titled", 12.5, std::nullopt, true, false, {{112, 4000}}},
      {20, 1, 1, "", "a sound", std::nullopt, std::nullopt, false, true, {{120, std::nullopt}}},
      {30, 1, 1, "", "", std::nullopt, std::nullopt, false, false, {{130, 5000}}},
  };
  // Fatal, because the loop below indexes the result by the length of the expected list.
  ASSERT_EQ(vers->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& v = (*vers)[i];
    const auto& w = want[i];
    SCOPED_TRACE(w.id);
    EXPECT_EQ(v.id, w.id);
    EXPECT_EQ(v.no, w.no);
    EXPECT_EQ(v.nvers, w.nvers) << "a version without posts still counts";
    EXPECT_EQ(v.hook, w.hook);
    EXPECT_EQ(v.song, w.song);
    EXPECT_EQ(v.length, w.length);
    EXPECT_EQ(v.url, w.url);
    EXPECT_EQ(v.winner, w.winner);
    EXPECT_EQ(v.archived, w.archived);
    std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> posts;
    for (const auto& p : v.posts) posts.emplace_back(p.id, p.at);
    EXPECT_EQ(posts, w.posts);
  }
  EXPECT_EQ((*vers)[0].posts[0].platform, "instagram");
  EXPECT_EQ((*vers)[0].posts[0].post_type, "trial_reel");
  EXPECT_EQ((*vers)[0].posts[0].status, "scheduled");

  auto m = phone::latest_metrics(*c);
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->size(), 2u);
  // Rows 3 and 2 share the newest capture time, 20, and row 3 was inserted first, so neither time
  // nor insertion order alone would settle it.
  EXPECT_EQ(m->at(105), (phone::Metrics{3.0, 0.3, 3.0, 3.0, 3.0, 3.0})) << "the higher id of the newest rows";
  // The older row of post 101 holds sevens, and they must not fill the gaps of the newer one.
  EXPECT_EQ(m->at(101), phone::Metrics{}) << "an all-null newest row";

  // Rows that refer to others go first, as foreign keys are on again.
  ASSERT_TRUE(c->exec("DELETE FROM c_metrics; DELETE FROM c_posts; DELETE FROM c_variants;"));
  EXPECT_TRUE(phone::versions(*c)->empty());
  EXPECT_TRUE(phone::latest_metrics(*c)->empty());
}

TEST_F(PhoneSnapshot, UnreadableRowsAreSkippedAndMissingTablesFail) {
  // SQLite keeps text that isn't a number as text even in an integer column, which is how 'two',
  // 'soon' and 'many' get in. Version 2 falls out together with its post, post 3 falls out of
  // version 1, and the metrics of post 1 are lost, while the rest still loads.
  sql(R"(
    INSERT INTO c_videos(id, source_path, created_at) VALUES (1, '/1', 0);
    INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES (1, 1, 1, ''), (2, 1, 'two', '');
    INSERT INTO c_posts(id, variant_id, platform, post_type, status) VALUES
      (1, 1, 'tiktok', 'reel', 'published'), (2, 2, 'tiktok', 'reel', 'published'),
      (3, 1, 'tiktok', 'reel', 'published');
    UPDATE c_posts SET scheduled_at_utc = 'soon' WHERE id = 3;
    INSERT INTO c_metrics(post_id, captured_at_utc, views) VALUES (1, 1, 'many'), (3, 1, 5);
  )");
  {
    // The block ends the guard before sql() locks the connection again.
    auto c = lib->conn.lock();
    auto vers = phone::versions(*c);
    ASSERT_TRUE(vers) << vers.error();
    ASSERT_EQ(vers->size(), 1u);
    EXPECT_EQ((*vers)[0].posts.size(), 1u);
    auto m = phone::latest_metrics(*c);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size(), 1u);
    // Post 3 has metrics although its own row can't be read, since the two loaders don't depend on
    // each other.
    EXPECT_TRUE(m->contains(3));
  }
  sql("DROP TABLE artist_days");
  auto d = build();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "no such table: artist_days");
  // artist_days is still missing at this point, yet the error now names c_metrics: the metrics are
  // read before the artist tables, and the first failure ends the build.
  sql("DROP TABLE c_metrics");
  d = build();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "no such table: c_metrics");
}

TEST_F(PhoneSnapshot, Artist) {
  // The day numbers are padded with zeros, so sorting the dates as text equals sorting by i.
  sql(R"(
    INSERT INTO artist_meta(key, value) VALUES ('config', '{bad');
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)
    INSERT INTO artist_snapshots(date, data) SELECT printf('2026-01-%03d', i), printf('{"i":%d,"b":[2,1]}', i) FROM n;
    UPDATE artist_snapshots SET data = 'not json' WHERE date = '2026-01-050';
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20)
    INSERT INTO artist_days(date, data) SELECT printf('2026-02-%02d', i), printf('{"z":1,"a":%d}', i) FROM n;
  )");
  Json d = doc();
  EXPECT_EQ(d["artist"]["config"], Json::object());
  const Json& snaps = d["artist"]["snapshots"];
  // The newest 90 rows are taken first, i from 100 down to 11, and the unreadable row 50 is
  // dropped afterwards, which leaves 89.
  ASSERT_EQ(snaps.size(), 89u) << "the 91st row does not stand in";
  EXPECT_EQ(snaps[0]["i"], 100);
  EXPECT_EQ(snaps[88]["i"], 11);
  const Json& days = d["artist"]["days"];
  ASSERT_EQ(days.size(), 14u);
  EXPECT_EQ(dump(days[0]), R"({"a":20,"z":1})") << "stored objects come out with sorted keys";
  // Of 20 days the newest 14 remain, from 20 down to 7.
  EXPECT_EQ(days[13]["a"], 7);

  // A readable config comes through whole, with the nested null kept and the inner keys sorted as
  // well.
  sql(R"(UPDATE artist_meta SET value = '{"goal":{"reels":3,"b":null}}' WHERE key = 'config')");
  EXPECT_EQ(dump(doc()["artist"]["config"]), R"({"goal":{"b":null,"reels":3}})");
}

TEST_F(PhoneSnapshot, Songs) {
  // Songs 3 and 4 must stay out, being hidden and grouped. Busy adds up its sessions to 400 + 600
  // = 1000 ms, takes the later end, 3000, and counts its two open tasks. Session s3 has no song
  // and must not show up anywhere.
  sql(R"(
    INSERT INTO songs(id, name, folder, group_key, created_at, favorite, pinned, hidden, grp, stage) VALUES
      (1, 'Plain', '/a', 'a', 0, 0, 0, 0, '', ''),
      (2, 'Busy', '/b', 'b', 0, 1, 1, 0, '', 'Mixdown'),
      (3, 'Hidden', '/c', 'c', 0, 0, 0, 1, '', ''),
      (4, 'Grouped', '/d', 'd', 0, 0, 0, 0, 'EP', '');
    UPDATE songs SET release_date = '2026-03-01' WHERE id = 2;
    INSERT INTO sessions(id, song_id, started_at, ended_at, active_ms) VALUES
      ('s1', 2, 0, 1000, 400), ('s2', 2, 0, 3000, 600), ('s3', NULL, 0, 9000, 5);
    INSERT INTO tasks(song_id, text, done, created_at) VALUES (2, 'a', 0, 0), (2, 'b', 0, 0), (2, 'c', 1, 0);
    INSERT INTO settings(key, value) VALUES ('content', '{"stats_synced_at":1700000000000,"tz":"  Europe/Berlin "}');
  )");
  const Json d = doc();
  // Plain comes first although Busy is a pinned favourite, so neither flag moves a song up.
  EXPECT_EQ(
      dump(d["songs"]),
      R"([{"fav":false,"last":null,"ms":0,"name":"Plain","pinned":false,"release":null,"stage":"","tasks":0},)"
      R"({"fav":true,"last":3000,"ms":1000,"name":"Busy","pinned":true,"release":"2026-03-01","stage":"Mixdown","tasks":2}])");
  EXPECT_EQ(dump(d["stats_synced_at"]), "1700000000000");
  EXPECT_EQ(d["tz"], "Europe/Berlin");
}

TEST_F(PhoneSnapshot, RepeatsOverUnchangedDataAndLogsAwardsWithoutEvents) {
  const std::int64_t now = now_ms();
  // A thousand sessions, one per hour going back about 41 days, each with 5 points and 10 to 59
  // minutes.
  sql("INSERT INTO events(id, type, at, xp, data) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
      "FROM n "
      "WHERE i < 1000) SELECT 'e' || i, 'session_ended', " +
      std::to_string(now) + " - i * 3600000, 5, printf('{\"minutes\":%d}', 10 + i % 50) FROM n");
  sql(R"(
    INSERT INTO c_videos(id, source_path, created_at) VALUES (1, '/1', 0);
    INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES (1, 1, 1, 'Out now');
    INSERT INTO c_posts(id, variant_id, platform, post_type, status, published_at_utc) VALUES
      (1, 1, 'tiktok', 'reel', 'published', )" +
      std::to_string(now - 86'400'000) + ");");
  // Taken after the inserts, so the difference is what the build itself adds.
  const std::size_t before = event_lines();
  const Json first = doc();
  EXPECT_GT(event_lines(), before) << "the evaluation logged its awards";
  ASSERT_TRUE(first["game"].is_object());
  bool unlocked = false;
  for (const auto& a : first["game"]["achievements"])
    if (a["key"] == "first_session" && !a["unlocked_at"].is_null()) unlocked = true;
  EXPECT_TRUE(unlocked) << dump(first["game"]["achievements"]);
  EXPECT_EQ(first["content"]["to_post"].size(), 1u);
  // The first build has already logged its awards, so these two start from the same data. The
  // build time is the one field allowed to differ, hence the nulls.
  Json a = doc(), b = doc();
  a["at"] = nullptr;
  b["at"] = nullptr;
  EXPECT_EQ(dump(a), dump(b));
  // Awards logged during a build must not be announced to the app's listeners.
  EXPECT_TRUE(app.events().empty());
}

}  // namespace
}  // namespace keldrin

// The content state: the whole content store in one answer, on a small store whose rows are the
// cases, on hostile rows written behind the program's back, and through keldrin-web on a large store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "command_fixture.h"
#include "content/settings.h"
#include "content/state.h"
#include "content_store.h"
#include "core/process.h"
#include "library/settings.h"
#include "test_util.h"
#include "web_process.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using testing::CommandTest;
using testing::WebProcess;

// `text` gives the answer as a host receives it and `state` parses that text back, so checks made
// through `state` cover the JSON writer as well. `fill` and `put` lock the connection for their
// own call only, leaving it free when the answer is built from the library.
class ContentStateTest : public CommandTest {
 protected:
  void fill() {
    auto c = lib->conn.lock();
    ASSERT_TRUE(content_store::fill_small(*c, files));
  }
  void put(const std::string& key, const Json& value) {
    auto c = lib->conn.lock();
    ASSERT_TRUE(setup::put(*c, key, value));
  }
  // The answer's text, as the command hands it to a host.
  std::string text() {
    auto r = content::content_state(*lib);
    EXPECT_TRUE(r) << r.error();
    std::string out;
    if (r) write_json(out, *r);
    return out;
  }
  Json state() {
    std::string t = text();
    auto j = parse_json(t);
    EXPECT_TRUE(j) << t.substr(0, 300);
    return j ? *j : Json();
  }
  // Runs SQL through the sqlite3 program, as another writer of the file would.
  void sqlite3(const std::string& sql) {
    // The sqlite3 program checks no foreign keys by default, so it can write a post with no real
    // version behind it. The timeout gives it 5 seconds to get the file's lock.
    auto out = process::run({"sqlite3", "-cmd", ".timeout 5000", (app.data_dir() / "library.db").string(), sql});
    ASSERT_TRUE(out && out->exit_code == 0) << sql << ": " << (out ? out->err : out.error());
  }
  static const Json* post(const Json& state, std::int64_t id) {
    // Searches through all videos and versions, as a post hangs only under its own version. The
    // pointer goes into `state`, which must outlive it; null means the answer leaves the post out.
    for (auto& v : state["videos"])
      for (auto& n : v["variants"])
        for (auto& p : n["posts"])
          if (p["id"] == id) return &p;
    return nullptr;
  }

  fs::path files = tmp / "files";
};

TEST_F(ContentStateTest, GoldenAnswerOnTheSmallStore) {
  fill();
  // The string "true" is no saved token, so `token_set` is expected false. The `remote` inside
  // this setting must neither fill the answer's own `remote` nor show among its settings.
  put("content", {{"remote", {{"at", 1}}}, {"token_saved", "true"}, {"watch_dir", files.string()}});
  std::string t = text();
  Json got = *parse_json(t);

  // `@` stands for the folder of the test's files. Lists have a fixed order: songs and library
  // songs by title without regard to case, videos from newest to oldest, and version 3's posts as
  // 3, 1, 2. `exists`, `path_ok` and `original_ok` follow the disk, so version 2 has a path and
  // still gets false. A post without a snapshot has no `metrics` key, while a missing figure
  // inside one is null.
  std::string expected_text = R"({
    "hook_count": 1, "legacy": false, "library_songs": ["alpha", "Beta"],
    "remote": {"at": null, "posts": []},
    "songs": [
      {"cta_line": null, "id": 2, "keyword": null, "library_song_id": null, "title": "empty song", "videos": 0},
      {"cta_line": "DM me {keyword}", "id": 1, "keyword": "drive", "library_song_id": 1, "title": "Night Drive", "videos": 2}],
    "token_set": false, "watch_ok": true,
    "videos": [
      {"archived": false, "created_at": 3000, "environment": "studio", "exists": true, "format": "vertical", "id": 1,
       "imported": false, "length": 12.5, "original": "@/orig1.mov", "original_ok": true, "path": "@/clip1.mp4",
       "song": "Night Drive", "song_id": 1, "sound": "original", "status": "posted", "winner": true, "variants": [
        {"caption": "first\nline", "cta": null, "hook": "live hook", "id": 1, "no": 1, "path": null, "path_ok": false,
         "public_url": null, "replaced_by": 2, "video_id": 1, "posts": [
          {"caption": "first", "error": null, "id": 4, "metricool_post_id": null, "permalink": null, "platform": "tiktok",
           "platform_media_id": null, "post_type": "post", "published_at": null, "scheduled_at": 100,
           "status": "scheduled", "variant_id": 1, "yt_title": ""}]},
        {"caption": "second", "cta": "Link in bio", "hook": null, "id": 2, "no": 2, "path": "@/v2.mp4", "path_ok": false,
         "public_url": null, "replaced_by": null, "video_id": 1, "posts": []},
        {"caption": "third", "cta": "", "hook": "archived hook", "id": 3, "no": 3, "path": "@/v3.mp4", "path_ok": true,
         "public_url": "https://cdn.test/3.mp4", "replaced_by": null, "video_id": 1, "posts": [
          {"caption": "third", "error": null, "id": 3, "metricool_post_id": null, "permalink": null,
           "platform": "instagram", "platform_media_id": null, "post_type": "reel", "published_at": 4000,
           "scheduled_at": null, "status": "published", "variant_id": 3, "yt_title": "",
           "metrics": {"at": 8500, "avg_watch": 2.0, "comments": null, "likes": 3, "saves": null, "shares": null,
                       "skip_rate": null, "views": 30, "watch_pct": 50.0}},
          {"caption": "third", "error": null, "id": 1, "metricool_post_id": 77, "permalink": "https://t.test/1",
           "platform": "tiktok", "platform_media_id": "tt1", "post_type": "post", "published_at": 5000,
           "scheduled_at": 5000, "status": "published", "variant_id": 3, "yt_title": "",
           "metrics": {"at": 9000, "avg_watch": 4.5, "comments": 2, "likes": 6, "saves": 4, "shares": 3,
                       "skip_rate": null, "views": 150, "watch_pct": 42.0}},
          {"caption": "third", "error": "Upload refused", "id": 2, "metricool_post_id": null, "permalink": null,
           "platform": "youtube", "platform_media_id": null, "post_type": "post", "published_at": null,
           "scheduled_at": 6000, "status": "failed", "variant_id": 3, "yt_title": "Third #shorts"}]}]},
      {"archived": false, "created_at": 2000, "environment": "studio", "exists": false, "format": "vertical", "id": 2,
       "imported": true, "length": 30.0, "original": null, "original_ok": false, "path": "@/clip2.mp4",
       "song": "Night Drive", "song_id": 1, "sound": "original", "status": "inbox", "winner": false, "variants": []},
      {"archived": true, "created_at": 1000, "environment": "studio", "exists": false, "format": "vertical", "id": 3,
       "imported": false, "length": null, "original": "@/gone.mov", "original_ok": false, "path": "@/missing.mp4",
       "song": null, "song_id": null, "sound": "original", "status": "inbox", "winner": false, "variants": []}]
  })";
  // Each search starts at the front again, so the folder's path must itself hold no `@`, or the
  // loop would never end.
  for (std::size_t at; (at = expected_text.find('@')) != std::string::npos;) expected_text.replace(at, 1, files.string());
  Json expected = *parse_json(expected_text);

  Json settings;
  {
    auto c = lib->conn.lock();
    settings = content::settings(*c);
  }
  // The settings are compared with what `content::settings` gives, less `remote`, so the defaults
  // need no copy in the expected text.
  settings.erase("remote");
  ASSERT_FALSE(got["settings"].contains("remote"));
  EXPECT_EQ(got["settings"], settings);
  got.erase("settings");
  EXPECT_EQ(got, expected) << got.dump(1);

  // Keys in byte order, integers as integers, floats with their point: the text is what a sorted
  // JSON printer makes of it.
  EXPECT_EQ(t, dump(*parse_json(t)));
  // Json compares 42 and 42.0 as equal, so only the text can show which form was written.
  EXPECT_NE(t.find(R"("views":150,"watch_pct":42.0})"), std::string::npos);
  EXPECT_NE(t.find(R"("created_at":3000,)"), std::string::npos);
}

TEST_F(ContentStateTest, EmptyStoreAndTheTopLevelFlags) {
  Json s = state();
  EXPECT_EQ(s["songs"], Json::array());
  EXPECT_EQ(s["library_songs"], Json::array());
  EXPECT_EQ(s["videos"], Json::array());
  EXPECT_EQ(s["hook_count"], 0);
  EXPECT_EQ(s["remote"], Json::parse(R"({"at":null,"posts":[]})"));
  EXPECT_TRUE(s["settings"]["min_gap_min"].is_number_integer());
  EXPECT_EQ(s["settings"]["winner_mult"], 1.5);

  fs::create_directories(files);
  content_store::touch_file(files / "a.txt");
  // A saved token is only the JSON value true, not 1. `watch_dir` is stripped of the spaces around
  // it and has to name an existing folder: a plain file, an empty text, a missing folder and the
  // number 7 all give false.
  struct Case {
    Json content;
    bool token_set, watch_ok;
  } cases[] = {
      {{{"token_saved", true}, {"watch_dir", "  " + files.string() + "  "}}, true, true},
      {{{"token_saved", false}, {"watch_dir", (files / "a.txt").string()}}, false, false},
      {{{"token_saved", 1}, {"watch_dir", ""}}, false, false},
      {{{"watch_dir", (files / "none").string()}}, false, false},
      {{{"watch_dir", 7}}, false, false},
  };
  for (auto& c : cases) {
    put("content", c.content);
    Json got = state();
    EXPECT_EQ(got["token_set"], c.token_set) << c.content.dump();
    EXPECT_EQ(got["watch_ok"], c.watch_ok) << c.content.dump();
  }
  put("legacy", true);
  // A remote schedule that parses is passed on as stored, the extra key `zz` and its float
  // included.
  put("content_remote", Json::parse(R"({"at":5,"posts":[{"at":9,"networks":[{"network":"tiktok"}]}],"zz":1.25})"));
  Json got = state();
  EXPECT_EQ(got["legacy"], true);
  EXPECT_EQ(got["remote"], Json::parse(R"({"at":5,"posts":[{"at":9,"networks":[{"network":"tiktok"}]}],"zz":1.25})"));
}

// Rows another program wrote, each applied to a fresh small store.
TEST_F(ContentStateTest, HostileRows) {
  fill();
  // `sql` is applied by the sqlite3 program, then `check` gets the parsed answer. The rule behind
  // the cases: an infinite figure becomes null, a row with text where a number is needed is left
  // out with what hangs under it, and an unusable remote schedule gives the empty default.
  struct Case {
    const char* name;
    const char* sql;
    std::function<void(const Json&)> check;
  } cases[] = {
      {"text views on the only latest snapshot", "UPDATE c_metrics SET views='many' WHERE id=5",
       [&](const Json& s) {
         // 'many' cannot become a number, so SQLite keeps it as text in the column. The snapshot
         // drops out and post 3 stays, without a `metrics` key.
         ASSERT_TRUE(post(s, 3));
         EXPECT_FALSE(post(s, 3)->contains("metrics"));
         // Post 1 has two latest snapshots. Row 3 wins with 150 here; once the next case spoils
         // its views, the other one answers with 100.
         EXPECT_EQ((*post(s, 1))["metrics"]["views"], 150);
       }},
      {"text views on one of two latest snapshots", "UPDATE c_metrics SET views='many' WHERE id=3",
       [&](const Json& s) { EXPECT_EQ((*post(s, 1))["metrics"]["views"], 100); }},
      {"infinite average watch", "UPDATE c_metrics SET avg_watch_sec=9e999, watch_pct=-9e999 WHERE id=3",
       [&](const Json& s) {
         // 9e999 overflows to infinity, which JSON cannot express. Only the two figures turn null;
         // the snapshot keeps its 150 views.
         EXPECT_TRUE((*post(s, 1))["metrics"]["avg_watch"].is_null());
         EXPECT_TRUE((*post(s, 1))["metrics"]["watch_pct"].is_null());
         EXPECT_EQ((*post(s, 1))["metrics"]["views"], 150);
       }},
      {"text version of a post", "UPDATE c_posts SET variant_id='three' WHERE id=1",
       [&](const Json& s) {
         // The post no longer belongs to a version and disappears; posts 2 and 3 of the same
         // version are untouched.
         EXPECT_FALSE(post(s, 1));
         EXPECT_TRUE(post(s, 2) && post(s, 3) && post(s, 4));
       }},
      {"text creation time of a video", "UPDATE c_videos SET created_at='soon' WHERE id=1",
       [&](const Json& s) {
         // Video 1 goes with its versions and posts, post 4 among them, so video 2 moves to the
         // front.
         ASSERT_EQ(s["videos"].size(), 2u);
         EXPECT_EQ(s["videos"][0]["id"], 2);
         EXPECT_FALSE(post(s, 4));
       }},
      {"a remote schedule nested 300 deep",
       "INSERT INTO settings(key, value) VALUES('content_remote', printf('%.*c', 300, '[') || printf('%.*c', 300, ']'))",
       [&](const Json& s) { EXPECT_EQ(s["remote"], Json::parse(R"({"at":null,"posts":[]})")); }},
      {"a remote schedule that is not JSON", "INSERT INTO settings(key, value) VALUES('content_remote', '{\"at\":')",
       [&](const Json& s) { EXPECT_EQ(s["remote"], Json::parse(R"({"at":null,"posts":[]})")); }},
      {"invalid UTF-8 in a path and a title",
       "UPDATE c_videos SET source_path=CAST(x'2f782fff2e6d7034' AS TEXT) WHERE id=3;"
       "UPDATE c_songs SET title=CAST(x'4e69676874c3' AS TEXT) WHERE id=1",
       [&](const Json& s) {
         // Each broken byte sequence becomes one U+FFFD: here a byte that can never occur in
         // UTF-8, and in the title below a two-byte character cut off at the end.
         EXPECT_EQ(s["videos"][2]["path"], "/x/\xEF\xBF\xBD.mp4");
         EXPECT_EQ(s["videos"][0]["song"], "Night\xEF\xBF\xBD");
       }},
  };
  const std::string pristine = text();
  const fs::path copy = tmp / "pristine.db";
  {
    auto c = lib->conn.lock();
    // `VACUUM INTO` writes a complete copy to a new file, which must not exist yet. It is taken
    // before the first case and only read afterwards.
    ASSERT_TRUE(c->execute("VACUUM INTO ?1", copy.string()));
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to the small store: the copy made before any case.
    {
      auto conn = lib->conn.lock();
      // Rows go children first and come back parents first, so foreign keys hold at each step. The
      // setting is only deleted, because the small store has none.
      ASSERT_TRUE(conn->exec("DELETE FROM c_metrics; DELETE FROM c_posts; DELETE FROM c_variants; DELETE FROM c_videos;"
                             "DELETE FROM c_songs; DELETE FROM c_hooks; DELETE FROM songs;"
                             "DELETE FROM settings WHERE key='content_remote'"));
      ASSERT_TRUE(conn->execute("ATTACH ?1 AS p", copy.string()));
      // `SELECT *` relies on both files having the same columns in the same order, as a copy of
      // this file does. Without the DETACH the next round could not attach `p` again.
      ASSERT_TRUE(conn->exec("INSERT INTO songs SELECT * FROM p.songs; INSERT INTO c_songs SELECT * FROM p.c_songs;"
                             "INSERT INTO c_hooks SELECT * FROM p.c_hooks; INSERT INTO c_videos SELECT * FROM p.c_videos;"
                             "INSERT INTO c_variants SELECT * FROM p.c_variants; INSERT INTO c_posts SELECT * FROM p.c_posts;"
                             "INSERT INTO c_metrics SELECT * FROM p.c_metrics; DETACH p"));
    }
    ASSERT_EQ(text(), pristine);
    sqlite3(c.sql);
    std::string t = text();
    auto s = parse_json(t);
    ASSERT_TRUE(s) << t.substr(0, 300);
    c.check(*s);
  }
}

TEST_F(ContentStateTest, AMissingTableFailsTheWholeAnswer) {
  fill();
  // A part of the store that cannot be read gives SQLite's error and no partial answer.
  sqlite3("ALTER TABLE c_videos DROP COLUMN lib_archived");
  EXPECT_EQ(error("content_state"), "no such column: v.lib_archived");
  sqlite3("DROP TABLE c_hooks");
  // The column is still missing, yet this error comes first: the hooks are read before the videos.
  EXPECT_EQ(error("content_state"), "no such table: c_hooks");
}

TEST_F(ContentStateTest, ThroughTheCommandTable) {
  fill();
  Json s = ok("content_state");
  EXPECT_EQ(s["videos"].size(), 3u);
  EXPECT_EQ(s["hook_count"], 1);
  EXPECT_TRUE(app.events().empty());
}

// The large store through the loopback program, as the page asks for it.
TEST(ContentStateWeb, LargeStoreAnswersEveryRow) {
  TempDir home;
  WebProcess web(home);
  ASSERT_GT(web.port(), 0) << web.stderr_text();
  fs::path db;
  for (auto& e : fs::recursive_directory_iterator(home / "data"))
    if (e.path().filename() == "library.db") db = e.path();
  ASSERT_FALSE(db.empty());
  auto conn = db::Connection::open(db);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(content_store::fill_large(*conn, home / "files"));

  // Sixty megabytes built under AddressSanitizer on a machine running the other suites beside it.
  auto client = web.client();
  client.set_read_timeout(240, 0);
  auto r = client.Post("/ipc/content_state", "{}", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body.substr(0, 300);
  auto parsed = parse_json(r->body);
  ASSERT_TRUE(parsed);
  const Json& s = *parsed;

  std::size_t versions = 0, posts = 0;
  std::unordered_map<std::int64_t, const Json*> by_id;
  for (auto& v : s["videos"])
    for (auto& n : v["variants"]) {
      ++versions;
      for (auto& p : n["posts"]) ++posts, by_id[p["id"].get<std::int64_t>()] = &p;
    }
  auto count = [&](const char* table) {
    return static_cast<std::size_t>(**conn->query_int(std::string("SELECT COUNT(*) FROM ") + table));
  };
  EXPECT_EQ(s["videos"].size(), count("c_videos"));
  EXPECT_EQ(versions, count("c_variants"));
  EXPECT_EQ(posts, count("c_posts"));
  EXPECT_EQ(s["songs"].size(), count("c_songs"));

  std::mt19937_64 rng(56);
  for (int i = 0; i < 20; ++i) {
    // The fixed seed picks the same twenty posts on each run. The formula needs post ids from 1 to
    // `posts` without gaps; a missing one fails the lookup in `by_id`.
    std::int64_t id = 1 + static_cast<std::int64_t>(rng() % posts);
    // The same choice as the answer has to make: the latest capture, and the highest id on a tie.
    auto views = conn->query_int(
        "SELECT views FROM c_metrics WHERE post_id=?1 ORDER BY captured_at_utc DESC, id DESC LIMIT 1", id);
    ASSERT_TRUE(views && *views);
    ASSERT_TRUE(by_id.count(id)) << id;
    EXPECT_EQ((*by_id[id])["metrics"]["views"], **views) << id;
  }
  EXPECT_TRUE(s["settings"]["min_gap_min"].is_number_integer());
  EXPECT_EQ(s["settings"]["min_gap_min"], 120);
  EXPECT_TRUE(s["settings"]["winner_mult"].is_number_float());
  EXPECT_EQ(s["settings"]["winner_mult"], 1.5);

  // Its keys are already in order: jq sorting them changes nothing.
  fs::path body = home.path() / "state.json";
  std::ofstream(body, std::ios::binary) << r->body;
  // Both texts pass through jq, so any change it makes to numbers is the same in both and only key
  // order can differ.
  auto sorted = process::run({"jq", "-c", "-S", ".", body.string()});
  auto plain = process::run({"jq", "-c", ".", body.string()});
  ASSERT_TRUE(sorted && plain && sorted->exit_code == 0);
  EXPECT_TRUE(sorted->out == plain->out);
  // Rules out two equal but nearly empty outputs.
  EXPECT_GT(sorted->out.size(), 1'000'000u);
}

}  // namespace
}  // namespace keldrin

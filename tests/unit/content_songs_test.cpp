// Content songs: the title forms, the list with its results and proposed studio songs, and the
// commands that rename, link, merge and set the keyword, line and song of videos: through the
// command table, through the loopback program with its event stream, and under kill -9.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "command_fixture.h"
#include "content/songs.h"
#include "content/totals.h"
#include "core/config.h"
#include "test_util.h"
#include "web_events.h"
#include "web_process.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using testing::CommandTest;
using testing::EventLog;
using testing::WebProcess;

// Each pair goes through norm_title alone, with no database. A group runs from an opening bracket
// to the first closing one, so "a (b (c) d) e" loses "(b (c)" and the stray ")" turns into a
// space, giving "a d e". An unclosed bracket drops no text, as "x (y" shows.
TEST(ContentTitles, NormalForm) {
  // Filler words go only as whole words: "Oldies" and "Livewire" keep their letters, while "The
  // Final Remix" ends up empty. Callers must therefore expect an empty form. Case folding reaches
  // beyond ASCII, including the Greek final sigma, and an invalid UTF-8 byte acts as a gap.
  const std::pair<const char*, const char*> cases[] = {
      {"Midnight Drive (demo) [take 2]", "midnight drive"},
      {"Project 7 (old) - FINAL", "7"},
      {"The Final Remix", ""},
      {"a (b (c) d) e", "a d e"},
      {"x (y", "x y"},
      {"Oldies", "oldies"},
      {"Livewire", "livewire"},
      {"  ÉTÉ_Ⅻ ½ ΣΑΣ  wip", "été ⅻ ½ σας"},
      {"[VIP] Neon (Ableton file)", "neon"},
      {"bad \xff byte", "bad byte"},
  };
  for (auto [title, want] : cases) EXPECT_EQ(content::norm_title(title), want) << title;
}

// A run of characters outside ASCII letters and digits becomes one hyphen, so the "é" and the
// space in "Café Noir" share one. Hyphens at the ends go before the cut to 40 characters, not
// after: 39 letters plus " more" are cut just behind the hyphen, which stays. A title with nothing
// left becomes "video".
TEST(ContentTitles, Slug) {
  const std::string letters(39, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"Late Night Beats!!", "late-night-beats"},
      {"Café Noir", "caf-noir"},
      {"***", "video"},
      {"", "video"},
      {letters + " more", letters + "-"},
      {std::string(45, 'B'), std::string(40, 'b')},
      {"--Über  2 (final)--", "ber-2-final"},
  };
  for (auto& [title, want] : cases) EXPECT_EQ(content::slug(title), want) << title;
}

class ContentSongsTest : public CommandTest {
 protected:
  Json songs() { return ok("content_songs"); }
  Json song(const std::string& title) {
    // The answer is held in a local because the loop walks a reference into it; looping over
    // songs()["songs"] directly would leave that reference pointing into a destroyed temporary.
    const Json all = songs();
    for (auto& s : all["songs"])
      if (s["title"] == title) return s;
    // ADD_FAILURE marks the test failed but lets it run on, so a missing title can't pass as a
    // case that expects a null proposal.
    ADD_FAILURE() << "no song " << title;
    return Json();
  }
};

TEST_F(ContentSongsTest, Suggestions) {
  struct Studio {
    const char* name;
    // Both are pasted into the INSERT as 0 or 1.
    int active, hidden;
  };
  struct Case {
    std::vector<Studio> studio;
    const char* title;
    // A null pointer means that no proposal is expected.
    const char* want;
  };
  // The two directions of a partial match differ. The title "Sun" finds the longer studio name
  // "Sun Rise", but the studio name "Sun" is too short to be found inside "Sun Rise", while
  // "Sunset" inside "Sunset Rise" is long enough. Very short titles get nothing even on equality
  // ("7", "ab"). An equal name wins over a partial one although its row is inactive ("Night"), and
  // a studio name whose normal form is empty ("The Final") must not match everything.
  const Case cases[] = {
      {{{"Sun Rise", 1, 0}}, "Sun", "Sun Rise"},
      {{{"Sun", 1, 0}}, "Sun Rise", nullptr},
      {{{"Sunset", 1, 0}}, "Sunset Rise", "Sunset"},
      {{{"7", 1, 0}}, "7", nullptr},
      {{{"ab", 1, 0}}, "ab", nullptr},
      {{{"Remix", 1, 0}}, "", nullptr},
      {{{"Night Drive", 1, 0}, {"Night", 0, 0}}, "Night", "Night"},
      {{{"Midnight Drive", 0, 0}}, "midnight drive (demo) [v2]", "Midnight Drive"},
      {{{"beta song", 0, 0}, {"Alpha Song", 1, 0}}, "Song", "Alpha Song"},
      {{{"The Final", 1, 0}, {"Echo Chamber", 1, 0}}, "Echo", "Echo Chamber"},
      {{{"Sun Rise", 1, 1}}, "Sun", nullptr},
  };
  // The case with the hidden row has to stay last: its studio song, id 1, is still in the table
  // afterwards and the checks below the loop link to it.
  for (const auto& c : cases) {
    // Both tables are emptied so that studio songs from an earlier case can't be proposed in this
    // one; ids are given explicitly and start at 1 again.
    sql("DELETE FROM c_songs; DELETE FROM songs;");
    int id = 0;
    for (const auto& s : c.studio)
      sql(fmt::format("INSERT INTO songs(id, name, folder, group_key, created_at, active, hidden) VALUES "
                      "({0}, '{1}', '/m/{0}', '{0}', 0, {2}, {3})",
                      ++id, s.name, s.active, s.hidden));
    // Titles and names are formatted straight into the SQL text, so a new case containing a single
    // quote would break the statement.
    sql(fmt::format("INSERT INTO c_songs(title, created_at) VALUES ('{}', 0)", c.title));
    Json got = song(c.title)["suggest"];
    if (c.want)
      EXPECT_EQ(got.value("name", ""), c.want) << c.title;
    else
      EXPECT_TRUE(got.is_null()) << c.title << " got " << got.dump();
  }

  // The hidden studio song is no choice, yet a song linked to it shows its name; a linked song
  // gets no proposal, and a link to a missing row shows no name.
  sql("INSERT INTO songs(id, name, folder, group_key, created_at, active, hidden) VALUES (9, 'Sun', '/m/9', '9', 0, 1, 0);"
      "INSERT INTO c_songs(title, library_song_id, created_at) VALUES ('Sun Rise linked', 1, 0), ('Sun gone', 77, 0)");
  Json all = songs();
  // Only id 9 is offered; the hidden "Sun Rise" with id 1 is left out of the choices.
  EXPECT_EQ(all["studio"], Json::parse(R"([{"id":9,"name":"Sun"}])"));
  // Both titles would be compared with the visible "Sun" if they were unlinked. Row 77 doesn't
  // exist, yet the stored id is still reported, so a reader of the answer can tell a broken link
  // from no link.
  Json linked = song("Sun Rise linked"), gone = song("Sun gone");
  EXPECT_EQ(linked["library_name"], "Sun Rise");
  EXPECT_TRUE(linked["suggest"].is_null());
  EXPECT_TRUE(gone["library_name"].is_null());
  EXPECT_EQ(gone["library_song_id"], 77);
}

// Every case of the totals on one small store:
//   version 11: published on Instagram (latest metrics tie at t=9) and YouTube (no metrics)
//   version 12: published on TikTok with only a scheduled time, views equal to version 11's
//   version 13: draft, failed and scheduled posts with large views: in the totals, counts for nothing
//   version 14: a removed post (views count, its time does not) and a published one without metrics
//   version 15: no post; version 31: a video without a song
constexpr const char* kTotals = R"sql(
INSERT INTO songs(id, name, folder, group_key, created_at, active, hidden) VALUES (1, 'Alpha', '/m/a', 'a', 0, 1, 0);
INSERT INTO c_songs(id, title, library_song_id, created_at, dm_keyword, cta_line) VALUES
  (1, 'Song A', 1, 0, 'drop', 'DM me'), (2, 'Song B', NULL, 0, NULL, NULL);
INSERT INTO c_hooks(id, text, created_at) VALUES (1, 'the hook', 0);
INSERT INTO c_videos(id, source_path, song_id, winner, created_at) VALUES
  (1, '/v/1', 1, 1, 0), (2, '/v/2', 1, 0, 0), (3, '/v/3', NULL, 1, 0);
INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption) VALUES
  (11, 1, 1, 1, 'First riff #tag' || char(10) || 'more'), (12, 1, NULL, 2, '  Second   riff #x'),
  (13, 2, NULL, 1, 'unposted'), (14, 2, NULL, 2, 'removed one'), (15, 2, NULL, 3, 'no posts'),
  (31, 3, NULL, 1, 'songless');
INSERT INTO c_posts(id, variant_id, platform, post_type, status, scheduled_at_utc, published_at_utc) VALUES
  (1, 11, 'instagram', 'reel', 'published', NULL, 1000), (2, 11, 'youtube', 'short', 'published', 900, 800),
  (3, 12, 'tiktok', 'post', 'published', 2000, NULL),
  (4, 13, 'tiktok', 'post', 'draft', NULL, NULL), (5, 13, 'youtube', 'short', 'failed', NULL, NULL),
  (6, 13, 'instagram', 'reel', 'scheduled', 5000, NULL),
  (7, 14, 'tiktok', 'post', 'removed', NULL, 100), (8, 14, 'instagram', 'reel', 'published', NULL, 3000),
  (9, 31, 'tiktok', 'post', 'published', NULL, 4000);
INSERT INTO c_metrics(post_id, captured_at_utc, views, shares, saves) VALUES
  (1, 5, 999, 9, 9), (1, 9, 30, 1, NULL), (1, 9, 20, NULL, 2), (3, 1, 50, 0, 1),
  (4, 1, 400, 0, 0), (5, 1, 300, 0, 0), (6, 1, 300, 0, 0), (7, 1, 7, 1, 1), (9, 1, 70, 0, 0);
)sql";

// The per-version rows are checked first, then the per-song figures built on the same store, and
// last the effect of new metrics and of a missing table. The order matters, as the last step drops
// c_metrics.
TEST_F(ContentSongsTest, TotalsAndCounting) {
  sql(kTotals);
  {
    // The braces end this lock before songs() runs a command on the same library.
    auto c = lib->conn.lock();
    auto totals = content::version_totals(*c);
    ASSERT_TRUE(totals) << totals.error();
    Json got = Json::array();
    // Each version is flattened to an array so that one comparison covers every field, with null
    // for an absent song, hook or time.
    for (auto& t : *totals) {
      auto nets = t.networks;
      if (nets == "youtube,instagram") nets = "instagram,youtube";  // no promised order
      got.push_back({t.variant_id, t.video_id, t.song_id ? Json(*t.song_id) : Json(), t.hook ? Json(*t.hook) : Json(),
                     t.views, t.ss, t.first_pub_ms ? Json(*t.first_pub_ms) : Json(), nets});
    }
    // Version 11 adds both rows tied at t=9, 30 + 20 = 50 views, and ignores the older 999; its
    // shares and saves are 1 + 2 = 3 with NULL as zero, and its first time is the earlier of 1000
    // and 800. Version 13 sums 400 + 300 + 300 but has no time and no network. Version 14 takes
    // 3000, since the removed post's 100 doesn't count. Version 15 has no post and so no row.
    EXPECT_EQ(got, Json::parse(R"([
      [11, 1, 1, "the hook", 50, 3, 800, "instagram,youtube"],
      [12, 1, 1, null, 50, 1, 2000, "tiktok"],
      [13, 2, 1, null, 1000, 0, null, ""],
      [14, 2, 1, null, 7, 2, 3000, "instagram"],
      [31, 3, null, null, 70, 0, 4000, "tiktok"]])"));
  }
  // Song A counts versions 11, 12 and 14: 50 + 50 + 7 = 107 views, and 107 / 3 gives the average.
  // Version 13's 1000 views stay out. "last" is the latest of the first publication times 800,
  // 2000 and 3000. Versions 11 and 12 tie at 50 and 12 is chosen; its description has the hashtag
  // removed and the spaces collapsed. Song B shows that a song without videos still gets a row,
  // with zeros and nulls.
  EXPECT_EQ(songs()["songs"], Json::parse(R"([
    {"avg": 35.666666666666664, "best": {"desc": "Second riff", "hook": null, "variant_id": 12, "views": 50.0},
     "cta_line": "DM me", "id": 1, "keyword": "drop", "last": 3000, "library_name": "Alpha", "library_song_id": 1,
     "suggest": null, "title": "Song A", "versions": 3, "videos": 2, "views": 107.0, "winners": 1},
    {"avg": 0.0, "best": null, "cta_line": null, "id": 2, "keyword": null, "last": null, "library_name": null,
     "library_song_id": null, "suggest": null, "title": "Song B", "versions": 0, "videos": 0, "views": 0.0,
     "winners": 0}])"));

  // A later version with more views takes "best" from the tie.
  sql("INSERT INTO c_metrics(post_id, captured_at_utc, views) VALUES (8, 1, 60)");
  // Version 14 now has 7 + 60 = 67 views, the 7 coming from its removed post, and passes the 50 of
  // the other two.
  EXPECT_EQ(song("Song A")["best"], Json::parse(R"({"desc": "removed one", "hook": null, "variant_id": 14, "views": 67.0})"));

  // The database's text when a table can't be read.
  sql("DROP TABLE c_metrics");
  EXPECT_EQ(error("content_songs"), "no such table: c_metrics");
}

TEST_F(ContentSongsTest, SongNamesOnceEach) {
  // "Shared" stands in both tables and must come out once. The inactive studio song is listed, the
  // hidden one isn't.
  sql("INSERT INTO songs(id, name, folder, group_key, created_at, active, hidden) VALUES"
      " (1, 'Shared', '/m/1', '1', 0, 1, 0), (2, 'Hidden', '/m/2', '2', 0, 1, 1), (3, 'Studio only', '/m/3', '3', 0, 0, 0);"
      "INSERT INTO c_songs(title, created_at) VALUES ('Shared', 0), ('Content only', 0)");
  auto c = lib->conn.lock();
  auto names = content::song_names(*c);
  // Sorting keeps the check independent of the order in which the names are returned.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Content only", "Shared", "Studio only"}));
  // With c_songs out of reach the whole result is empty, even though the studio table could still
  // be read.
  ASSERT_TRUE(c->exec("ALTER TABLE c_songs RENAME TO c_songs_gone"));
  EXPECT_TRUE(content::song_names(*c).empty());
}

// Through the loopback program: each write gives exactly one "content-changed", a refusal none.
constexpr const char* kEdits = R"sql(
INSERT INTO songs(id, name, folder, group_key, created_at, active, hidden) VALUES
  (1, 'Studio One', '/m/1', '1', 0, 1, 0), (2, 'Studio Two', '/m/2', '2', 0, 1, 0);
INSERT INTO c_songs(id, title, library_song_id, dm_keyword, created_at) VALUES
  (1, 'summer nights', NULL, NULL, 0), (2, 'Winter', 1, NULL, 0),
  (3, 'kw drop', NULL, 'drop', 0), (4, 'kw empty', NULL, '', 0),
  (5, 'kw drop again', NULL, 'drop', 0), (6, 'kw vip', NULL, 'vip', 0),
  (7, 'linked a', 1, NULL, 0), (8, 'linked b', 2, NULL, 0), (9, 'unlinked', NULL, NULL, 0);
INSERT INTO c_videos(id, source_path, song_id, created_at) VALUES
  (1, '/v/1', 3, 0), (2, '/v/2', 3, 0), (3, '/v/3', 5, 0), (4, '/v/4', 7, 0), (5, '/v/5', 8, 0), (6, '/v/6', 1, 0);
)sql";

// A merge fills only what the target lacks: song 4 has an empty keyword and takes "drop" from song
// 3, song 6 keeps "vip", and song 9 takes its studio link from song 7, the first of its two
// sources. The answer is the number of songs merged away, so merging a song into itself gives 0
// and keeps it.
TEST(ContentSongsWeb, WritesEmitOnceRefusalsNone) {
  TempDir home;
  const fs::path data = home.path() / "data" / std::string(config::bundle_id);
  {
    // The store is created and filled in its own scope, so this handle is gone before the program
    // opens the same folder.
    auto lib = Library::open(data);
    ASSERT_TRUE(lib) << lib.error();
    ASSERT_TRUE((*lib)->conn.lock()->exec(kEdits));
  }
  WebProcess web(home, {{"KELDRIN_TEST_COMMANDS", "1"}});
  ASSERT_GT(web.port(), 0) << web.stderr_text();
  // A second connection from the test process sees only what the program has committed.
  auto db = db::Connection::open(data / "library.db");
  ASSERT_TRUE(db);
  // quote() keeps types apart: text comes back in single quotes, a number bare, and NULL as the
  // word NULL. A query that finds no row also reads as NULL, because it is used as a scalar
  // subquery; "?" stands for a query that failed.
  auto cell = [&](const std::string& q) {
    auto v = db->query_text("SELECT quote((" + q + "))");
    return v && *v ? **v : std::string("?");
  };
  // Listening has to start before the first step, or that step's event could be missed.
  EventLog events(web);

  struct Step {
    const char* command;
    Json args;
    Json answer;    // the answer, or the error text when `refused`
    // Sets both the expected status, 400 or 200, and the expected number of events, 0 or 1.
    bool refused;
    // For a refusal this shows that the old value is still there.
    const char* check;  // a query whose value must equal `want` afterwards
    const char* want;
  };
  // The steps build on each other, so order matters: the count of 5 is the nine seeded songs less
  // 3, 5, 7 and 8. Several wants are joined values: 'drop01,2' is the keyword, zero rows left of
  // song 3, and videos 1 and 2; '12' is link 1 followed by two videos. A refused title also holds
  // back the link sent with it. Calls that change nothing, such as id 404 or an empty list, still
  // succeed and emit one event. Setting a song by name ignores case, and creates and links a
  // missing one.
  const Step steps[] = {
      {"content_update_song", {{"id", 1}, {"title", "Summer Nights"}}, nullptr, false,
       "SELECT title FROM c_songs WHERE id=1", "'Summer Nights'"},
      {"content_update_song", {{"id", 1}, {"title", " wINTER "}}, "There's already a song with that name. Merge them instead.",
       true, "SELECT title FROM c_songs WHERE id=1", "'Summer Nights'"},
      {"content_update_song", {{"id", 2}, {"title", " \u3000 "}, {"librarySongId", 2}}, "A song needs a name.", true,
       "SELECT library_song_id FROM c_songs WHERE id=2", "1"},
      {"content_update_song", {{"id", 2}, {"librarySongId", 0}}, nullptr, false,
       "SELECT library_song_id FROM c_songs WHERE id=2", "NULL"},
      {"content_update_song", {{"id", 2}, {"title", "Winter!"}, {"librarySongId", 2}}, nullptr, false,
       "SELECT title || library_song_id FROM c_songs WHERE id=2", "'Winter!2'"},
      {"content_update_song", {{"id", 2}, {"librarySongId", -1}}, nullptr, false,
       "SELECT library_song_id FROM c_songs WHERE id=2", "NULL"},
      {"content_update_song", {{"id", 404}, {"title", "Nobody"}}, nullptr, false, "SELECT COUNT(*) FROM c_songs", "9"},
      {"content_merge_songs", {{"into", 4}, {"from", {3}}}, 2, false,
       "SELECT dm_keyword || (SELECT COUNT(*) FROM c_songs WHERE id=3) || (SELECT group_concat(id) FROM c_videos WHERE song_id=4) "
       "FROM c_songs WHERE id=4", "'drop01,2'"},
      {"content_merge_songs", {{"into", 6}, {"from", {5}}}, 1, false, "SELECT dm_keyword FROM c_songs WHERE id=6", "'vip'"},
      {"content_merge_songs", {{"into", 9}, {"from", {7, 8}}}, 2, false,
       "SELECT library_song_id || (SELECT COUNT(*) FROM c_videos WHERE song_id=9) FROM c_songs WHERE id=9", "'12'"},
      {"content_merge_songs", {{"into", 9}, {"from", {9}}}, 0, false, "SELECT COUNT(*) FROM c_songs WHERE id=9", "1"},
      {"content_merge_songs", {{"into", 9}, {"from", Json::array()}}, 0, false, "SELECT COUNT(*) FROM c_songs", "5"},
      {"content_set_song_keyword", {{"songId", 1}, {"keyword", " \u201CFREE\u201D "}}, nullptr, false,
       "SELECT dm_keyword FROM c_songs WHERE id=1", "'FREE'"},
      {"content_set_song_keyword", {{"songId", 1}, {"keyword", "\"drop\""}}, nullptr, false,
       "SELECT dm_keyword FROM c_songs WHERE id=1", "'drop'"},
      {"content_set_song_keyword", {{"songId", 1}, {"keyword", "'beat'"}}, nullptr, false,
       "SELECT dm_keyword FROM c_songs WHERE id=1", "'''beat'''"},
      {"content_set_song_keyword", {{"songId", 1}, {"keyword", "\u201C \u201D"}}, nullptr, false,
       "SELECT dm_keyword FROM c_songs WHERE id=1", "NULL"},
      {"content_set_song_cta", {{"songId", 1}, {"line", "  DM me {keyword}  "}}, nullptr, false,
       "SELECT cta_line FROM c_songs WHERE id=1", "'DM me {keyword}'"},
      {"content_set_song_cta", {{"songId", 1}, {"line", "   "}}, nullptr, false, "SELECT cta_line FROM c_songs WHERE id=1",
       "NULL"},
      {"content_set_videos_song", {{"videoIds", {1, 2, 99}}, {"song", "   "}}, 2, false,
       "SELECT COUNT(*) FROM c_videos WHERE song_id IS NULL", "2"},
      {"content_set_videos_song", {{"videoIds", Json::array()}, {"song", " studio two "}}, 0, false,
       "SELECT title || library_song_id FROM c_songs WHERE title='studio two'", "'studio two2'"},
      {"content_set_videos_song", {{"videoIds", {1, 6}}, {"song", "SUMMER NIGHTS"}}, 2, false,
       "SELECT group_concat(id) FROM c_videos WHERE song_id=1", "'1,6'"},
  };
  for (const auto& s : steps) {
    auto [status, answer] = web.ipc(s.command, s.args);
    const std::string what = std::string(s.command) + " " + s.args.dump();
    EXPECT_EQ(status, s.refused ? 400 : 200) << what << ": " << answer.dump();
    EXPECT_EQ(answer, s.answer) << what;
    EXPECT_EQ(cell(s.check), s.want) << what;
    // The start-up scan's own events may arrive at any point; only ours are counted.
    const auto names = events.since_mark();
    // An exact count catches a write that announces itself twice as well as one that stays silent.
    EXPECT_EQ(std::count(names.begin(), names.end(), "content-changed"), s.refused ? 0 : 1) << what;
  }
}

// kill -9 at random moments while songs are merged over and over: every video still names a song.
TEST(ContentSongsCrash, MergesKilledLeaveNoVideoWithoutItsSong) {
  // The parent starts a child that merges without end, kills it, and then inspects the database.
  // Each round reuses the store as the last kill left it; leftover songs do no harm, since the
  // next child moves all twelve videos again before merging.
  TempDir tmp;
  {
    // This scope closes the parent's connection before the first fork, as an SQLite connection
    // must not be carried into a child process.
    auto lib = Library::open(tmp / "data");
    ASSERT_TRUE(lib);
    auto c = (*lib)->conn.lock();
    std::string fill = "INSERT INTO c_videos(id, source_path, song_id, created_at) VALUES ";
    ASSERT_TRUE(c->exec("INSERT INTO c_songs(id, title, created_at) VALUES (1, 'keep', 0)"));
    for (int v = 1; v <= 12; ++v) fill += fmt::format("{}({}, '/v/{}', 1, 0)", v > 1 ? "," : "", v, v);
    ASSERT_TRUE(c->exec(fill));
  }
  // The fixed seed repeats the sequence of delays, though not the exact point at which a kill
  // lands.
  std::mt19937 rng(57);
  int merges = 0;
  // The round limit stops the loop if merges are too slow; the last check then reports the
  // shortfall.
  for (int round = 0; merges < 100 && round < 200; ++round) {
    int pipe_fd[2];
    ASSERT_EQ(::pipe(pipe_fd), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves only by _exit or by the kill, so it never runs the parent's clean-up, which
    // includes the temporary folder. Each exit code tells which call failed.
    if (pid == 0) {
      ::close(pipe_fd[0]);
      auto lib = Library::open(tmp / "data");
      if (!lib) ::_exit(2);
      testing::TestApp app;
      app.manage(*lib);
      for (int i = 0;; ++i) {
        // Spread the videos over three new songs, then merge them into the kept one.
        std::vector<std::int64_t> from;
        for (int k = 0; k < 3; ++k) {
          std::vector<std::int64_t> ids;
          // Steps of three split the videos evenly: k=0 takes 1, 4, 7 and 10, k=1 takes 2, 5, 8
          // and 11, k=2 the rest.
          for (int v = 1 + k; v <= 12; v += 3) ids.push_back(v);
          // The process id and the counters give new titles each time; a repeated title would pick
          // up an existing song instead of creating one.
          const std::string title = fmt::format("p{}-{}-{}", ::getpid(), i, k);
          if (!content::content_set_videos_song(app, **lib, ids, title)) ::_exit(3);
          from.push_back(**(*lib)->conn.lock()->query_int("SELECT id FROM c_songs WHERE title=?1", title));
        }
        // Sent once, after the first spread, so the parent's delay starts when merging does and
        // not during start-up.
        if (i == 0 && ::write(pipe_fd[1], "r", 1) != 1) ::_exit(4);
        if (!content::content_merge_songs(app, **lib, 1, from)) ::_exit(5);
        // Written only after the merge has returned, so the parent never counts an unfinished one.
        if (::write(pipe_fd[1], "m", 1) != 1) ::_exit(4);
      }
    }
    ::close(pipe_fd[1]);
    // The parent's copy of the write end is closed by now, so read returns 0 once the child is
    // gone. That keeps this read from hanging if the child fails early, and ends the drain after
    // the kill, which collects the bytes still in the pipe.
    char byte = 0;
    ASSERT_EQ(::read(pipe_fd[0], &byte, 1), 1) << "round " << round;
    // A few whole merges, then a random moment: somewhere inside the next one, or between two.
    for (auto k = rng() % 20; k > 0 && ::read(pipe_fd[0], &byte, 1) == 1; --k) merges += byte == 'm';
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 8000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that stopped by itself with one of its exit codes fails here, and its code is
    // visible in the status.
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " status " << status;
    while (::read(pipe_fd[0], &byte, 1) == 1) merges += byte == 'm';
    ::close(pipe_fd[0]);

    // Opening the file afresh makes SQLite recover from the interrupted transaction before
    // anything is checked.
    auto c = db::Connection::open(tmp / "data" / "library.db");
    ASSERT_TRUE(c);
    auto check = c->prepare("PRAGMA foreign_key_check");
    ASSERT_TRUE(check);
    EXPECT_FALSE(*check->step()) << "round " << round;
    // The foreign key check accepts NULL, so a video that lost its song altogether is caught only
    // by this query.
    EXPECT_EQ(**c->query_int("SELECT COUNT(*) FROM c_videos v LEFT JOIN c_songs s ON s.id=v.song_id "
                             "WHERE v.song_id IS NULL OR s.id IS NULL"),
              0)
        << "round " << round;
  }
  // Without this floor the test could pass with hardly a merge having run.
  EXPECT_GE(merges, 100);
}

}  // namespace
}  // namespace keldrin

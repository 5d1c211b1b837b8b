// A version's posted file and a video's original, linked in bulk, by hand through the file dialogs
// and detached again, and the match folder's choice: through the loopback program with its events,
// its dialog queue and the database file it writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/process.h"
#include "test_util.h"
#include "web_events.h"
#include "web_process.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using testing::EventLog;
using testing::WebProcess;

// Writes a short real movie with ffmpeg; its header gives `seconds`.
void movie(const fs::path& path, const char* seconds) {
  // The testsrc filter draws the picture itself, so no sample video is needed. The length goes
  // both to the source and to -t, and -y overwrites a file already at the path.
  auto made = process::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", fmt::format("testsrc=d={}:s=64x48", seconds),
                            "-t", seconds, path.string()});
  // An error from starting ffmpeg and one printed by ffmpeg come from different places, so the
  // message picks by whether a result exists. The fatal assertion requires this helper to return
  // void, and it leaves only the helper, not its caller.
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error());
}

// The program with its dialog queue, the database it writes and its event stream.
class ContentLinksWeb : public ::testing::Test {
 protected:
  // The order matters: the files come first, then the program, whose data folder is searched for
  // the database, then a second connection to that database, and last the event log, which needs
  // the running program.
  void SetUp() override {
    // The two movies differ in length, so the length stored after a link tells which file it was
    // read from: 2.5 for x.mp4, 3.0 for X.MOV.
    movie(home / "x.mp4", "2.5");
    movie(home / "X.MOV", "3");
    std::ofstream(home / "x.mkv") << "matroska";
    // Here y.mp4 is itself a directory, so a test of the extension alone would accept it.
    fs::create_directories(home / "dir" / "y.mp4");
    // Opening a FIFO for reading blocks until a writer appears, so a command that opened the path
    // before checking its type would hang here.
    ASSERT_EQ(::mkfifo((home / "y.mp4").c_str(), 0600), 0);
    web.emplace(home, std::map<std::string, std::string>{{"KELDRIN_TEST_COMMANDS", "1"}, {"KELDRIN_TEST_DIALOGS", "1"}});
    ASSERT_GT(web->port(), 0) << web->stderr_text();
    for (auto& e : fs::recursive_directory_iterator(home / "data"))
      if (e.path().filename() == "library.db") db_path = e.path();
    auto c = db::Connection::open(db_path);
    ASSERT_TRUE(c) << c.error();
    db.emplace(std::move(*c));
    events.emplace(*web);
  }
  // Runs even when SetUp stopped early, hence the check on web. The event log goes before the
  // program it listens to, and an exit code other than 0 fails the test.
  void TearDown() override {
    events.reset();
    if (web) {
      EXPECT_EQ(web->stop(), 0) << web->stderr_text();
    }
  }

  // Video 1 imported without a length (V1 = 11 without a file, V2 = 12 with an uploaded copy);
  // video 2 from the Inbox with a length and its file (V1 = 21).
  void reset() {
    // Versions are deleted before the videos they refer to. These writes go past the running
    // program through the test's own connection, so they restore the same start for a case without
    // one of its commands.
    auto done = db->exec("DELETE FROM c_variants; DELETE FROM c_videos;"
                         "INSERT INTO c_videos(id, source_path, length_sec, imported, created_at) VALUES"
                         " (1, 'import:1', NULL, 1, 0), (2, '/v/two.mp4', 9, 0, 0);"
                         "INSERT INTO c_variants(id, video_id, variant_no, render_path, public_url) VALUES"
                         " (11, 1, 1, NULL, NULL), (12, 1, 2, '/v/old.mp4', 'https://cdn/12'),"
                         " (21, 2, 1, '/v/two.mp4', 'https://cdn/21');");
    ASSERT_TRUE(done) << done.error();
  }
  // Each video as "id length original", then each version as "id file url".
  std::string rows() {
    // The ordered subqueries give group_concat its rows by id. IFNULL is needed because joining a
    // NULL with || yields NULL, which group_concat skips, so that row would vanish from the text.
    // A length inserted as 9 reads back as 9.0.
    auto r = db->query_text(
        "SELECT (SELECT group_concat(id || ' ' || IFNULL(length_sec, '-') || ' ' || IFNULL(original_path, '-'), '; ') "
        "FROM (SELECT * FROM c_videos ORDER BY id)) || ' | ' || (SELECT group_concat(id || ' ' || IFNULL(render_path, '-') || "
        "' ' || IFNULL(public_url, '-'), '; ') FROM (SELECT * FROM c_variants ORDER BY id))");
    EXPECT_TRUE(r) << r.error();
    return r && *r ? **r : std::string();
  }
  // The test loops also call this just before a command and drop the result, so that events from
  // earlier steps are not counted for the case at hand.
  std::size_t changed() {
    std::size_t n = 0;
    for (const auto& name : events->since_mark()) n += name == "content-changed";
    return n;
  }
  // Must run before the command that opens the dialog. Null stands for a cancelled dialog, an
  // array for the chosen paths; one string in braces becomes an array of one.
  void queue(const Json& paths) {
    auto r = web->client().Post("/test/dialog", dump(paths), "application/json");
    ASSERT_TRUE(r && r->status == 200);
  }
  // The list grows for as long as the program runs, so tests compare its size before and after a
  // command. Without a response or with unreadable JSON the result is null, whose size is 0.
  Json calls() {
    auto r = web->client().Get("/test/calls");
    if (!r) return nullptr;
    auto j = parse_json(r->body);
    return j ? *j : Json();
  }
  std::string p(const char* name) const { return (home / name).string(); }

  // Members are destroyed in reverse order, so the home folder outlives the connection and the
  // program that use files in it.
  TempDir home;
  std::optional<WebProcess> web;
  fs::path db_path;
  std::optional<db::Connection> db;
  std::optional<EventLog> events;
};

TEST_F(ContentLinksWeb, LinkAndUnlink) {
  // The state reset() leaves, in the format of rows(). Cases that must change nothing expect
  // exactly this text.
  const std::string base = "1 - -; 2 9.0 - | 11 - -; 12 /v/old.mp4 https://cdn/12; 21 /v/two.mp4 https://cdn/21";
  const std::string mp4 = p("x.mp4"), mov = p("X.MOV");
  struct Case {
    const char* name;
    const char* command;
    Json args;
    Json answer;  // the result, or the error text when `error`
    bool error;
    std::string after;  // the rows afterwards
    const char* prep = "";  // run after the fixture
  };
  // The result counts well-formed links, not changed rows: version 999 gives 1, while 11.5, "11"
  // or an id beyond the signed 64-bit range gives 0. The first length found stays: X.MOV sets 3.0,
  // and x.mp4 after it doesn't make it 2.5. An original linked in bulk sets no length: after X.MOV
  // as original and x.mp4 as version, video 1 has 2.5. Links made before a failing one remain.
  const Case cases[] = {
      {"nothing to link", "content_link_files", {{"links", Json::array()}}, 0, false, base},
      {"an original without its video is no version link", "content_link_files",
       {{"links", {{{"original", true}, {"variant_id", 11}, {"path", mp4}}}}}, 0, false, base},
      {"ids that are no integers, and records missing a part", "content_link_files",
       {{"links",
         {{{"variant_id", 11.5}, {"path", mp4}}, {{"variant_id", "11"}, {"path", mp4}}, {{"variant_id", 11}},
          {{"path", mp4}}, {{"variant_id", 11}, {"path", 5}}, {{"original", true}, {"video_id", 1.0}, {"path", mp4}},
          {{"variant_id", 18446744073709551615ull}, {"path", mp4}}, 11, "x"}}},
       0, false, base},
      {"an unknown version is counted and changes nothing", "content_link_files",
       {{"links", {{{"variant_id", 999}, {"path", mp4}}}}}, 1, false, base},
      {"a capital MOV fills the missing length and forgets the upload", "content_link_files",
       {{"links", {{{"variant_id", 12}, {"path", mov}}, {{"original", false}, {"variant_id", 11}, {"path", mp4}}}}}, 2,
       false, fmt::format("1 3.0 -; 2 9.0 - | 11 {} -; 12 {} -; 21 /v/two.mp4 https://cdn/21", mp4, mov)},
      {"a video with a length keeps it", "content_link_files", {{"links", {{{"variant_id", 21}, {"path", mp4}}}}}, 1,
       false, fmt::format("1 - -; 2 9.0 - | 11 - -; 12 /v/old.mp4 https://cdn/12; 21 {} -", mp4)},
      {"an original, then a Matroska file: the batch stops there", "content_link_files",
       {{"links",
         {{{"original", true}, {"video_id", 1}, {"path", mov}},
          {{"variant_id", 11}, {"path", mp4}},
          {{"variant_id", 12}, {"path", p("x.mkv")}},
          {{"variant_id", 21}, {"path", mp4}}}}},
       "Not a video file: " + p("x.mkv"), true,
       fmt::format("1 2.5 {}; 2 9.0 - | 11 {} -; 12 /v/old.mp4 https://cdn/12; 21 /v/two.mp4 https://cdn/21", mov, mp4)},
      {"a folder named like a video", "content_link_files",
       {{"links", {{{"variant_id", 11}, {"path", p("dir/y.mp4")}}}}}, "Not a video file: " + p("dir/y.mp4"), true, base},
      {"a FIFO named like a video", "content_link_files", {{"links", {{{"variant_id", 11}, {"path", p("y.mp4")}}}}},
       "Not a video file: " + p("y.mp4"), true, base},
      {"an original that is a FIFO", "content_link_files",
       {{"links", {{{"original", true}, {"video_id", 1}, {"path", p("y.mp4")}}}}}, "Not a video file: " + p("y.mp4"),
       true, base},
      {"a missing file", "content_link_files", {{"links", {{{"variant_id", 11}, {"path", p("gone.mp4")}}}}},
       "Not a video file: " + p("gone.mp4"), true, base},
      {"a relative path, even one that names a file here", "content_link_files",
       {{"links", {{{"variant_id", 11}, {"path", fs::relative(mp4).string()}}}}},
       "Not a video file: " + fs::relative(mp4).string(), true, base},
      {"a file address", "content_link_files", {{"links", {{{"variant_id", 11}, {"path", "file://" + mp4}}}}},
       "Not a video file: file://" + mp4, true, base},
      {"detach on an Inbox video", "content_unlink_file", {{"variantId", 21}},
       "This post's file came from the Inbox; it can't be detached here.", true, base},
      {"detach on an imported video keeps its length", "content_unlink_file", {{"variantId", 12}}, nullptr, false,
       "1 4.0 -; 2 9.0 - | 11 - -; 12 - -; 21 /v/two.mp4 https://cdn/21", "UPDATE c_videos SET length_sec=4 WHERE id=1"},
      {"detach of no version", "content_unlink_file", {{"variantId", 999}}, "Query returned no rows", true, base},
  };
  for (const auto& c : cases) {
    reset();
    // Prep runs after the reset, which would otherwise undo it. The detach case sets the length to
    // 4, a value neither movie has, so finding 4.0 afterwards shows it was kept and not read anew.
    ASSERT_TRUE(db->exec(c.prep)) << c.name;
    (void)changed();
    auto [status, answer] = web->ipc(c.command, c.args);
    EXPECT_EQ(status, c.error ? 400 : 200) << c.name;
    EXPECT_EQ(answer, c.answer) << c.name;
    EXPECT_EQ(rows(), c.after) << c.name;
    // A successful command sends one event even if it linked nothing; a failed one sends none,
    // even where earlier links of the batch remain.
    EXPECT_EQ(changed(), c.error ? 0u : 1u) << c.name;
  }
  // With one pair of braces fewer than in the table, links becomes an object instead of an array,
  // and that is refused outright, unlike a bad record inside an array, which is skipped.
  EXPECT_EQ(web->ipc("content_link_files", {{"links", {{"variant_id", 11}}}}).first, 400);
}

TEST_F(ContentLinksWeb, FileDialogs) {
  const std::string mp4 = p("x.mp4"), mov = p("X.MOV");
  struct Case {
    const char* name;
    const char* command;
    Json args;
    bool asks;    // whether a dialog opens
    Json dialog;  // its queued answer (null cancels)
    Json answer;
    bool error;
    std::string after;
    // Kept apart from the error flag because a cancelled dialog also answers 200 but sends no
    // event, while clearing an original that isn't set still sends one.
    std::size_t events;
  };
  const std::string base = "1 - -; 2 9.0 - | 11 - -; 12 /v/old.mp4 https://cdn/12; 21 /v/two.mp4 https://cdn/21";
  // Here, unlike in the bulk command, an original does fill a missing length: video 1 gets 3.0
  // from X.MOV, while video 2 keeps 9.0. A relative path from the dialog counts as a cancel, but a
  // full path to the wrong kind of file is an error.
  const Case cases[] = {
      {"attach cancelled", "content_attach_file", {{"variantId", 11}}, true, nullptr, nullptr, false, base, 0},
      {"attach of an answer that is no local path", "content_attach_file", {{"variantId", 11}}, true, {"x.mp4"},
       nullptr, false, base, 0},
      {"attach", "content_attach_file", {{"variantId", 12}}, true, {mp4}, mp4, false,
       fmt::format("1 2.5 -; 2 9.0 - | 11 - -; 12 {} -; 21 /v/two.mp4 https://cdn/21", mp4), 1},
      {"attach of a file the filter should have hidden", "content_attach_file", {{"variantId", 12}}, true,
       {p("x.mkv")}, "Not a video file: " + p("x.mkv"), true, base, 0},
      {"original cleared when none is set", "content_set_original", {{"videoId", 1}, {"clear", true}}, false, nullptr,
       nullptr, false, base, 1},
      {"original cancelled", "content_set_original", {{"videoId", 1}}, true, nullptr, nullptr, false, base, 0},
      {"original on a video without a length", "content_set_original", {{"videoId", 1}, {"clear", false}}, true,
       {mov}, mov, false,
       fmt::format("1 3.0 {}; 2 9.0 - | 11 - -; 12 /v/old.mp4 https://cdn/12; 21 /v/two.mp4 https://cdn/21", mov), 1},
      {"original on a video with a length", "content_set_original", {{"videoId", 2}}, true, {mov}, mov, false,
       fmt::format("1 - -; 2 9.0 {} | 11 - -; 12 /v/old.mp4 https://cdn/12; 21 /v/two.mp4 https://cdn/21", mov), 1},
  };
  for (const auto& c : cases) {
    reset();
    (void)changed();
    const std::size_t asked = calls().size();
    // Queued only when a dialog is expected, since an unused answer would be left for a later
    // case.
    if (c.asks) queue(c.dialog);
    auto [status, answer] = web->ipc(c.command, c.args);
    EXPECT_EQ(status, c.error ? 400 : 200) << c.name;
    EXPECT_EQ(answer, c.answer) << c.name;
    EXPECT_EQ(rows(), c.after) << c.name;
    EXPECT_EQ(changed(), c.events) << c.name;
    EXPECT_EQ(calls().size() - asked, c.asks ? 1u : 0u) << c.name;
  }
  // A clear over a set original writes null.
  ASSERT_TRUE(db->exec("UPDATE c_videos SET original_path='/v/clean.mp4' WHERE id=2"));
  EXPECT_EQ(web->ipc("content_set_original", {{"videoId", 2}, {"clear", true}}), std::make_pair(200, Json()));
  // There is no reset after the loop. This equals base because the last case changed nothing but
  // the original of video 2, so a case added at the end of the table must keep to that too.
  EXPECT_EQ(rows(), base);

  // The dialogs as the program asked for them: no start folder without a cloud drive, its
  // "My Drive" once there is one.
  const fs::path drive = home / "Library" / "CloudStorage" / "GoogleDrive-a" / "My Drive";
  const std::size_t before = calls().size();
  queue(nullptr);
  (void)web->ipc("content_attach_file", {{"variantId", 11}});
  // Created while the program is running, so the next dialog shows that the start folder is looked
  // up anew and not fixed at startup.
  fs::create_directories(drive);
  queue(nullptr);
  (void)web->ipc("content_set_original", {{"videoId", 1}});
  queue(nullptr);
  (void)web->ipc("content_attach_file", {{"variantId", 11}});
  Json got = calls();
  // Fatal, because the checks below index three entries past the earlier calls.
  ASSERT_EQ(got.size(), before + 3) << got.dump();
  const Json video = {{{"name", "Video"}, {"extensions", {"mp4", "mov", "m4v"}}}};
  auto seen = [&](std::size_t i) { return got[before + i]; };
  const std::string titles[] = {"Choose the video file for this post", "Choose the original video (no text on it)",
                                "Choose the video file for this post"};
  const std::string starts[] = {"", drive.string(), drive.string()};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen(i)["pick"], "file") << i;
    EXPECT_EQ(seen(i)["multiple"], false) << i;
    EXPECT_EQ(seen(i)["title"], titles[i]) << i;
    EXPECT_EQ(seen(i)["filters"], video) << i;
    EXPECT_EQ(seen(i)["startDir"], starts[i]) << i;
  }
}

TEST_F(ContentLinksWeb, MatchFolderKeepsEveryStoredSetting) {
  // The values are ones a careless rewrite would lose or alter: zero, false, null, nesting and
  // non-ASCII text. The number 9007199254740993 is 2^53 + 1, which a double can't hold; passing
  // through one would turn it into 9007199254740992.
  const std::string stored = R"({"watch_dir":"/x/CapCut","watch_since":0,"tz":"Europe/Berlin","hashtags":"#a #b",)"
                             R"("token_saved":true,"meta_manual":false,"hook_size":0.125,"user_id":null,)"
                             R"("networks":["tiktok","youtube"],"nested":{"a":-7,"b":[1,{"c":"ü"}]},)"
                             R"("big":9007199254740993,"cta_template":"DM me “{keyword}”"})";
  ASSERT_TRUE(db->execute("INSERT INTO settings(key, value) VALUES('content', ?1) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                          stored));
  // Gives each top-level member as key=JSON, such as hook_size=0.125, so the comparison ignores
  // member order but still sees a changed type. A stored null appears as user_id=null and so
  // differs from a missing key.
  auto keys = [&] {
    std::vector<std::string> out;
    auto st = db->prepare("SELECT j.key || '=' || IFNULL(json_quote(json_extract(s.value, '$.\"' || j.key || '\"')), 'null') "
                          "FROM settings s, json_each(s.value) j WHERE s.key='content' ORDER BY j.key");
    EXPECT_TRUE(st) << st.error();
    while (st && *st->step()) out.push_back(*st->opt_text(0));
    return out;
  };
  auto row = [&] { return db->query_text("SELECT value FROM settings WHERE key='content'")->value_or(""); };
  const std::vector<std::string> before = keys();
  // Guards the comparison below: if the query found nothing, two empty lists would match.
  ASSERT_EQ(before.size(), 12u);

  queue(nullptr);
  EXPECT_EQ(web->ipc("content_pick_match_dir"), std::make_pair(200, Json()));
  // A cancelled dialog must leave the stored text identical byte for byte, which is stricter than
  // comparing members.
  EXPECT_EQ(row(), stored);

  const std::string folder = p("posted videos");
  fs::create_directories(folder);
  queue({folder});
  EXPECT_EQ(web->ipc("content_pick_match_dir"), std::make_pair(200, Json(folder)));
  std::vector<std::string> want = before;
  want.push_back("match_dir=" + dump(Json(folder)));
  // The query sorts by key alone, this by the whole key=value text. The two agree because no key
  // here is the beginning of another.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys(), want);
  // Covers both the cancelled and the completed pick: choosing this folder changes a setting, not
  // the content rows.
  EXPECT_EQ(changed(), 0u);

  // A stored value that is no object gives way to one holding only the folder.
  ASSERT_TRUE(db->exec("UPDATE settings SET value='[1,2]' WHERE key='content'"));
  queue({folder});
  EXPECT_EQ(web->ipc("content_pick_match_dir").first, 200);
  EXPECT_EQ(row(), dump(Json{{"match_dir", folder}}));

  const Json last = calls().back();
  EXPECT_EQ(last["pick"], "folder");
  EXPECT_EQ(last["title"], "Folder you put posted videos in (for Match files)");
}

}  // namespace
}  // namespace keldrin

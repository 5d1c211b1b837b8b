// Editing videos and versions, and opening or showing their files: through the command table,
// through the loopback program with its events and with stand-ins for the desktop's opener, and
// under kill -9.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "command_fixture.h"
#include "content/videos.h"
#include "core/process.h"
#include "library_fixture.h"
#include "platform/opener.h"
#include "test_util.h"
#include "web_process.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CommandTest;
using testing::WebProcess;

// Each video as "path status length: V1=caption@file[post statuses] | V2=...", in path order.
constexpr const char* kSnapshot = R"sql(
SELECT group_concat(line, char(10)) FROM (
  SELECT v.source_path || ' ' || v.status || ' ' || IFNULL(v.length_sec, '-') || ': ' || IFNULL((
    SELECT group_concat(x.variant_no || '=' || x.caption || '@' || IFNULL(x.render_path, '-') ||
      IFNULL('#' || x.hook_id, '') ||
      IFNULL((SELECT '[' || group_concat(p.status ||
                (SELECT CASE WHEN COUNT(*) THEN '+' || COUNT(*) ELSE '' END FROM c_metrics m WHERE m.post_id=p.id), ',') || ']'
              FROM c_posts p WHERE p.variant_id=x.id), ''), ' | ')
    FROM (SELECT * FROM c_variants WHERE video_id=v.id ORDER BY variant_no) x), '') AS line
  FROM c_videos v ORDER BY v.source_path))sql";

// Two levels are unwrapped: a failed query fails the test with its error, while a NULL result or
// no row gives the empty text without complaint.
std::string query_text(db::Connection& c, const std::string& sql) {
  auto r = c.query_text(sql);
  EXPECT_TRUE(r) << r.error();
  return r && *r ? **r : std::string();
}

// ---------------------------------------------------------------------------------------------
// Text fields and the library flag, through the command table.

class ContentVideosTest : public CommandTest {
 protected:
  // Gives each case the same start: video 1 with every field filled and the song "Old Song", video
  // 2 with none. The fixed ids let cases name videos directly.
  void reset() {
    sql("DELETE FROM c_videos; DELETE FROM c_songs;"
        "INSERT INTO c_songs(id, title, created_at) VALUES (1, 'Old Song', 0);"
        "INSERT INTO c_videos(id, source_path, song_id, sound, format, status, environment, created_at) VALUES"
        " (1, '/v/a.mp4', 1, 'orig', 'vertical', 'inbox', 'studio', 0), (2, '/v/b.mp4', NULL, '', '', 'inbox', '', 0);");
  }
  // Video 1 as "song|sound|format|status|environment", then the content songs.
  std::string video() {
    // The library's connection stays locked until the text is returned. The inner SELECT orders
    // the songs by id before they are joined, so a newly made song comes last.
    auto c = lib->conn.lock();
    return query_text(*c,
                      "SELECT IFNULL((SELECT title FROM c_songs s WHERE s.id=v.song_id), '-') || '|' || sound || '|' || "
                      "format || '|' || status || '|' || environment || ' songs:' || "
                      "(SELECT group_concat(title, ',') FROM (SELECT title FROM c_songs ORDER BY id)) FROM c_videos v WHERE id=1");
  }
  // Counts from the beginning of the test, since the app's event list is not emptied between
  // cases. Callers take the count before a command and compare the difference.
  std::size_t changed() {
    std::size_t n = 0;
    for (auto& e : app.events()) n += e.event == "content-changed";
    return n;
  }
};

TEST_F(ContentVideosTest, UpdateVideoFields) {
  struct Case {
    const char* name;
    std::int64_t id;
    Json fields;
    const char* error;  // "" for success
    const char* after;
  };
  // Fields are written one by one in key order and the first unknown key ends the command. So
  // "song" before "zzz" stays written although the answer is an error, while "aaa" before "song"
  // stops everything. Values that aren't text, a number or null, store the empty text. Song titles
  // match after trimming and without regard to case, and a title not found makes a new song.
  const Case cases[] = {
      {"a known key, then an unknown one", 1, {{"song", "Night Drive"}, {"zzz", 1}}, "unknown field zzz",
       "Night Drive|orig|vertical|inbox|studio songs:Old Song,Night Drive"},
      {"an unknown key first writes nothing", 1, {{"aaa", 1}, {"song", "Night Drive"}}, "unknown field aaa",
       "Old Song|orig|vertical|inbox|studio songs:Old Song"},
      {"a key that reads like SQL is only a name", 1, {{"status=1, song_id", "x"}}, "unknown field status=1, song_id",
       "Old Song|orig|vertical|inbox|studio songs:Old Song"},
      {"keys match with case", 1, {{"Sound", "x"}}, "unknown field Sound",
       "Old Song|orig|vertical|inbox|studio songs:Old Song"},
      {"a number stores the empty text", 1, {{"format", 7}}, "", "Old Song|orig||inbox|studio songs:Old Song"},
      {"every text field", 1,
       {{"sound", "remix"}, {"format", "square"}, {"status", "archived"}, {"environment", "car"}}, "",
       "Old Song|remix|square|archived|car songs:Old Song"},
      {"a blank song clears it", 1, {{"song", "  "}}, "", "-|orig|vertical|inbox|studio songs:Old Song"},
      {"an existing song by its text", 1, {{"song", " old song "}, {"sound", nullptr}}, "",
       "Old Song||vertical|inbox|studio songs:Old Song"},
      {"nothing to change", 1, Json::object(), "", "Old Song|orig|vertical|inbox|studio songs:Old Song"},
      {"no such video", 99, {{"sound", "x"}}, "", "Old Song|orig|vertical|inbox|studio songs:Old Song"},
  };
  for (const auto& c : cases) {
    reset();
    const std::size_t before = changed();
    auto r = call("content_update_video", {{"id", c.id}, {"fields", c.fields}});
    if (*c.error) {
      // A command that wrongly succeeds shows up as "null" in the comparison, so the failure
      // message tells both outcomes apart.
      EXPECT_EQ(r ? std::string("null") : r.error(), c.error) << c.name;
    } else {
      EXPECT_TRUE(r && r->is_null()) << c.name << ": " << (r ? r->dump() : r.error());
    }
    EXPECT_EQ(video(), c.after) << c.name;
    // Any success sends one event, even with no fields or no such video. An error sends none,
    // including the case where a song was written before the unknown key.
    EXPECT_EQ(changed() - before, *c.error ? 0u : 1u) << c.name;
  }
  // Only an object can carry fields; the exact wording of the refusal is left open here.
  EXPECT_NE(error("content_update_video", {{"id", 1}, {"fields", Json::array()}}), "");
}

TEST_F(ContentVideosTest, ArchiveCountsEachOccurrence) {
  struct Case {
    std::vector<std::int64_t> ids;
    bool archived;
    std::int64_t count;
    const char* flags;  // lib_archived of videos 1 and 2
  };
  // The count adds up the rows matched for each id in the list, not distinct videos: {1, 1} gives
  // 2 for one video, and {2, 99, 1} gives 2 because 99 matches nothing.
  const Case cases[] = {
      {{1, 1}, true, 2, "1,0"},
      {{}, true, 0, "0,0"},
      {{2, 99, 1}, true, 2, "1,1"},
      {{1, 2}, false, 2, "0,0"},
  };
  for (const auto& c : cases) {
    reset();
    const std::size_t before = changed();
    EXPECT_EQ(ok("content_archive_videos", {{"ids", c.ids}, {"archived", c.archived}}), c.count) << Json(c.ids).dump();
    auto conn = lib->conn.lock();
    EXPECT_EQ(query_text(*conn, "SELECT group_concat(lib_archived, ',') FROM (SELECT lib_archived FROM c_videos ORDER BY id)"),
              c.flags)
        << Json(c.ids).dump();
    // One event per command however many ids it had, and one for the empty list too.
    EXPECT_EQ(changed() - before, 1u);
  }
}

// ---------------------------------------------------------------------------------------------
// Attaching and detaching, through the loopback program.

// Video 1 has V1-V5 (V3 a real MP4), video 2 V1-V4, video 3 no versions, video 4 one version
// with a draft, video 5 two versions, video 6 versions of every kind to detach, video 7 one
// version per sent status, video 8 owns the file of video 6's V5.
std::string fixture(const fs::path& mp4, const fs::path& notes) {
  // Rows are deleted from the children up, metrics first and videos after their variants, so no
  // foreign key stands in the way. A variant's id is its video's number followed by its own, so 13
  // is V3 of video 1. The two placeholders take the real files in order: the MP4 for 13, the text
  // file for 62.
  return fmt::format(R"sql(
DELETE FROM c_metrics; DELETE FROM c_posts; DELETE FROM c_variants; DELETE FROM c_videos; DELETE FROM c_hooks;
INSERT INTO c_hooks(id, text, created_at) VALUES (1, 'Hook one', 0);
INSERT INTO c_videos(id, source_path, status, created_at) VALUES
  (1, '/v/one.mp4', 'planned', 0), (2, '/v/two.mp4', 'inbox', 0), (3, '/v/three.mp4', 'inbox', 0),
  (4, '/v/four.mp4', 'inbox', 0), (5, '/v/five.mp4', 'inbox', 0), (6, '/v/six.mp4', 'inbox', 0),
  (7, '/v/seven.mp4', 'inbox', 0), (8, '/v/taken.mp4', 'inbox', 0);
INSERT INTO c_variants(id, video_id, variant_no, caption, render_path, hook_id) VALUES
  (11, 1, 1, 'One', '/v/one.mp4', NULL), (12, 1, 2, 'One b', '/v/one-b.mp4', 1), (13, 1, 3, 'Third cut', '{}', 1),
  (14, 1, 4, 'One d', '/v/one-d.mp4', NULL), (15, 1, 5, 'One e', '/v/one-e.mp4', NULL),
  (21, 2, 1, 'Two', '/v/two.mp4', NULL), (22, 2, 2, 'Two b', '/v/two-b.mp4', NULL),
  (23, 2, 3, 'Two c', '/v/two-c.mp4', NULL), (24, 2, 4, 'Two d', '/v/two-d.mp4', NULL),
  (41, 4, 1, 'Four', '/v/four.mp4', NULL),
  (51, 5, 1, 'Five first', '/v/five.mp4', 1), (52, 5, 2, 'Five second', '/v/five-b.mp4', NULL),
  (61, 6, 1, 'Six', '/v/six.mp4', NULL), (62, 6, 2, 'Notes', '{}', NULL), (63, 6, 3, 'Drafted', '/v/six-c.mp4', NULL),
  (64, 6, 4, 'No file', NULL, NULL), (65, 6, 5, 'Taken', '/v/taken.mp4', NULL),
  (71, 7, 1, 'Seven', '/v/seven.mp4', NULL), (72, 7, 2, 'S', '/v/s2.mp4', NULL), (73, 7, 3, 'P', '/v/s3.mp4', NULL),
  (74, 7, 4, 'F', '/v/s4.mp4', NULL), (75, 7, 5, 'R', '/v/s5.mp4', NULL),
  (81, 8, 1, 'Eight', '/v/taken.mp4', NULL);
INSERT INTO c_posts(id, variant_id, platform, post_type, status) VALUES
  (401, 41, 'tiktok', 'post', 'draft'), (631, 63, 'tiktok', 'post', 'draft'), (632, 63, 'youtube', 'short', 'draft'),
  (651, 65, 'tiktok', 'post', 'draft'), (721, 72, 'tiktok', 'post', 'scheduled'),
  (731, 73, 'tiktok', 'post', 'published'), (741, 74, 'tiktok', 'post', 'failed'), (751, 75, 'tiktok', 'post', 'removed');
INSERT INTO c_metrics(post_id, captured_at_utc, views) VALUES (631, 1, 10);
)sql",
                     mp4.string(), notes.string());
}

// The server's events as (name) in order, until the event "last".
class EventLog {
 public:
  // Returns only once the server has confirmed the stream, so an event sent after construction
  // can't be missed. The reading thread holds a reference to web, which therefore has to outlive
  // this object.
  explicit EventLog(const WebProcess& web) {
    std::promise<void> ready;
    auto connected = ready.get_future();
    // The promise moves into the thread, which needs a mutable lambda: set_value() changes it.
    done_ = std::async(std::launch::async, [&web, ready = std::move(ready)]() mutable {
      auto c = web.client();
      std::string got;
      bool signalled = false;
      // The marks are searched in all text received so far, because a chunk may end in the middle
      // of one. The flag keeps set_value() from running twice, which would throw. Returning false
      // ends the request once "last" has come.
      c.Get("/events", [&](const char* d, std::size_t n) {
        got.append(d, n);
        if (!signalled && got.find(": connected") != std::string::npos) signalled = true, ready.set_value();
        return got.find("event: last") == std::string::npos;
      });
      // If the stream never opened, the constructor is released here and doesn't wait forever; the
      // missing events then fail the comparison at the end.
      if (!signalled) ready.set_value();
      return got;
    });
    connected.wait();
  }
  // After the event "last" was sent: the names of all events before it.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    // Waits for the reading thread to end, so "last" has to be sent first. The future gives its
    // text only once, which means this can be called a single time per log.
    std::string got = done_.get();
    for (auto at = got.find("event: "); at != std::string::npos; at = got.find("event: ", at + 1))
      out.push_back(got.substr(at + 7, got.find('\n', at) - at - 7));
    return out;
  }

 private:
  std::future<std::string> done_;
};

TEST(ContentVideosWeb, AttachAndDetach) {
  TempDir home;
  const fs::path mp4 = home / "x.mp4", notes = home / "notes.txt";
  // A real video of 2.5 seconds, since detaching reads the length from the file: the new video's
  // line must say 2.5. The text file below has no length to read and shows "-".
  auto made = process::run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=d=2.5:s=64x48", "-t", "2.5", mp4.string()});
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error());
  std::ofstream(notes) << "Not a video at all.\n";

  WebProcess web(home, {{"KELDRIN_TEST_COMMANDS", "1"}});
  ASSERT_GT(web.port(), 0) << web.stderr_text();
  fs::path db_path;
  // Looks the database up by its file name, so the test needn't know where below the data
  // directory the program puts it.
  for (auto& e : fs::recursive_directory_iterator(home / "data"))
    if (e.path().filename() == "library.db") db_path = e.path();
  // A second connection to the file the running server uses. Through it the test lays out the rows
  // and reads them back, without going through the commands under test.
  auto db = db::Connection::open(db_path);
  ASSERT_TRUE(db) << db.error();
  EventLog events(web);

  const std::string m = mp4.string();
  struct Case {
    const char* name;
    const char* command;
    Json args;
    Json answer;  // null, or the error text
    // The lines of the snapshot that change, as "path: before" -> "path: after"; none when the
    // answer is an error (nothing may change then).
    std::vector<std::pair<std::string, std::string>> changes;
  };
  const std::string one_before = fmt::format(
      "/v/one.mp4 planned -: 1=One@/v/one.mp4 | 2=One b@/v/one-b.mp4#1 | 3=Third cut@{}#1 | 4=One d@/v/one-d.mp4 | "
      "5=One e@/v/one-e.mp4",
      m);
  const std::string two_before =
      "/v/two.mp4 inbox -: 1=Two@/v/two.mp4 | 2=Two b@/v/two-b.mp4 | 3=Two c@/v/two-c.mp4 | 4=Two d@/v/two-d.mp4";
  // "[draft+1,draft]" stands for two drafts of which the first has one metrics row.
  const std::string six_before = fmt::format(
      "/v/six.mp4 inbox -: 1=Six@/v/six.mp4 | 2=Notes@{} | 3=Drafted@/v/six-c.mp4[draft+1,draft] | 4=No file@- | "
      "5=Taken@/v/taken.mp4[draft]",
      notes.string());
  // Attaching takes the other video's V1, caption and file but not its hook, and removes that
  // video with its further versions; without versions the caption is empty and the file is the
  // video's own. Detaching makes a new video from the version's file and closes the gap in
  // numbering: without V3, V4 and V5 become 3 and 4. Drafts are deleted on the way, while a post
  // of any other status listed here refuses it.
  const Case cases[] = {
      {"attach to itself", "content_attach", {{"videoId", 2}, {"otherId", 2}}, "That's the same video.", {}},
      {"attach of no video", "content_attach", {{"videoId", 2}, {"otherId", 99}}, "Query returned no rows", {}},
      {"attach of a video with only a draft", "content_attach", {{"videoId", 2}, {"otherId", 4}},
       "That video already has posts; it can't become a variant.", {}},
      {"attach as V5", "content_attach", {{"videoId", 2}, {"otherId", 5}}, nullptr,
       {{two_before, two_before + " | 5=Five first@/v/five.mp4"},
        {"/v/five.mp4 inbox -: 1=Five first@/v/five.mp4#1 | 2=Five second@/v/five-b.mp4", ""}}},
      {"attach a sixth", "content_attach", {{"videoId", 1}, {"otherId", 3}}, "A video has at most 5 variants.", {}},
      {"attach of a video without versions", "content_attach", {{"videoId", 2}, {"otherId", 3}}, nullptr,
       {{two_before, two_before + " | 5=@/v/three.mp4"}, {"/v/three.mp4 inbox -: ", ""}}},
      {"attach into no video", "content_attach", {{"videoId", 99}, {"otherId", 3}}, "FOREIGN KEY constraint failed", {}},
      {"detach V3 of V1-V5", "content_detach", {{"variantId", 13}}, nullptr,
       {{one_before,
         "/v/one.mp4 planned -: 1=One@/v/one.mp4 | 2=One b@/v/one-b.mp4#1 | 3=One d@/v/one-d.mp4 | 4=One e@/v/one-e.mp4"},
        {"", m + " inbox 2.5: 1=Third cut@" + m}}},
      {"detach of a text file", "content_detach", {{"variantId", 62}}, nullptr,
       {{six_before, "/v/six.mp4 inbox -: 1=Six@/v/six.mp4 | 2=Drafted@/v/six-c.mp4[draft+1,draft] | 3=No file@- | "
                     "4=Taken@/v/taken.mp4[draft]"},
        {"", notes.string() + " inbox -: 1=Notes@" + notes.string()}}},
      {"detach deletes drafts", "content_detach", {{"variantId", 63}}, nullptr,
       {{six_before, fmt::format("/v/six.mp4 inbox -: 1=Six@/v/six.mp4 | 2=Notes@{} | 3=No file@- | "
                                 "4=Taken@/v/taken.mp4[draft]",
                                 notes.string())},
        {"", "/v/six-c.mp4 inbox -: 1=Drafted@/v/six-c.mp4"}}},
      {"detach with a scheduled post", "content_detach", {{"variantId", 72}}, "Unschedule this variant's posts first.", {}},
      {"detach with a published post", "content_detach", {{"variantId", 73}}, "Unschedule this variant's posts first.", {}},
      {"detach with a failed post", "content_detach", {{"variantId", 74}}, "Unschedule this variant's posts first.", {}},
      {"detach with a removed post", "content_detach", {{"variantId", 75}}, "Unschedule this variant's posts first.", {}},
      {"detach V1", "content_detach", {{"variantId", 11}}, "V1 is the video itself.", {}},
      {"detach without a file", "content_detach", {{"variantId", 64}}, "No file for this variant", {}},
      {"detach of no version", "content_detach", {{"variantId", 999}}, "Query returned no rows", {}},
      {"detach of a file another video owns", "content_detach", {{"variantId", 65}},
       "UNIQUE constraint failed: c_videos.source_path", {}},
  };

  // Sorted again after splitting, since the expected list is changed by erasing and appending and
  // has lost the order of paths.
  auto lines = [&] {
    std::string text = query_text(*db, kSnapshot);
    std::vector<std::string> out;
    for (std::size_t at = 0; at <= text.size();) {
      auto nl = text.find('\n', at);
      out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::size_t> want_events;
  for (const auto& c : cases) {
    // Each case starts from the full fixture, so no case depends on what an earlier one moved or
    // removed.
    ASSERT_TRUE(db->exec(fixture(mp4, notes))) << c.name;
    std::vector<std::string> want = lines();
    for (const auto& [before, after] : c.changes) {
      if (!before.empty()) {
        // The line to be replaced has to exist word for word. A typing error in a case thus stops
        // the test here and doesn't turn up later as a puzzling difference.
        auto it = std::find(want.begin(), want.end(), before);
        ASSERT_NE(it, want.end()) << c.name << ": no line " << before;
        want.erase(it);
      }
      if (!after.empty()) want.push_back(after);
    }
    std::sort(want.begin(), want.end());

    auto [status, answer] = web.ipc(c.command, c.args);
    EXPECT_EQ(status, c.answer.is_null() ? 200 : 400) << c.name;
    EXPECT_EQ(answer, c.answer) << c.name;
    EXPECT_EQ(lines(), want) << c.name;
    want_events.push_back(c.answer.is_null() ? 1 : 0);
    // The mark closes this case's stretch in the event stream. Events are read by another thread,
    // so counting them right after the answer could come too early.
    ASSERT_EQ(web.ipc("test_emit", {{"event", "mark"}, {"payload", nullptr}}).first, 200);
  }
  ASSERT_EQ(web.ipc("test_emit", {{"event", "last"}, {"payload", nullptr}}).first, 200);
  std::vector<std::size_t> got_events;
  std::size_t n = 0;
  for (const auto& name : events.names()) {
    if (name == "content-changed") ++n;
    // exchange() stores the count and starts again at 0 for the next case. A stream of
    // content-changed, mark, mark gives 1 and then 0: one successful case followed by a refused
    // one.
    if (name == "mark") got_events.push_back(std::exchange(n, 0));
  }
  EXPECT_EQ(got_events, want_events);
}

// ---------------------------------------------------------------------------------------------
// Opening and showing files, with stand-ins for the desktop's opener and file manager.

TEST(ContentVideosWeb, OpenAndRevealHandOverOnlyPathsAndWebAddresses) {
  TempDir home;
  const std::string path = getenv("PATH") ? getenv("PATH") : "";
  const auto ps_bin = process::find_on_path("ps");
  ASSERT_TRUE(ps_bin);
  FakeDesktop desk(home / "bin", true);
  WebProcess web(home, {{"PATH", (home / "bin").string() + ":" + path}});
  ASSERT_GT(web.port(), 0) << web.stderr_text();

  const std::string refused = "Only web addresses and absolute paths can be opened.";
  for (const char* bad : {"file:///x.desktop", "javascript:alert(1)", "-h", "a/b.mp4", ""}) {
    auto [status, answer] = web.ipc("content_open", {{"path", bad}});
    EXPECT_EQ(status, 400) << bad;
    EXPECT_EQ(answer, refused) << bad;
  }
  // Unlike opening, showing needs a file: a web address is refused here too.
  for (const char* bad : {"https://example.com/p/1", "-h", "a/b.mp4", ""}) {
    auto [status, answer] = web.ipc("content_reveal", {{"path", bad}});
    EXPECT_EQ(answer, refused) << bad;
  }
  // Openers run detached and may log after the answer has been sent, so an empty log only means
  // something after a pause.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(desk.calls(0).empty()) << "a refused path started a program";

  const std::string file = (home / "clips" / "my clip.mp4").string();  // need not exist
  for (const std::string& target : {file, std::string("https://example.com/p/1")}) {
    auto started = std::chrono::steady_clock::now();
    auto [status, answer] = web.ipc("content_open", {{"path", target}});
    EXPECT_EQ(status, 200) << target;
    EXPECT_TRUE(answer.is_null()) << target;
    // The answer must not wait for the opener to finish, since a desktop program may stay open as
    // long as its window.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << target;
  }
  // Each opener runs detached, so the two may log in either order.
  auto calls = desk.calls(2);
  std::ranges::sort(calls);
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"xdg-open", file}, {"xdg-open", "https://example.com/p/1"}}));

  std::this_thread::sleep_for(1s);
  // Lists the states of the server's direct children. A "Z" is a child that ended without being
  // waited for, so each opener has to be reaped. The exit code isn't checked, because ps reports
  // failure when it finds no children at all, which is fine here.
  auto ps = process::run({*ps_bin, "--ppid", std::to_string(web.pid()), "-o", "stat="});
  ASSERT_TRUE(ps) << ps.error();
  EXPECT_EQ(ps->out.find('Z'), std::string::npos) << ps->out;

  ASSERT_EQ(web.ipc("content_reveal", {{"path", file}}).first, 200);
  // The log still holds the two earlier openings, so the third entry is the one from
  // content_reveal.
  calls = desk.calls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2][0], "gdbus");
  EXPECT_NE(std::find(calls[2].begin(), calls[2].end(), "org.freedesktop.FileManager1.ShowItems"), calls[2].end());
  // ShowItems takes a list of URIs, which gdbus expects as text in brackets with each entry
  // quoted. The plain path would not do.
  EXPECT_NE(std::find(calls[2].begin(), calls[2].end(), "['" + opener::file_uri(file) + "']"), calls[2].end());
}

// ---------------------------------------------------------------------------------------------
// Killed at any moment of attaching and detaching, no file of the library is lost.

TEST(ContentVideosCrash, FilesSurviveKillNine) {
  TempDir tmp;
  constexpr const char* kStart = R"sql(
INSERT INTO c_videos(id, source_path, created_at) VALUES (1, '/v/a.mp4', 0);
INSERT INTO c_variants(video_id, variant_no, caption, render_path) VALUES (1, 1, 'A', '/v/a.mp4'), (1, 2, 'B', '/v/b.mp4');
)sql";
  // Gives the same text in both states the child moves between. Attached, /v/b.mp4 is V2 of video
  // 1; detached, it is a video of its own. UNION drops repeats, so /v/a.mp4, which is both a
  // source and a V1, appears once. A path missing from the text is a lost file.
  constexpr const char* kPaths =
      "SELECT group_concat(p, ',') FROM (SELECT source_path AS p FROM c_videos UNION "
      "SELECT render_path FROM c_variants WHERE render_path IS NOT NULL ORDER BY 1)";
  {
    // Creates the schema and the first rows, then closes the library at the end of the block: a
    // SQLite connection must not be carried through fork().
    auto lib = Library::open(tmp / "data");
    ASSERT_TRUE(lib);
    ASSERT_TRUE((*lib)->conn.lock()->exec(kStart));
  }
  // The fixed seed gives the same series of delays on every run, though where each kill lands
  // still depends on the machine's timing.
  std::mt19937 rng(59);
  // The database carries over from round to round, so each child starts from whatever state the
  // last kill left behind.
  for (int round = 1; round <= 40; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      // The schema is in place: the connection alone, as the program's open sequence leaves it.
      auto conn = db::Connection::open(tmp / "data" / "library.db");
      // SQLite enforces foreign keys per connection and has to be told so on this one. The child
      // leaves through _exit() with a different code for each step, so it never runs on into the
      // test program's own ending, and the parent can name the step that failed.
      if (!conn || !conn->exec("PRAGMA foreign_keys=ON")) ::_exit(2);
      auto lib = std::make_shared<Library>(std::move(*conn), tmp / "data" / "events.jsonl");
      testing::TestApp app;
      if (::write(ready[1], "r", 1) != 1) ::_exit(3);
      // Goes back and forth until killed: where V2 exists it is detached, otherwise the other
      // video is attached to video 1 again. Finding neither means that /v/b.mp4 is gone, and ends
      // the child with code 6.
      for (;;) {
        std::optional<std::int64_t> version, other;
        {
          // The lock is held for the two queries only and given back before attach or detach,
          // which work on the same library. A failed query counts as no row.
          auto c = lib->conn.lock();
          version = c->query_int("SELECT id FROM c_variants WHERE video_id=1 AND variant_no=2").value_or(std::nullopt);
          other = c->query_int("SELECT id FROM c_videos WHERE id<>1").value_or(std::nullopt);
        }
        if (version) {
          if (!content::content_detach(app, *lib, *version)) ::_exit(4);
        } else if (other) {
          if (!content::content_attach(app, *lib, 1, *other)) ::_exit(5);
        } else {
          ::_exit(6);
        }
      }
    }
    ::close(ready[1]);
    char byte = 0;
    // Waits until the child has its connection, so that the delay falls into the work and not into
    // the start. The parent has closed its own writing end, so a child that exits early makes
    // read() return 0 here and doesn't leave it hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "round " << round;
    ::close(ready[0]);
    // Between 0 and 19'999 microseconds, so the kills are spread over different moments of the two
    // commands.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that ended by itself has hit one of its own failures, and its exit code is printed.
    // Only one stopped by the signal counts as a valid round.
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " ended with " << WEXITSTATUS(status);
    // Opened anew after the kill, which lets SQLite roll back a transaction left unfinished before
    // the paths are read.
    auto c = db::Connection::open(tmp / "data" / "library.db");
    ASSERT_TRUE(c);
    ASSERT_EQ(query_text(*c, kPaths), "/v/a.mp4,/v/b.mp4") << "round " << round;
  }
}

}  // namespace
}  // namespace keldrin

// Rendering hook versions through the command table: what is refused before anything changes, the
// sources and output names, fresh and appended sets with their captions, and that nothing is lost
// when the writes fail or a post goes out while ffmpeg runs; outputs reserved under hidden
// partial names, never replacing a file. Most runs use a stand-in ffmpeg given
// by path; the real program is in content_render_program_test.cpp.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "command_fixture.h"
#include "content/render.h"
#include "content/secrets.h"
#include "core/base64.h"
#include "core/fileio.h"
#include "core/local_time.h"
#include "core/process.h"
#include "sh.h"
#include "test_util.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using testing::CommandTest;

using testing::sh;

// A transparent PNG as the page sends it.
const std::string& png_url() {
  // Made once, at the first call, as it costs a run of ffmpeg. Initialising a local static is
  // thread-safe, which matters where two renders start together.
  static const std::string url = [] {
    TempDir dir;
    const fs::path png = dir / "hook.png";
    // A picture of 72x128 whose alpha is 255 for rows 96 to 112 and 0 elsewhere: a white band on a
    // transparent ground.
    sh(fmt::format("ffmpeg -v error -y -f lavfi -i \"color=c=black@0:s=72x128,format=rgba,geq=r=255:g=255:b=255:"
                   "a='if(between(Y,96,112),255,0)'\" -frames:v 1 '{}'",
                   png.string()));
    // Read here because the temporary folder goes away when the lambda ends. If the file is
    // missing the URL merely has no image data.
    auto bytes = read_file(png);
    return "data:image/png;base64," + base64::encode(bytes ? *bytes : std::string());
  }();
  return url;
}

// A stand-in ffmpeg: lists libx264 when probed; otherwise writes its arguments beside itself,
// creates every output (each .mp4 that is not an input) and runs `body`.
fs::path fake_ffmpeg(const fs::path& dir, const std::string& name, const std::string& body = "exit 0") {
  fs::path p = dir / name;
  // The probe is answered before the arguments are saved, so it never overwrites `.args`. The loop
  // remembers the previous word: a word ending in .mp4 right after `-i` is an input and is left
  // alone, another one is an output and gets "out" written into it. `body` comes last, so its exit
  // status is the script's.
  std::ofstream(p) << "#!/bin/sh\n"
                      "if [ \"$2\" = -encoders ]; then echo ' V..... libx264  H.264'; exit 0; fi\n"
                      "printf '%s\\n' \"$@\" > \"$0.args\"\n"
                      "prev=; for a; do case \"$a\" in *.mp4) [ \"$prev\" = -i ] || printf out > \"$a\";; esac; "
                      "prev=$a; done\n"
                   << body << "\n";
  // A script needs the execute bit to be started. The stream above is closed by now, as Linux
  // refuses to run a file that is still open for writing.
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// A keyring that holds no AI key, so that no description worker outlives a test.
struct NoKeyring {
  static Result<std::optional<std::string>> read(std::string_view, std::string_view) {
    return std::optional<std::string>();
  }
  // Writing fails outright, so a key cannot be stored during these tests either.
  static Status write(std::string_view, std::string_view, std::string_view) { return fail("no keyring"); }
  static Status remove(std::string_view, std::string_view) { return {}; }
};

class RenderCommandTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The keyring layer is shared by the whole process, so the old one is kept here and TearDown
    // puts it back for the tests that follow.
    saved_ = content::keyring_layer();
    content::keyring_layer() = {&NoKeyring::read, &NoKeyring::write, &NoKeyring::remove};
    // A key cached in memory by an earlier test would be used without asking the keyring.
    content::AI_KEY.lock()->reset();
    fs::create_directories(tmp / "media");
    clip = tmp / "media" / "clip.mp4";
    // Not a real video. The fake ffmpeg never reads its input, so it is enough that the file
    // exists.
    std::ofstream(clip) << "a video";
    settings({{"render_dir", renders.string()}, {"render_width", "720"}});
    // Output names carry this date, so the expected names are built from it.
    today = date::format("%Y%m%d", local::today());
  }
  void TearDown() override {
    content::keyring_layer() = saved_;
    CommandTest::TearDown();
  }
  // Replaces the whole 'content' row: a key left out of `s` is gone afterwards, which is why
  // callers repeat each key they still need.
  void settings(const Json& s) {
    auto c = lib->conn.lock();
    ASSERT_TRUE(c->execute("INSERT OR REPLACE INTO settings(key, value) VALUES('content', ?1)", dump(s)));
  }
  // A video row; the song (made when new) when a title is given.
  std::int64_t video(const std::string& source, std::optional<std::string> song = {},
                     std::optional<std::string> original = {}, const std::string& status = "inbox") {
    auto c = lib->conn.lock();
    std::optional<std::int64_t> song_id;
    if (song) {
      // Videos given the same title share one song. The id is then looked up by title, because an
      // ignored insert does not change the last row id.
      EXPECT_TRUE(c->execute("INSERT OR IGNORE INTO c_songs(title, created_at) VALUES(?1, 1)", *song));
      song_id = *c->query_int("SELECT id FROM c_songs WHERE title=?1", *song);
    }
    EXPECT_TRUE(c->execute("INSERT INTO c_videos(source_path, song_id, original_path, status, length_sec, created_at) "
                           "VALUES(?1, ?2, ?3, ?4, 2.0, 1)",
                           source, song_id, original, status));
    // Read under the lock that covered the insert, so another user of the connection can't slip in
    // a row between the two.
    return c->last_insert_rowid();
  }
  // The number of images is separate from the number of hooks, so that a test can send a mismatch.
  Json args(std::int64_t id, const std::vector<std::string>& hooks, std::size_t pngs) {
    return {{"videoId", id}, {"hooks", hooks}, {"pngs", std::vector<std::string>(pngs, png_url())}};
  }
  // Skips the command table to pass the path of a fake ffmpeg, with exactly one image for each
  // hook.
  Result<Json> fake_render(const fs::path& bin, std::int64_t id, const std::vector<std::string>& hooks) {
    return content::render_video_with(app, bin.string(), id, hooks, std::vector<std::string>(hooks.size(), png_url()));
  }
  // The whole database as text.
  std::string dump_db() {
    // A separate sqlite3 process reads the file, so it sees committed data only. The dump holds
    // the schema as well as the rows, so comparing two dumps reveals a change anywhere in the
    // database.
    auto r = process::run({"sqlite3", (app.data_dir() / "library.db").string(), ".dump"});
    EXPECT_TRUE(r && r->exit_code == 0);
    return r ? r->out : std::string();
  }
  // "V{n} {hook} | {caption} | {file name}" for each version of a video.
  std::vector<std::string> versions(std::int64_t id) {
    std::vector<std::string> out;
    auto c = lib->conn.lock();
    // The LEFT JOIN keeps versions that have no hook; a missing hook or file shows as '-'.
    auto st = c->prepare(
        "SELECT x.variant_no, COALESCE(h.text, '-'), x.caption, COALESCE(x.render_path, '-'), x.rendered_at "
        "FROM c_variants x LEFT JOIN c_hooks h ON h.id=x.hook_id WHERE x.video_id=?1 ORDER BY x.variant_no");
    EXPECT_TRUE(st && st->bind(1, id));
    while (st && *st->step()) {
      std::string file = st->text(3);
      if (file.starts_with(renders.string() + "/")) file = file.substr(renders.string().size() + 1);
      // A rule checked along the way for each version listed: the render time is set exactly when
      // there is a file.
      EXPECT_EQ(st->is_null(4), file == "-") << file;
      out.push_back(fmt::format("V{} {} | {} | {}", st->int64(0), st->text(1), st->text(2), file));
    }
    return out;
  }
  std::string status(std::int64_t id) {
    auto c = lib->conn.lock();
    return **c->query_text("SELECT status FROM c_videos WHERE id=?1", id);
  }
  int changed() {
    int n = 0;
    for (auto& e : app.events()) n += e.event == "content-changed";
    return n;
  }
  // Sorted, since a folder is listed in no fixed order. A folder that doesn't exist gives an empty
  // list through `ec`. Hidden names are listed too, so a partial file left behind shows up in the
  // counts.
  std::vector<std::string> rendered() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(renders, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // SetUp only names this folder in the settings and doesn't create it; that is left to the
  // render.
  fs::path renders = tmp / "renders";
  fs::path clip;
  std::string today;

 private:
  content::KeyringLayer saved_;
};

TEST_F(RenderCommandTest, RefusalsChangeNothing) {
  const auto good = video(clip.string(), "Night Drive");
  // Gives the good video something to lose, so a refusal that came after the old versions were
  // cleared would show in the dump.
  sql("INSERT INTO c_variants(video_id, variant_no, caption) VALUES(" + std::to_string(good) + ", 1, 'kept')");
  const auto imported = video("import:sheet:7");
  const auto synced = video("metricool:tiktok:55");
  // Spaces and a tab only: such an original path counts as none, so the answer is the same as for
  // a video without one.
  const auto blank_original = video("import:sheet:8", {}, std::string(" \t "));
  const auto missing = video((tmp / "media" / "gone.mp4").string());
  // Neither of the two files exists; the message must name the original, which goes before the
  // source.
  const auto missing_original = video(clip.string() + "-m", {}, (tmp / "media" / "no-original.mp4").string());
  const std::string attach = "Attach the original file (the cut with no text on it) first.";
  struct Case {
    std::int64_t id;
    std::size_t hooks, pngs;
    std::string answer;
  };
  // The good video is refused for its numbers alone: no hooks, six hooks, and three hooks with two
  // images.
  const std::vector<Case> cases = {
      {good, 0, 0, "Pick 1 to 5 hooks."},
      {good, 6, 6, "Pick 1 to 5 hooks."},
      {good, 3, 2, "Pick 1 to 5 hooks."},
      {9999, 1, 1, "Query returned no rows"},
      {imported, 1, 1, attach},
      {synced, 2, 2, attach},
      {blank_original, 1, 1, attach},
      {missing, 1, 1, "The video file is missing: " + (tmp / "media" / "gone.mp4").string()},
      {missing_original, 1, 1, "The video file is missing: " + (tmp / "media" / "no-original.mp4").string()},
  };
  // Taken once all the rows are in and before the first refusal, to be compared at the end.
  const std::string before = dump_db();
  for (const auto& c : cases) {
    std::vector<std::string> hooks;
    for (std::size_t i = 0; i < c.hooks; ++i) hooks.push_back(fmt::format("hook {}", i + 1));
    EXPECT_EQ(error("content_render", args(c.id, hooks, c.pngs)), c.answer) << c.id << " " << c.hooks;
  }
  // An image that is not Base64, and a renders folder under a plain file.
  auto bad = args(good, {"one", "two"}, 2);
  // Index 1 is the second image, and the message counts from 1. The first image is valid, so each
  // one has to be checked.
  bad["pngs"][1] = "data:image/png;base64,not*base64";
  EXPECT_EQ(error("content_render", bad), "hook image 2: invalid Base64 text");
  std::ofstream(tmp / "plain") << "x";
  settings({{"render_dir", (tmp / "plain" / "renders").string()}});
  // Only the start is compared, because the system's own reason follows the colon.
  EXPECT_TRUE(error("content_render", args(good, {"one"}, 1))
                  .starts_with("Can't create " + (tmp / "plain" / "renders").string() + ": "));

  // Writes the settings back just as SetUp did. They are part of the database, so the last dump
  // would otherwise differ from `before`.
  settings({{"render_dir", renders.string()}, {"render_width", "720"}});
  auto none = content::render_video_with(app, std::nullopt, good, {"one"}, {png_url()});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "ffmpeg is missing from the app. Reinstall Varnel OS.");

  EXPECT_EQ(dump_db(), before);
  EXPECT_EQ(changed(), 0);
  EXPECT_TRUE(rendered().empty());
}

TEST_F(RenderCommandTest, SourcesAndOutputNames) {
  const fs::path original = tmp / "media" / "clean cut.mp4";
  std::ofstream(original) << "clean";
  const fs::path symbols = tmp / "media" / "%%% ###.mov";
  std::ofstream(symbols) << "x";
  const fs::path bin = fake_ffmpeg(tmp.path(), "ffmpeg");
  // Finds the path ffmpeg was given in the saved arguments, which stand one to a line: it skips
  // the three characters of "-i" and its newline and takes the text up to the next newline. Empty
  // when the fake has not run.
  auto input = [&] {
    auto a = read_file(bin.string() + ".args");
    std::string s = a ? *a : "";
    auto at = s.find("-i\n");
    return at == std::string::npos ? std::string() : s.substr(at + 3, s.find('\n', at + 3) - at - 3);
  };
  struct Case {
    std::int64_t id;
    std::string source;  // what ffmpeg was given
    std::string first;   // the first file's name
  };
  // A blank original falls back to the source; a usable one goes before the source, even if that
  // is missing. Names come from the song's title, or else from the name of the file used, or
  // "video" when that has no usable character, as in "%%% ###". The second video shares its song
  // with the first, whose v1 file is already there, so it gets "-2".
  const std::vector<Case> cases = {
      {video(clip.string(), "Night Drive", std::string("   ")), clip.string(), "night-drive-" + today + "-v1.mp4"},
      {video((tmp / "media" / "x.mp4").string(), "Night Drive", original.string()), original.string(),
       "night-drive-" + today + "-v1-2.mp4"},
      {video(clip.string() + "-2"), "", ""},
      {video(symbols.string()), symbols.string(), "video-" + today + "-v1.mp4"},
      {video(original.string() + "-none", {}, original.string()), original.string(), "clean-cut-" + today + "-v1.mp4"},
  };
  // The third has no file: ffmpeg never runs for it.
  for (const auto& c : cases) {
    // Without this a run that never started ffmpeg could pass on the arguments of the case before.
    // Removing a file that isn't there is no error.
    fs::remove(bin.string() + ".args");
    auto r = fake_render(bin, c.id, {"Hook one", "Hook two"});
    if (c.first.empty()) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(input(), c.source) << c.id;
    EXPECT_EQ((*r)["files"][0], (renders / c.first).string()) << c.id;
    EXPECT_EQ((*r)["appended"], false);
  }
  // A second render of the same video on the same day writes the counter forms; no version before
  // gives empty captions.
  auto again = fake_render(bin, cases[0].id, {"Hook one", "Hook two"});
  ASSERT_TRUE(again) << again.error();
  // The first two cases took the plain name and "-2", so these end in "-3". There are two versions
  // and not four, as the second render replaced the first set.
  EXPECT_EQ(versions(cases[0].id), (std::vector<std::string>{
                                       "V1 Hook one |  | night-drive-" + today + "-v1-3.mp4",
                                       "V2 Hook two |  | night-drive-" + today + "-v2-3.mp4",
                                   }));
  // Five renders succeeded, four from the table and the repeat, with two files each. Files of
  // replaced versions stay on disk.
  EXPECT_EQ(rendered().size(), 10u);
}

TEST_F(RenderCommandTest, FreshSetOrAppendedVersionsWithTheirCaptions) {
  // An earlier hook with a well-viewed description, on another video.
  const auto other = video(clip.string() + "-other", "Night Drive", {}, "posted");
  // Hook 50 has been used before, and its post has 900 views. Its caption is the one to take an
  // opening from when the same hook text is rendered again, even for another video.
  sql(fmt::format(R"sql(
INSERT INTO c_hooks(id, text, created_at) VALUES (50, 'Wait for the drop', 1);
INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption) VALUES (500, {0}, 50, 1, 'Best riff ever #x

more');
INSERT INTO c_posts(id, variant_id, platform, post_type, status) VALUES (5000, 500, 'tiktok', 'post', 'published');
INSERT INTO c_metrics(post_id, captured_at_utc, views) VALUES (5000, 1, 900);
)sql",
                  other));
  // A planned video with drafts, a failed and a removed post, and metrics.
  const auto id = video(clip.string(), "Night Drive", {}, "planned");
  // Draft, removed and failed posts do not protect a version, not even when one of them has
  // metrics, so this video gets a fresh set.
  sql(fmt::format(R"sql(
INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES (10, {0}, 1, 'Old opening
DM me for the link

#night #drive'), (11, {0}, 2, 'second');
INSERT INTO c_posts(id, variant_id, platform, post_type, status) VALUES
  (100, 10, 'tiktok', 'post', 'draft'), (101, 10, 'instagram', 'reel', 'removed'), (110, 11, 'tiktok', 'post', 'failed');
INSERT INTO c_metrics(post_id, captured_at_utc, views) VALUES (101, 1, 5);
)sql",
                  id));
  const fs::path bin = fake_ffmpeg(tmp.path(), "ffmpeg");
  auto r = fake_render(bin, id, {"Wait for the drop", "Brand new hook"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["appended"], false);
  EXPECT_EQ((*r)["files"], Json({(renders / ("night-drive-" + today + "-v1.mp4")).string(),
                                 (renders / ("night-drive-" + today + "-v2.mp4")).string()}));
  EXPECT_TRUE((*r)["seconds"].is_number());
  // V1 opens with the first line of the hook's earlier caption, without its "#x". V2 has a new
  // hook and opens with the first line of this video's old V1, without the DM line. Both end with
  // the hashtags of that old V1.
  EXPECT_EQ(versions(id), (std::vector<std::string>{
                              "V1 Wait for the drop | Best riff ever\n\n#night #drive | night-drive-" + today + "-v1.mp4",
                              "V2 Brand new hook | Old opening\n\n#night #drive | night-drive-" + today + "-v2.mp4",
                          }));
  {
    auto c = lib->conn.lock();
    // The posts and metrics go along with the replaced versions, while the post of the other video
    // stays.
    EXPECT_EQ(**c->query_int("SELECT COUNT(*) FROM c_posts WHERE id IN (100, 101, 110)"), 0);
    EXPECT_EQ(**c->query_int("SELECT COUNT(*) FROM c_metrics WHERE post_id=101"), 0);
    EXPECT_EQ(**c->query_int("SELECT COUNT(*) FROM c_posts WHERE id=5000"), 1);
  }
  // With its posts gone, the planned video goes back to the inbox.
  EXPECT_EQ(status(id), "inbox");
  EXPECT_EQ(changed(), 1);

  // V1 to V3 with one scheduled post: two more are appended, named by their place in this render.
  const auto out = video(clip.string() + "-out", "Out Song", clip.string(), "posted");
  // Post 200 is scheduled, and that one post is enough to keep all three versions.
  sql(fmt::format(R"sql(
INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES (20, {0}, 1, 'a'), (21, {0}, 2, 'b'), (22, {0}, 3, 'c');
INSERT INTO c_posts(id, variant_id, platform, post_type, status) VALUES
  (200, 21, 'tiktok', 'post', 'scheduled'), (201, 22, 'tiktok', 'post', 'draft');
)sql",
                  out));
  r = fake_render(bin, out, {"Wait for the drop", "Another"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["appended"], true);
  // Version numbers go on from 3, but the file names count from 1 within this render: V4 is -v1
  // and V5 is -v2. The old V1 caption 'a' has no hashtags, so none are added.
  EXPECT_EQ(versions(out), (std::vector<std::string>{
                               "V1 - | a | -",
                               "V2 - | b | -",
                               "V3 - | c | -",
                               "V4 Wait for the drop | Best riff ever | out-song-" + today + "-v1.mp4",
                               "V5 Another | a | out-song-" + today + "-v2.mp4",
                           }));
  {
    auto c = lib->conn.lock();
    EXPECT_EQ(**c->query_int("SELECT COUNT(*) FROM c_posts WHERE id IN (200, 201)"), 2);
  }
  EXPECT_EQ(status(out), "posted");
}

TEST_F(RenderCommandTest, FailuresLoseNothing) {
  const auto id = video(clip.string(), "Night Drive", {}, "planned");
  sql(fmt::format(R"sql(
INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES (10, {0}, 1, 'one'), (11, {0}, 2, 'two');
INSERT INTO c_posts(id, variant_id, platform, post_type, status) VALUES
  (100, 10, 'tiktok', 'post', 'draft'), (110, 11, 'instagram', 'reel', 'failed');
INSERT INTO c_metrics(post_id, captured_at_utc, views) VALUES (100, 1, 5), (110, 1, 7);
)sql",
                  id));
  const std::string before = dump_db();

  // ffmpeg fails: its last line, and the database untouched.
  auto r = fake_render(fake_ffmpeg(tmp.path(), "failing", "echo 'first' >&2; echo 'Conversion failed!' >&2; exit 1"), id,
                       {"a", "b"});
  ASSERT_FALSE(r);
  // Only the last line of the error output is passed on; 'first' is dropped.
  EXPECT_EQ(r.error(), "ffmpeg failed: Conversion failed!");
  EXPECT_EQ(dump_db(), before);

  // The second insert fails: the old versions, posts and metrics are all still there, no event.
  sql("CREATE TRIGGER no_second BEFORE INSERT ON c_variants WHEN NEW.variant_no=2 "
      "BEGIN SELECT RAISE(ABORT, 'no second version'); END");
  // Dumped again because the trigger is part of the schema and would make the comparison with
  // `before` fail.
  const std::string with_trigger = dump_db();
  const fs::path bin = fake_ffmpeg(tmp.path(), "ffmpeg");
  // By the time the insert of version 2 is refused, the old set has been cleared and version 1
  // written. All of that must be rolled back together, or the dumps would differ.
  r = fake_render(bin, id, {"new one", "new two"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no second version");
  EXPECT_EQ(dump_db(), with_trigger);
  EXPECT_EQ(changed(), 0);
  // The files of the run stay.
  EXPECT_EQ(rendered().size(), 2u);
  sql("DROP TRIGGER no_second");

  // A post scheduled while ffmpeg runs: the versions stay and the new ones are appended.
  const fs::path db = app.data_dir() / "library.db";
  // The update runs inside the fake, in the middle of the render. It can only succeed if the
  // render holds no write lock on the database while ffmpeg works; sqlite3 waits up to 5 s for a
  // lock. Its exit status becomes the script's, so a failed update fails the render.
  const fs::path meanwhile = fake_ffmpeg(
      tmp.path(), "meanwhile",
      fmt::format("sqlite3 -cmd '.timeout 5000' '{}' \"UPDATE c_posts SET status='scheduled' WHERE id=110\"",
                  db.string()));
  r = fake_render(meanwhile, id, {"new one", "new two"});
  ASSERT_TRUE(r) << r.error();
  // Two drafts or failed posts at the start would have meant a fresh set, so the choice has to be
  // made after ffmpeg ends.
  EXPECT_EQ((*r)["appended"], true);
  auto v = versions(id);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0], "V1 - | one | -");
  EXPECT_EQ(v[1], "V2 - | two | -");
  // Only the start is compared: the failed run left its files behind, so these names carry a
  // counter.
  EXPECT_TRUE(v[2].starts_with("V3 new one")) << v[2];
  {
    auto c = lib->conn.lock();
    EXPECT_EQ(**c->query_int("SELECT COUNT(*) FROM c_posts WHERE id IN (100, 110)"), 2);
    EXPECT_EQ(**c->query_int("SELECT COUNT(*) FROM c_metrics"), 2);
  }
}

TEST_F(RenderCommandTest, HookImagesLiveInAPrivateFolderUntilFfmpegEnds) {
  const auto id = video(clip.string(), "Night Drive");
  // The image's folder exists only while ffmpeg runs, so the fake itself has to note its mode and
  // path. It also compares the image with expected.png beside the script and leaves a `.same` file
  // if they match.
  const fs::path bin = fake_ffmpeg(
      tmp.path(), "ffmpeg",
      "for a; do case \"$a\" in */hook1.png) d=$(dirname \"$a\"); stat -c %a \"$d\" > \"$0.mode\"; "
      "echo \"$d\" > \"$0.dir\"; cmp -s \"$a\" \"$(dirname \"$0\")/expected.png\" && echo same > \"$0.same\";; esac; done");
  auto bytes = base64::decode(png_url().substr(png_url().rfind(',') + 1));
  ASSERT_TRUE(bytes);
  // Must be in place before the render, and in the same folder as the fake, which looks for it
  // there.
  std::ofstream(tmp / "expected.png", std::ios::binary) << *bytes;
  auto r = fake_render(bin, id, {"one"});
  ASSERT_TRUE(r) << r.error();
  auto mode = read_file(bin.string() + ".mode");
  auto dir = read_file(bin.string() + ".dir");
  ASSERT_TRUE(mode && dir);
  // Only the owner may list or open the folder.
  EXPECT_EQ(*mode, "700\n");
  // Drops the newline that echo added.
  const std::string folder = dir->substr(0, dir->size() - 1);
  const std::string prefix = (fs::temp_directory_path() / fmt::format("varnel-hooks-{}-", id)).string();
  // The name holds the video's id and exactly six more characters, which keep renders of the same
  // video apart.
  EXPECT_TRUE(folder.starts_with(prefix) && folder.size() == prefix.size() + 6) << folder;
  EXPECT_TRUE(fs::exists(bin.string() + ".same")) << "the image reached ffmpeg changed";
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(RenderCommandTest, OutputsAreReservedLockedAndNeverReplaceAFile) {
  const auto id = video(clip.string(), "Night Drive");
  const std::string v1 = "night-drive-" + today + "-v1.mp4", v2 = "night-drive-" + today + "-v2.mp4";
  // The fake notes each output's name and whether it is locked, then puts a file of its own under
  // the first final name before it ends well.
  const fs::path bin = fake_ffmpeg(
      tmp.path(), "ffmpeg",
      fmt::format("prev=; for a; do case \"$a\" in *.mp4) if [ \"$prev\" != -i ]; then basename \"$a\" >> \"$0.names\"; "
                  "if flock -n \"$a\" true; then echo free; else echo locked; fi >> \"$0.locks\"; fi;; esac; prev=$a; done\n"
                  "printf intruder > '{}'",
                  (renders / v1).string()));
  auto r = fake_render(bin, id, {"one", "two"});
  ASSERT_TRUE(r) << r.error();
  // Each partial is the final name with a dot in front, in the same folder.
  EXPECT_EQ(*read_file(bin.string() + ".names"), "." + v1 + "\n." + v2 + "\n");
  EXPECT_EQ(*read_file(bin.string() + ".locks"), "locked\nlocked\n");
  EXPECT_EQ(*read_file(renders / v1), "intruder");
  const std::string v1_2 = "night-drive-" + today + "-v1-2.mp4";
  // Only the first output has to move to "-2"; the second keeps its plain name.
  EXPECT_EQ((*r)["files"], Json({(renders / v1_2).string(), (renders / v2).string()}));
  EXPECT_EQ(versions(id), (std::vector<std::string>{"V1 one |  | " + v1_2, "V2 two |  | " + v2}));
  // "-v1-2" sorts before "-v1.mp4" because '-' comes before '.' in ASCII. The list also shows that
  // both partials are gone.
  EXPECT_EQ(rendered(), (std::vector<std::string>{v1_2, v1, v2}));

  // Leftovers of a dead render are cleared; partials a live render holds, and other hidden files, stay.
  auto hold = [&](const std::string& name) {
    // The lock lasts as long as this descriptor is open, so the caller keeps it and closes it when
    // done.
    int fd = ::open((renders / name).c_str(), O_RDWR | O_CREAT, 0644);
    EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    return fd;
  };
  // `stale` looks like a partial and nobody holds it, so it may go. `held` is as old but locked.
  // `live` takes the next free name of today, and `notes` is hidden without having the form of an
  // output name.
  const std::string stale = ".night-drive-20200101-v1.mp4", held = ".night-drive-20200101-v2-3.mp4",
                    live = ".night-drive-" + today + "-v1-3.mp4", notes = ".my-notes.mp4";
  std::ofstream(renders / stale) << "half";
  std::ofstream(renders / notes) << "mine";
  const int held_fd = hold(held), live_fd = hold(live);
  r = fake_render(fake_ffmpeg(tmp.path(), "plain"), id, {"one"});
  ASSERT_TRUE(r) << r.error();
  // v1 and v1-2 exist as files and v1-3 is reserved by the locked partial, so the next free name
  // is v1-4.
  EXPECT_EQ((*r)["files"], Json({(renders / ("night-drive-" + today + "-v1-4.mp4")).string()}));
  auto names = rendered();
  EXPECT_EQ(std::count(names.begin(), names.end(), stale), 0);
  for (const auto& kept : {held, live, notes}) EXPECT_EQ(std::count(names.begin(), names.end(), kept), 1) << kept;
  ::close(held_fd);
  ::close(live_fd);
  // Cleared away by hand so that the list taken next holds finished files only.
  for (const auto& gone : {held, live, notes}) fs::remove(renders / gone);

  // A failing ffmpeg, or one that can't start, leaves no partial and no final name.
  const auto before = rendered();
  // The first fake creates its outputs and then fails, so there are partials to remove. The second
  // path doesn't exist, so the failure comes when the program is started, after the names were
  // reserved.
  for (const fs::path& failing : {fake_ffmpeg(tmp.path(), "failing", "exit 1"), tmp / "no-such-ffmpeg"}) {
    auto f = fake_render(failing, id, {"one", "two"});
    EXPECT_FALSE(f) << failing;
    EXPECT_EQ(rendered(), before) << failing;
  }
}

TEST_F(RenderCommandTest, TwoRendersOfOneSongTogetherWriteFourFiles) {
  const auto a = video(clip.string(), "Night Drive");
  // The same song as the first video, so both renders want the same file names on the same day.
  const auto b = video(clip.string() + "-b", "Night Drive", clip.string());
  // The sleep keeps both runs going at once, so each has to choose its names while the other's
  // files are still partial.
  const fs::path bin = fake_ffmpeg(tmp.path(), "ffmpeg", "sleep 0.3");
  // Both start as errors, so a result that was never assigned fails the checks below.
  Result<Json> ra = fail(""), rb = fail("");
  std::thread ta([&] { ra = fake_render(bin, a, {"first a", "second a"}); });
  std::thread tb([&] { rb = fake_render(bin, b, {"first b", "second b"}); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra) << ra.error();
  ASSERT_TRUE(rb) << rb.error();
  std::set<std::string> files;
  // The pairs hold pointers to the results, so `**r` goes through the pointer and then the Result
  // to the JSON.
  for (const auto& [r, id] : {std::pair{&ra, a}, std::pair{&rb, b}}) {
    auto v = versions(id);
    ASSERT_EQ(v.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const std::string file = (**r)["files"][i];
      // A set drops duplicates, so four entries at the end mean that no two versions were given
      // the same file.
      files.insert(file);
      EXPECT_TRUE(v[i].ends_with(" | " + fs::path(file).filename().string())) << v[i];
    }
  }
  EXPECT_EQ(files.size(), 4u);
  // As many files on disk as names handed out: nothing was overwritten and no partial was left.
  EXPECT_EQ(rendered().size(), 4u);
}

}  // namespace
}  // namespace keldrin

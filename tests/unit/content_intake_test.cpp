// Videos entering the content library: by hand through the file dialog, and by themselves from the
// watched export folder; the recording time of the movie header, hostile headers, and lengths
// beside ffprobe's on files ffmpeg makes here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <thread>

#include "command_fixture.h"
#include "content/intake.h"
#include "content/mp4.h"
#include "content/watch.h"
#include "core/clock.h"
#include "core/process.h"
#include "core/savepoint.h"
#include "test_util.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CommandTest;

// Four bytes, highest first, filled from the end: 600 becomes 00 00 02 58. Anything above 32 bits
// is dropped, which be64() relies on when it passes the two halves separately.
std::string be32(std::uint64_t v) {
  std::string s(4, '\0');
  for (int i = 3; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
  return s;
}
std::string be64(std::uint64_t v) { return be32(v >> 32) + be32(v & 0xffffffff); }
// The size counts the 8 bytes of size and type as well, so an empty box says 8. The type must be
// four characters long.
std::string box(const std::string& type, const std::string& payload) { return be32(8 + payload.size()) + type + payload; }
// A movie header with this creation time, version 0 or 1.
std::string created_header(std::uint64_t created, int version) {
  // The explicit length of 4 keeps the zero bytes, at which a plain literal would end. Version 1
  // widens both times and the duration to 64 bits but not the time scale, so these fields take 32
  // bytes instead of 20. A scale of 600 and a duration of 600 make one second.
  std::string p = version == 1 ? std::string("\1\0\0\0", 4) + be64(created) + be64(0) + be32(600) + be64(600)
                               : std::string(4, '\0') + be32(created) + be32(0) + be32(600) + be32(600);
  return box("moov", box("mvhd", p + std::string(80, '\0')));
}

// Replaces an existing file, so a test can use one name for many contents. The file is closed on
// return and can be read at once.
void write(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

// A small clip made by ffmpeg; empty on success, else ffmpeg's complaint.
std::string make_clip(const fs::path& out, double seconds, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=s=32x32:r=10:d=" + std::to_string(seconds)};
  // The extra arguments go after the test picture's input and before the output name, so ffmpeg
  // applies options such as -metadata or -movflags to the output.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-t", std::to_string(seconds), "-pix_fmt", "yuv420p", out.string()});
  auto r = process::run(argv);
  if (!r) return r.error();
  return r->exit_code == 0 ? std::string() : r->err;
}

// Case is ignored, and spaces, underscores, hyphens and brackets all part words, so "a b live"
// matches "A-B". A title has to match as whole words: neither "dawning" nor "dawnchorus" contains
// "Dawn".
TEST(ContentIntake, SongGuessByWholeWords) {
  const std::vector<std::string> songs = {"Dawn", "Dawn Chorus", "Go", "A-B", "Night Drive"};
  struct Case {
    const char* stem;
    std::optional<std::string> song;
  };
  const Case cases[] = {
      {"dawn chorus final", "Dawn Chorus"},  // the longer title wins
      {"dawnchorus", std::nullopt},
      {"dawn_final_cut", "Dawn"},
      {"dawning", std::nullopt},
      {"Go", std::nullopt},  // two bytes never qualify
      {"a b live", "A-B"},
      {"NIGHT-drive (v2)", "Night Drive"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(content::guess_song(c.stem, songs), c.song) << c.stem;
  // Equal lengths: the later candidate.
  EXPECT_EQ(content::guess_song("red tan", {"Red", "Tan"}), "Tan");
  // The same stem with the list turned round shows that a tie is settled by the order of the
  // songs, not by the place of the word in the file name.
  EXPECT_EQ(content::guess_song("red tan", {"Tan", "Red"}), "Red");
}

TEST(ContentIntake, RecordingTimeOfTheMovieHeader) {
  TempDir dir;
  ASSERT_EQ(make_clip(dir.path() / "dated.mp4", 1, {"-metadata", "creation_time=2026-03-14T18:05:00Z"}), "");
  EXPECT_EQ(content::mp4_created((dir.path() / "dated.mp4").string()), 1773511500000);
  // Without the metadata option ffmpeg states no creation time, and that must read as no time and
  // not as a date in 1904.
  ASSERT_EQ(make_clip(dir.path() / "plain.mp4", 1), "");
  EXPECT_EQ(content::mp4_created((dir.path() / "plain.mp4").string()), std::nullopt);

  struct Case {
    std::uint64_t created;
    std::optional<std::int64_t> want;
  };
  // The header counts seconds from 1904, which is 2,082,844,800 seconds before the Unix epoch.
  // 3,345,148,801 minus that is 1,262,304,001, one second into 2010, the first time accepted; the
  // start of 2010 itself is still refused. The last row is the largest value that version 0 can
  // hold.
  const Case cases[] = {
      {0, std::nullopt},
      {3'345'148'800, std::nullopt},
      {3'345'148'801, 1'262'304'001'000},
      {0xffffffff, (0xffffffffLL - 2'082'844'800) * 1000},
  };
  for (int version : {0, 1}) {
    for (const auto& c : cases) {
      write(dir.path() / "h.mp4", created_header(c.created, version));
      EXPECT_EQ(content::mp4_created((dir.path() / "h.mp4").string()), c.want) << c.created << " v" << version;
    }
  }
  // Past what milliseconds hold in 64 bits.
  write(dir.path() / "h.mp4", created_header(0xffffffffffffffffULL, 1));
  EXPECT_EQ(content::mp4_created((dir.path() / "h.mp4").string()), std::nullopt);
}

// Gives the tests of both groups a content watch, short ways to query the store, and a teardown
// that waits for scan threads. The watch is shared with the application, so the fixture can reach
// into it at the end.
class ContentIntakeTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    app.manage(content_watch);
  }
  void TearDown() override {
    // The order matters: let go of the watch, wait for running scans to end, then take the
    // application down. If scans are still running after 15 seconds the test fails instead of
    // hanging.
    content_watch->lock()->held.reset();
    // A scan thread holds this test's application until it ends.
    auto until = std::chrono::steady_clock::now() + 15s;
    while (content::scan_inbox_busy() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(content::scan_inbox_busy(), 0u);
    CommandTest::TearDown();
  }
  // The first value of the query as text. A null, a missing row and a failed query all give
  // "<null>", and a failed query also fails the test. The connection stays locked until the
  // return, so this must not be called while the test itself holds the lock.
  std::string text(const std::string& query) {
    auto c = lib->conn.lock();
    auto r = c->query_text(query);
    EXPECT_TRUE(r) << r.error();
    return r && *r ? **r : std::string("<null>");
  }
  // The query has to give a number: std::stoll throws on "<null>", so a lookup that finds no row
  // ends the test.
  std::int64_t count(const std::string& query) { return std::stoll(text(query)); }
  // Counts from the start of the test, so callers compare a figure taken before an action with one
  // taken after it.
  std::size_t changed() {
    std::size_t n = 0;
    for (auto& e : app.events()) n += e.event == "content-changed";
    return n;
  }
  void settings(const Json& patch) { ok("content_set_settings", {{"patch", patch}}); }
  // The answer is queued first because the command opens the dialog while it runs. An empty list
  // stands for a cancelled dialog.
  Json add(std::vector<std::string> paths) {
    app.queue_dialog(std::move(paths));
    return ok("content_add_files");
  }

  std::shared_ptr<Mutex<content::ContentWatch>> content_watch = std::make_shared<Mutex<content::ContentWatch>>();
};

TEST_F(ContentIntakeTest, AddFilesByHand) {
  sql("INSERT INTO songs(id, name, folder, group_key, created_at, active, hidden) VALUES"
      " (1, 'Dawn', '/m/1', '1', 0, 1, 0), (2, 'Dawn Chorus', '/m/2', '2', 0, 1, 0), (3, 'Go', '/m/3', '3', 0, 1, 0)");
  // The spaces around the hashtags are there on purpose: the captions checked below must hold them
  // trimmed, after two line breaks.
  settings({{"hashtags", " #a #b "}});
  fs::path in = tmp / "in";
  fs::create_directories(in);
  // Only this file is a real movie. The other two hold plain text, so they come in without a
  // length, but they still come in.
  ASSERT_EQ(make_clip(in / "dawn chorus final.mp4", 4), "");
  write(in / "dawnchorus.mp4", "not a movie");
  write(in / "Go.mov", "not a movie");
  const std::vector<std::string> three = {(in / "dawn chorus final.mp4").string(), (in / "dawnchorus.mp4").string(),
                                          (in / "Go.mov").string()};
  const auto before = changed();
  EXPECT_EQ(add(three), Json::parse(R"({"added":3,"existing":[]})"));
  auto spec = app.dialogs().back();
  EXPECT_EQ(spec.title, "Add videos to the Inbox");
  EXPECT_TRUE(spec.multiple);
  EXPECT_EQ(spec.pick, host::DialogSpec::Pick::file);
  ASSERT_EQ(spec.filters.size(), 1u);
  EXPECT_EQ(spec.filters[0].name, "Video");
  EXPECT_EQ(spec.filters[0].extensions, (std::vector<std::string>{"mp4", "mov", "m4v"}));
  EXPECT_TRUE(spec.start_dir.empty());
  EXPECT_EQ(changed(), before + 1);

  // Only the first file finds a song: "dawnchorus" is a single word, and "Go" is too short to
  // qualify. The matched title is copied into c_songs with a link to song 2 of the library.
  EXPECT_EQ(text("SELECT group_concat(status || '|' || IFNULL(length_sec, 'null') || '|' || "
                 "IFNULL((SELECT title || '>' || IFNULL(library_song_id, '-') FROM c_songs s WHERE s.id=v.song_id), 'none'), ' ; ') "
                 "FROM (SELECT * FROM c_videos ORDER BY id) v"),
            "inbox|4.0|Dawn Chorus>2 ; inbox|null|none ; inbox|null|none");
  // Every new video gets a first version whose file is the video's own source. The subquery ties
  // each version to its own video, so crossed paths would lower the count.
  EXPECT_EQ(count("SELECT COUNT(*) FROM c_variants WHERE variant_no=1 AND caption=char(10, 10) || '#a #b' AND render_path IN "
                  "(SELECT source_path FROM c_videos WHERE id=video_id)"),
            3);
  // The date is the file's modification time.
  struct stat st {};
  ASSERT_EQ(::stat(three[0].c_str(), &st), 0);
  // Whole milliseconds, with the rest of the nanoseconds cut off: 1,999,999 ns gives 1 ms.
  EXPECT_EQ(count("SELECT created_at FROM c_videos WHERE id=1"), st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000);

  // Known again: the ids of their videos, in the picked order.
  EXPECT_EQ(add({three[2], three[0]}), Json::parse(R"({"added":0,"existing":[3,1]})"));
  // A rendered version's file belongs to its video; a file only stored as an original is new.
  sql("INSERT INTO c_variants(video_id, variant_no, caption, render_path) VALUES (1, 2, '', '/r/v2.mp4')");
  // There is no such file on disk; the path is recognised from the store alone.
  EXPECT_EQ(add({"/r/v2.mp4"}), Json::parse(R"({"added":0,"existing":[1]})"));
  fs::copy_file(in / "Go.mov", tmp / "clean.mp4");
  sql("UPDATE c_videos SET original_path=" + std::string("'") + (tmp / "clean.mp4").string() + "' WHERE id=2");
  // The copy is the original of video 2, yet it is added as a new video, because original_path is
  // not among the paths that make a file known.
  EXPECT_EQ(add({(tmp / "clean.mp4").string()}), Json::parse(R"({"added":1,"existing":[]})"));
  // Addresses of elsewhere are passed over.
  EXPECT_EQ(add({"https://example.com/a.mp4", ""}), Json::parse(R"({"added":0,"existing":[]})"));

  // Cancelled: nothing, and still one event with null.
  const auto n = changed();
  EXPECT_EQ(add({}), Json::parse(R"({"added":0,"existing":[]})"));
  // A cancelled pick adds nothing but still sends its event. The payload is looked at only after
  // the count has shown that the last event is the new one.
  ASSERT_EQ(changed(), n + 1);
  EXPECT_TRUE(app.events().back().payload.is_null());
}

TEST_F(ContentIntakeTest, AFailingFirstVersionKeepsNoHalfVideo) {
  fs::path in = tmp / "in";
  fs::create_directories(in);
  std::vector<std::string> files;
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
    write(in / name, "x");
    files.push_back((in / name).string());
  }
  // The trigger fires on the first version of c.mp4, which needs the id of its video, so by then
  // the video's row has been written and has to be undone.
  sql("CREATE TRIGGER no_c BEFORE INSERT ON c_variants WHEN NEW.render_path LIKE '%/c.mp4' "
      "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END");
  const auto before = changed();
  app.queue_dialog(files);
  // The files are stored one after the other: the third fails, the first two stay with their
  // versions, and the command answers with the store's message and sends no event.
  EXPECT_EQ(error("content_add_files"), "the disk is full");
  EXPECT_EQ(changed(), before);
  EXPECT_EQ(text("SELECT group_concat(source_path, ',') FROM c_videos"), files[0] + "," + files[1]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM c_variants"), 2);

  // Inside a caller's transaction the savepoint undoes only its own part.
  {
    // The lock is held for the whole block, so nothing else can write into this open transaction
    // through the same connection. It has to be released before count() below takes it again.
    auto c = lib->conn.lock();
    ASSERT_TRUE(c->exec("BEGIN"));
    ASSERT_TRUE(c->exec("INSERT INTO c_songs(title, created_at) VALUES ('Kept', 0)"));
    auto r = content::add_video(*c, files[2], Json::object());
    EXPECT_FALSE(r);
    // add_video() may undo its own rows but must leave the caller's transaction open. Had it
    // rolled everything back, the song "Kept" would be gone and the COMMIT would fail.
    EXPECT_TRUE(c->in_transaction());
    ASSERT_TRUE(c->exec("COMMIT"));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM c_songs WHERE title='Kept'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM c_videos"), 2);

  sql("DROP TRIGGER no_c");
  // The file counts as added and not as existing, which shows that the failed attempt left no row
  // behind.
  EXPECT_EQ(add({files[2]}), Json::parse(R"({"added":1,"existing":[]})"));
}

// Hostile headers answer at once, with nothing, and the file still comes in with no length.
TEST_F(ContentIntakeTest, HostileHeadersAnswerAtOnce) {
  fs::path in = tmp / "hostile";
  fs::create_directories(in);
  // The faststart flag puts the movie header ahead of the picture data, so the first 2048 bytes
  // kept below hold all that the reader needs.
  ASSERT_EQ(make_clip(in / "small.mp4", 0.3, {"-movflags", "+faststart"}), "");
  std::string whole;
  {
    std::ifstream f(in / "small.mp4", std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(f), {});
  }
  whole.resize(std::min<std::size_t>(whole.size(), 2048));
  // The best of three runs: a busy machine may stall any one of them.
  auto timed = [](const std::string& p) {
    // Each run reads both the length and the creation time, so the limit of 50 ms covers the two
    // together. The length returned is that of the last run.
    std::optional<double> len;
    auto best = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 3; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      len = content::mp4_duration(p);
      (void)content::mp4_created(p);
      best = std::min(best, std::chrono::steady_clock::now() - t0);
    }
    return std::pair{len, best};
  };
  // Every prefix: nothing, or the right length once the movie header is whole.
  const auto full = content::mp4_duration((in / "small.mp4").string());
  ASSERT_TRUE(full);
  // Starts with an empty file and cuts inside every box and every field on the way. A wrong length
  // from half a header fails here just as a slow answer does.
  for (std::size_t n = 0; n <= whole.size(); ++n) {
    write(in / "p.mp4", whole.substr(0, n));
    auto [len, took] = timed((in / "p.mp4").string());
    EXPECT_TRUE(!len || *len == *full) << n;
    EXPECT_LT(took, 50ms) << n;
  }
  // A movie box that claims 4 GB in a 1 KB file.
  write(in / "claims.mp4", be32(0xffffff00) + "moov" + std::string(1016, '\0'));
  // 100 MB of empty "free" boxes.
  {
    // A box of 8 bytes is the smallest with a plain size field. 131072 of them make 1 MiB, and a
    // hundred such chunks make over 13 million boxes, so the time limit fails a reader that spends
    // long on each one.
    std::string unit = be32(8) + "free";
    std::string chunk;
    for (int i = 0; i < 131072; ++i) chunk += unit;
    std::ofstream f(in / "free.mp4", std::ios::binary);
    for (int i = 0; i < 100; ++i) f << chunk;
  }
  for (const char* name : {"claims.mp4", "free.mp4"}) {
    auto [len, took] = timed((in / name).string());
    EXPECT_EQ(len, std::nullopt) << name;
    EXPECT_LT(took, 50ms) << name;
  }
  // The same two files through the dialog: an unreadable header costs a video its length, not its
  // place in the library.
  EXPECT_EQ(add({(in / "claims.mp4").string(), (in / "free.mp4").string()})["added"], 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM c_videos WHERE length_sec IS NULL"), 2);
}

// Lengths of files ffmpeg makes here, beside ffprobe's reading rounded to one decimal.
TEST(ContentIntakeLengths, BesideFfprobe) {
  TempDir dir;
  struct Clip {
    fs::path path;
    std::vector<std::string> flags;
  };
  std::vector<Clip> clips;
  // The extension follows i % 3 and the time scale i % 4, so all twelve pairs turn up within every
  // twelve clips. The movie header's place and the sound track follow from i too: odd clips have
  // the header first, and the .mov clips carry sound.
  const char* exts[] = {"mp4", "mov", "m4v"};
  const int scales[] = {600, 1000, 44100, 90000};
  for (int i = 0; i < 60; ++i) {
    // 0.3 s to 95 s; at 3 frames a second no length lands on a .x5 boundary.
    double seconds = 0.3 + (94.7 * i) / 59.0;
    seconds = std::floor(seconds * 100) / 100;
    // Lengths are compared at one decimal, where a value on a .x5 boundary could be rounded either
    // way. Clip 10 comes out at 16.35 and is moved to 16.36.
    if (std::fmod(std::round(seconds * 100), 10) == 5) seconds += 0.01;
    Clip c{dir.path() / ("c" + std::to_string(i) + "." + exts[i % 3]), {}};
    c.flags = {"-movie_timescale", std::to_string(scales[i % 4])};
    if (i % 2) c.flags.insert(c.flags.end(), {"-movflags", "+faststart"});
    // The sound goes to the front of the list because ffmpeg wants every input before the options
    // of the output. The -t added afterwards then cuts picture and sound alike.
    if (i % 3 == 1)
      c.flags.insert(c.flags.begin(), {"-f", "lavfi", "-i", "sine=d=" + std::to_string(seconds) + ":r=8000", "-c:a", "aac", "-ac", "1"});
    c.flags.push_back("-t");
    c.flags.push_back(std::to_string(seconds));
    clips.push_back(std::move(c));
  }
  auto make = [](const Clip& c) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=16x16:r=3"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", c.path.string()});
    auto r = process::run(argv);
    return r && r->exit_code == 0 ? std::string() : (r ? r->err : r.error());
  };
  // Eight ffmpeg processes run at a time, and the next batch starts when all of them are done. If
  // one fails, the assertion leaves the test, and the remaining futures wait for their runs when
  // destroyed, before the directory is removed.
  for (std::size_t i = 0; i < clips.size(); i += 8) {
    std::vector<std::future<std::string>> runs;
    for (std::size_t j = i; j < std::min(clips.size(), i + 8); ++j) runs.push_back(std::async(std::launch::async, make, clips[j]));
    for (auto& r : runs) ASSERT_EQ(r.get(), "");
  }
  for (const auto& c : clips) {
    auto r = process::run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", c.path.string()});
    ASSERT_TRUE(r && r->exit_code == 0);
    const double probed = std::stod(r->out);
    // ffprobe prints more decimals, so its value is rounded as the reader's is, and the two are
    // compared for exact equality.
    const double want = std::round(probed * 10) / 10;
    EXPECT_EQ(content::mp4_duration(c.path.string()), want) << c.path << " ffprobe " << probed;
  }

  // A fragmented file keeps its length in the fragments: the movie header says 0.
  fs::path frag = dir.path() / "frag.mp4";
  ASSERT_EQ(make_clip(frag, 2, {"-movflags", "frag_keyframe+empty_moov"}), "");
  // A stated length of 0 is returned as 0.0, which is different from the missing value that an
  // unreadable header gives.
  EXPECT_EQ(content::mp4_duration(frag.string()), 0.0);
}

// Builds the folder tree step by step: no cloud folder at all, another provider's folder, an
// account folder alone, and then one with "My Drive" inside, which is preferred over the account
// folder.
TEST_F(ContentIntakeTest, DriveFolder) {
  fs::path cloud = home / "Library" / "CloudStorage";
  EXPECT_EQ(content::drive_dir(), std::nullopt);
  fs::create_directories(cloud / "OneDrive-x");
  EXPECT_EQ(content::drive_dir(), std::nullopt);
  fs::create_directories(cloud / "GoogleDrive-a@b.c");
  EXPECT_EQ(content::drive_dir(), (cloud / "GoogleDrive-a@b.c").string());
  fs::create_directories(cloud / "GoogleDrive-a@b.c" / "My Drive");
  EXPECT_EQ(content::drive_dir(), (cloud / "GoogleDrive-a@b.c" / "My Drive").string());
  // Two accounts: the listing's first.
  fs::create_directories(cloud / "GoogleDrive-z@b.c");
  // The order of a directory listing is not defined, so the test reads the same listing to learn
  // which account comes first. It compares only the start of the path, because one account has a
  // "My Drive" and the other has none.
  std::string first;
  for (const auto& e : fs::directory_iterator(cloud))
    if (e.path().filename().string().starts_with("GoogleDrive-")) {
      first = e.path().filename().string();
      break;
    }
  EXPECT_TRUE(content::drive_dir()->starts_with((cloud / first).string()));
}

// ---- The watched folder ------------------------------------------------------------------------

class ContentScanTest : public ContentIntakeTest {
 protected:
  // Points the watch folder at an empty directory of this test. Tests that depend on file times
  // set watch_since themselves.
  void SetUp() override {
    ContentIntakeTest::SetUp();
    dir = tmp / "exports";
    fs::create_directories(dir);
    // Stored without the settings command: no watcher scans beside the test's own scans.
    sql("INSERT INTO settings(key, value) VALUES('content', json_object('watch_dir', '" + dir.string() +
        "')) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  }
  // Waits as the teardown does, but without failing on a timeout, so the checks that follow have
  // to show whether the work was done.
  void wait_idle() {
    auto until = std::chrono::steady_clock::now() + 15s;
    while (content::scan_inbox_busy() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  }
  // A file dated `ms` (Unix milliseconds).
  void dated(const fs::path& p, std::int64_t ms, const std::string& bytes = "x") {
    // The times are set after the content, since writing would move the modification time back to
    // now. The milliseconds are split into seconds and nanoseconds: 1500 ms is 1 s and 500,000,000
    // ns.
    write(p, bytes);
    struct timespec times[2] = {{ms / 1000, (ms % 1000) * 1'000'000}, {ms / 1000, (ms % 1000) * 1'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  // Calls the scan directly on the test's thread. The content_scan command would also turn the
  // watcher on, which could then add files between two checks.
  std::int64_t scan() { return static_cast<std::int64_t>(content::scan_inbox(app)); }
  // Counts the events of scans that brought something in. An event with a null payload, as a
  // cancelled pick sends, is not one of them.
  std::size_t added_events() {
    std::size_t n = 0;
    for (auto& e : app.events()) n += e.event == "content-changed" && e.payload.is_object() && e.payload.contains("added");
    return n;
  }
  fs::path dir;
};

TEST_F(ContentScanTest, WhichEntriesComeIn) {
  // Every file here has exactly the time stored as watch_since, so none is left out for its age
  // and the outcome depends on name and kind alone.
  const std::int64_t old = now_ms() - 60'000;  // at the threshold itself
  sql("UPDATE settings SET value=json_set(value, '$.watch_since', " + std::to_string(old) + ") WHERE key='content'");
  fs::path elsewhere = tmp / "elsewhere";
  fs::create_directories(elsewhere / "deep");
  dated(elsewhere / "linked.mp4", old);
  // Two entries qualify: clip.MP4, since the case of the extension doesn't matter, and link.mp4, a
  // link to a regular file, stored under the link's own path. The hidden file, the unfinished
  // .part, the folder named like a movie, the file in a subfolder and the link to a folder stay
  // out. The names clip.MP4 and clip.mp4 need a file system that tells them apart.
  dated(dir / ".clip.mp4", old);
  dated(dir / "clip.MP4", old);
  dated(dir / "clip.mp4.part", old);
  fs::create_directories(dir / "clip.mp4");
  fs::create_directories(dir / "sub");
  dated(dir / "sub" / "x.mp4", old);
  fs::create_symlink(elsewhere / "linked.mp4", dir / "link.mp4");
  fs::create_symlink(elsewhere / "deep", dir / "deep.mp4");
  const auto before = added_events();
  EXPECT_EQ(scan(), 2);
  EXPECT_EQ(added_events(), before + 1);
  EXPECT_EQ(app.events().back().payload, Json::parse(R"({"added":2})"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM c_videos WHERE source_path IN ('" + (dir / "clip.MP4").string() + "','" +
                  (dir / "link.mp4").string() + "')"),
            2);
  // Known now: nothing more, and no event.
  EXPECT_EQ(scan(), 0);
  EXPECT_EQ(added_events(), before + 1);
}

TEST_F(ContentScanTest, TimesAgainstTheStart) {
  const std::int64_t t = now_ms() - 60'000;
  sql("UPDATE settings SET value=json_set(value, '$.watch_since', " + std::to_string(t) + ") WHERE key='content'");
  dated(dir / "before.mp4", t - 1000);
  dated(dir / "at.mp4", t);
  // Three seconds is too recent: the file might still be being written, so the first scan leaves
  // it for later.
  dated(dir / "young.mp4", now_ms() - 3000);
  EXPECT_EQ(scan(), 1);
  EXPECT_EQ(text("SELECT group_concat(source_path) FROM c_videos"), (dir / "at.mp4").string());
  // The young one comes in with the rescan about 6 s later; the early one never does.
  auto until = std::chrono::steady_clock::now() + 12s;
  while (count("SELECT COUNT(*) FROM c_videos") < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count("SELECT COUNT(*) FROM c_videos WHERE source_path='" + (dir / "young.mp4").string() + "'"), 1);
  // The rescan has to be over before the absence of before.mp4 means anything.
  wait_idle();
  EXPECT_EQ(count("SELECT COUNT(*) FROM c_videos WHERE source_path='" + (dir / "before.mp4").string() + "'"), 0);
  EXPECT_EQ(scan(), 0);
}

TEST_F(ContentScanTest, AFileDatedAheadKeepsOneRescanWaiting) {
  // Linux lists every thread of the process under this path, so waiting rescans show up in the
  // count even if the busy counter missed them.
  auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const auto before = threads();
  // Dated a year ahead, the file is too recent for every scan in this test, so each of the twenty
  // calls has a reason to ask for a rescan.
  dated(dir / "ahead.mp4", now_ms() + 365LL * 86'400'000);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(ok("content_scan"), 0);
    std::this_thread::sleep_for(100ms);
  }
  // If every call started a waiting thread of its own there would be about twenty. The margin of
  // three leaves room for the one rescan and for threads that the first command may start.
  EXPECT_LE(threads(), before + 3);
  EXPECT_LE(content::scan_inbox_busy(), 1u);
  // Let the waiting rescan find the file gone.
  fs::remove(dir / "ahead.mp4");
}

TEST_F(ContentScanTest, ConcurrentScansAddEachFileOnce) {
  // Ten seconds is old enough for the files to come in at once, and the start lies one millisecond
  // before them, so no rescan is needed.
  const std::int64_t at = now_ms() - 10'000;
  sql("UPDATE settings SET value=json_set(value, '$.watch_since', " + std::to_string(at - 1) + ") WHERE key='content'");
  for (int i = 0; i < 5; ++i) dated(dir / ("f" + std::to_string(i) + ".mp4"), at);
  std::vector<std::future<shell::Answer>> calls;
  // All three calls are sent before any answer is awaited, so their scans can overlap.
  for (int i = 0; i < 3; ++i) calls.push_back(app.send("content_scan", Json::object()));
  std::int64_t sum = 0;
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r) << r.error();
    sum += Json::parse(dump(*r)).get<std::int64_t>();
  }
  // How the five files are shared among the calls is left open; only the sum is fixed. A file
  // added twice would raise both this and the row count.
  EXPECT_EQ(sum, 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM c_videos"), 5);
}

TEST_F(ContentScanTest, NoFolderAndThePicker) {
  // An unset folder and one that doesn't exist both give 0 new files and not an error.
  for (const std::string& folder : {std::string(""), (tmp / "missing").string()}) {
    settings({{"watch_dir", folder}});
    EXPECT_EQ(ok("content_scan"), 0) << folder;
  }
  // Kept to show at the end that the picker only returns a path and leaves the stored settings as
  // they were.
  const std::string row = text("SELECT value FROM settings WHERE key='content'");
  app.queue_dialog(std::vector<std::string>{});
  EXPECT_EQ(ok("content_pick_dir"), Json());
  app.queue_dialog(std::vector<std::string>{"https://example.com/x"});
  EXPECT_EQ(ok("content_pick_dir"), Json());
  // A byte that is not valid UTF-8 can't go into JSON, so it comes back as the replacement
  // character U+FFFD, the bytes EF BF BD. The folder is never created, so the picker doesn't ask
  // for it to exist.
  app.queue_dialog(std::vector<std::string>{(tmp / "chosen\xff").string()});
  EXPECT_EQ(ok("content_pick_dir"), (tmp / "chosen\xEF\xBF\xBD").string());
  const auto spec = app.dialogs().back();
  EXPECT_EQ(spec.title, "Where does CapCut export finished videos?");
  EXPECT_EQ(spec.pick, host::DialogSpec::Pick::folder);
  EXPECT_TRUE(spec.start_dir.empty());
  EXPECT_EQ(text("SELECT value FROM settings WHERE key='content'"), row);
}

TEST_F(ContentScanTest, AFailedAddIsTriedAgain) {
  const std::int64_t at = now_ms() - 10'000;
  sql("UPDATE settings SET value=json_set(value, '$.watch_since', " + std::to_string(at) + ") WHERE key='content'");
  dated(dir / "a.mp4", at);
  // The scan reports 0 and no error when an add fails. The video's row is undone together with its
  // version; a row left behind would make the file known, and no later scan would pick it up.
  sql("CREATE TRIGGER once BEFORE INSERT ON c_variants BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_EQ(scan(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM c_videos"), 0);
  sql("DROP TRIGGER once");
  EXPECT_EQ(scan(), 1);
}

// An export written while the program runs comes in by itself, once; deleting it says nothing.
TEST_F(ContentScanTest, ALiveExport) {
  ok("content_scan");  // the watcher is on
  const auto before = added_events();
  ASSERT_EQ(make_clip(dir / "clip.mp4", 3), "");
  auto until = std::chrono::steady_clock::now() + 12s;
  while (count("SELECT COUNT(*) FROM c_videos") < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  // ffmpeg writes the file bit by bit, so the full length of 3.0 shows that it was read after it
  // was finished.
  EXPECT_EQ(text("SELECT length_sec FROM c_videos"), "3.0");
  // Lets any scan still running end first, so that a second event for the same file would be
  // counted below.
  wait_idle();
  EXPECT_EQ(added_events(), before + 1);
  EXPECT_EQ(app.events().back().payload, Json::parse(R"({"added":1})"));

  // Counts events of every kind, so any event sent after the deletion would fail the test.
  const auto n = app.events().size();
  fs::remove(dir / "clip.mp4");
  // The watcher's quiet period is 2 s; a scan it started would have ended well within this.
  std::this_thread::sleep_for(6s);
  wait_idle();
  EXPECT_EQ(app.events().size(), n);
}

}  // namespace
}  // namespace keldrin

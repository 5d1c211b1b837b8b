// The bounce commands as a page calls them: the lists, the manual link, the player's audio, the
// reference track and the hand-off to the service's web pages.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "als_fixture.h"
#include "bounces/bounces.h"
#include "bounces/handoff.h"
#include "command_fixture.h"
#include "wav_fixture.h"

using namespace keldrin;

namespace {

namespace fs = std::filesystem;

class BounceCommands : public keldrin::testing::CommandTest {
 protected:
  // The base set-up has to come first, because the insert needs the library open.
  void SetUp() override {
    CommandTest::SetUp();
    sql("INSERT INTO songs(id, name, folder, group_key, created_at) VALUES (1, 'Night Ride', '/m/nr', 'night ride', 0), "
        "(2, 'Halo', '/m/halo', 'halo', 0)");
  }
  // A row of `bounces` as the scan and the worker leave it; `extra` sets further columns.
  void bounce(const std::string& path, std::optional<int> song, std::int64_t mtime, const std::string& extra = "") {
    // No song becomes an SQL NULL, which makes the row unmatched. The path goes into the statement
    // unescaped, so it must not contain an apostrophe. The size is a fixed 10 even when a real
    // file of another length lies at the path.
    sql(fmt::format("INSERT INTO bounces(path, song_id, set_path, file_name, mtime, size, first_seen) "
                    "VALUES('{}', {}, '/m/set.als', '{}', {}, 10, 0)",
                    path, song ? std::to_string(*song) : "NULL", fs::path(path).filename().string(), mtime));
    // A second statement, so that `extra` can also overwrite a column the insert has just set, as
    // the mtime='late' row below does.
    if (!extra.empty()) sql(fmt::format("UPDATE bounces SET {} WHERE path='{}'", extra, path));
  }
  std::vector<std::string> paths(const Json& list) {
    std::vector<std::string> out;
    for (auto& b : list) out.push_back(b["path"]);
    return out;
  }
  // The raw answer of a command, for byte answers.
  shell::Answer raw(const std::string& name, Json args) {
    auto fut = app.send(name, std::move(args));
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return fut.get();
  }
};

TEST_F(BounceCommands, ListsAreNewestFirstWithTheirFieldsInOrder) {
  // With no rows at all the state still carries each of its fields, with null or zero rather than
  // missing keys.
  EXPECT_EQ(ok("bounce_state"), Json::parse(R"({"defaultDir":null,"dirs":[],"pending":0,"reference":null,"total":0,"unmatched":0})"));

  // The peaks hold both ends of the byte range, 0 and 255, which must pass; the next row's 256 is
  // one too many.
  bounce("/e/Night Ride 1.wav", 1, 1000, "duration=61.5, lufs=-9.2, true_peak=-0.3, peaks='[0,128,255]', analyzed_v=1");
  bounce("/e/Night Ride 2.wav", 1, 3000, "peaks='[256]', analysis_error='no audio track', analyzed_v=1");
  bounce("/e/Loose.wav", std::nullopt, 2000, "peaks='[1, 2] x'");
  bounce("/e/Gone song.wav", 9, 500, "peaks='[]'");
  // SQLite keeps a text that does not convert to a number as text, even in an integer column, so
  // this mtime cannot be read back as a number.
  bounce("/e/Broken.wav", 2, 4000, "mtime='late'");

  // The row whose columns cannot be read is left out; its neighbours stay.
  EXPECT_EQ(paths(ok("bounce_all")),
            (std::vector<std::string>{"/e/Night Ride 2.wav", "/e/Loose.wav", "/e/Night Ride 1.wav", "/e/Gone song.wav"}));
  EXPECT_EQ(paths(ok("bounce_list", {{"songId", 1}})),
            (std::vector<std::string>{"/e/Night Ride 2.wav", "/e/Night Ride 1.wav"}));
  EXPECT_EQ(paths(ok("bounce_unmatched")), (std::vector<std::string>{"/e/Loose.wav"}));
  // An unknown song gives an empty list, not an error.
  EXPECT_EQ(ok("bounce_list", {{"songId", 77}}), Json::array());

  // Field order as the pages receive it: the answer's text, not a re-sorted value.
  auto fut = app.send("bounce_list", {{"songId", 1}});
  auto text = fut.get().value().text();
  // Index 1 is the older of the song's two bounces (mtime 1000 after 3000), the one with its
  // measured fields filled.
  auto first = OJson::parse(text)[1];
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "file_name", "song_id", "song", "set_path", "mtime", "size", "manual",
                                            "duration", "lufs", "true_peak", "peaks", "error"}));
  EXPECT_EQ(first.dump(), R"({"path":"/e/Night Ride 1.wav","file_name":"Night Ride 1.wav","song_id":1,"song":"Night Ride",)"
                          R"("set_path":"/m/set.als","mtime":1000,"size":10,"manual":false,"duration":61.5,"lufs":-9.2,)"
                          R"("true_peak":-0.3,"peaks":[0,128,255],"error":null})");

  const struct {
    std::string path;
    Json peaks, error, song;
  } cases[] = {
      {"/e/Night Ride 2.wav", nullptr, "no audio track", "Night Ride"},  // 256 is no byte
      {"/e/Loose.wav", nullptr, nullptr, nullptr},                       // trailing text
      {"/e/Gone song.wav", Json::array(), nullptr, nullptr},             // no song row with its id
  };
  auto all = ok("bounce_all");
  for (const auto& c : cases) {
    // Looked up by path, so these checks do not depend on the list's order.
    auto it = std::find_if(all.begin(), all.end(), [&](auto& b) { return b["path"] == c.path; });
    ASSERT_NE(it, all.end()) << c.path;
    EXPECT_EQ((*it)["peaks"], c.peaks) << c.path;
    EXPECT_EQ((*it)["error"], c.error) << c.path;
    EXPECT_EQ((*it)["song"], c.song) << c.path;
  }

  auto state = ok("bounce_state");
  // The total counts stored rows, so the unreadable one that bounce_all leaves out is included: 5
  // here against 4 in the list.
  EXPECT_EQ(state["total"], 5);
  EXPECT_EQ(state["unmatched"], 1);
  // Two of the five rows have analyzed_v=1, one of them with an error, and neither is pending;
  // that leaves Loose, Gone song and Broken.
  EXPECT_EQ(state["pending"], 3) << "rows not measured yet, the unreadable one included";
}

TEST_F(BounceCommands, AssignLinksForGoodAndMovesTheFilesEventsOnly) {
  // In an SQL LIKE pattern % and _ are wildcards, so Mix_%1 used as a pattern would also match
  // Mix_X1. LIKE also ignores ASCII letter case by default, which is what the event under /E/
  // further down is for.
  bounce("/e/Mix_%1.wav", 1, 1000);
  bounce("/e/Mix_X1.wav", 1, 1000);
  // Two versions of the first file, one of a file whose name the prefix would match as a pattern.
  sql("INSERT INTO events(id, type, at, song_id, song, xp, data) VALUES "
      "('bounce:/e/Mix_%1.wav:1000', 'bounce_added', 1000, 1, 'Night Ride', 25, '{}'), "
      "('bounce:/e/Mix_%1.wav:2000', 'bounce_added', 2000, 1, 'Night Ride', 25, '{}'), "
      "('bounce:/e/Mix_X1.wav:1000', 'bounce_added', 1000, 1, 'Night Ride', 25, '{}'), "
      "('bounce:/E/Mix_%1.wav:1000', 'bounce_added', 1000, 1, 'Night Ride', 25, '{}')");
  auto events = [&] {
    auto c = lib->conn.lock();
    // A missing song shows as 0 and a missing name as -, so an unlinked event can be told from a
    // linked one. Ordering by id is by bytes: /E/ comes before /e/, and % before X.
    auto st = c->prepare("SELECT id, COALESCE(song_id, 0), COALESCE(song, '-') FROM events ORDER BY id");
    std::vector<std::string> out;
    while (*st->step()) out.push_back(st->text(0) + "|" + std::to_string(st->int64(1)) + "|" + st->text(2));
    return out;
  };

  EXPECT_EQ(ok("bounce_assign", {{"path", "/e/Mix_%1.wav"}, {"songId", 2}}), Json(nullptr));
  EXPECT_EQ(events(), (std::vector<std::string>{"bounce:/E/Mix_%1.wav:1000|1|Night Ride",
                                                "bounce:/e/Mix_%1.wav:1000|2|Halo", "bounce:/e/Mix_%1.wav:2000|2|Halo",
                                                "bounce:/e/Mix_X1.wav:1000|1|Night Ride"}));
  auto moved = ok("bounce_list", {{"songId", 2}});
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["manual"], true);
  // The row was stored with /m/set.als; linking by hand drops that set from it.
  EXPECT_EQ(moved[0]["set_path"], nullptr);
  EXPECT_EQ(scanfx::payloads(app, "bounces-changed"), std::vector<Json>{Json::object()});

  // Off any song: unmatched, its events without a song.
  EXPECT_EQ(ok("bounce_assign", {{"path", "/e/Mix_%1.wav"}, {"songId", nullptr}}), Json(nullptr));
  EXPECT_EQ(paths(ok("bounce_unmatched")), std::vector<std::string>{"/e/Mix_%1.wav"});
  // Index 0 is the /E/ event, so index 1 is the first event of the file just unlinked.
  EXPECT_EQ(events()[1], "bounce:/e/Mix_%1.wav:1000|0|-");

  // A path without a row changes nothing and still tells the pages.
  EXPECT_EQ(ok("bounce_assign", {{"path", "/E/Mix_X1.wav"}, {"songId", 2}}), Json(nullptr));
  // The path differs from the stored row in letter case alone, so this also shows that the match
  // is exact: the row stays with song 1.
  EXPECT_EQ(paths(ok("bounce_list", {{"songId", 1}})), std::vector<std::string>{"/e/Mix_X1.wav"});
  // One event for each accepted call: linked, unlinked, and the path without a row.
  EXPECT_EQ(scanfx::payloads(app, "bounces-changed").size(), 3u);
  // An id sent as text is refused rather than converted.
  EXPECT_NE(error("bounce_assign", {{"path", "/e/Mix_X1.wav"}, {"songId", "2"}}), "");
}

TEST_F(BounceCommands, AudioServesOnlyKnownFilesByteForByte) {
  std::string bytes;
  // 7919 is odd, so each run of 256 steps yields all 256 byte values, zero and line breaks
  // included; any text handling on the way would show. The unsigned type matters: the largest
  // product, about 2.4 billion, fits 32 unsigned bits but not a signed int.
  for (std::uint32_t i = 0; i < 300000; ++i) bytes += static_cast<char>((i * 7919u) % 256);
  const fs::path wav = write_bytes(tmp / "e" / "Night Ride.wav", bytes);
  const fs::path ref = tmp / "ref" / "Reference.wav";
  fs::create_directories(ref.parent_path());
  std::vector<std::int16_t> tone;
  for (int i = 0; i < 48000; ++i) tone.push_back(static_cast<std::int16_t>(8000 * std::sin(i * 0.06)));
  write_wav(ref, tone);
  // The first row has its file on disk, the second has none: being known and being readable are
  // separate checks with separate errors.
  bounce(wav.string(), 1, 1000);
  bounce((tmp / "e" / "Deleted.wav").string(), 1, 1000);

  auto a = raw("bounce_audio", {{"path", wav.string()}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->is_bytes());
  // A plain comparison in EXPECT_TRUE, so a mismatch does not print 300000 bytes twice.
  EXPECT_TRUE(a->text() == bytes) << "the file as it is on disk";

  const struct {
    std::string path, want;
  } refused[] = {
      {"/etc/passwd", "not a known bounce"},
      {ref.string(), "not a known bounce"},
      {(tmp / "e" / "night ride.wav").string(), "not a known bounce"},  // letter case counts
      {(tmp / "e" / "Deleted.wav").string(), "No such file or directory (os error 2)"},
  };
  // The reference file exists and is real audio, yet it is refused here because it has neither a
  // row nor been picked.
  for (const auto& c : refused) EXPECT_EQ(error("bounce_audio", {{"path", c.path}}), c.want) << c.path;

  // The reference track is served too, until it is cleared.
  app.queue_dialog(std::vector<std::string>{ref.string()});
  // The queued answer stands for the user's choice. From here on the same path that was refused
  // above is served.
  auto picked = ok("bounce_pick_reference");
  EXPECT_TRUE(raw("bounce_audio", {{"path", ref.string()}}));
  EXPECT_EQ(ok("bounce_clear_reference"), Json(nullptr));
  EXPECT_EQ(error("bounce_audio", {{"path", ref.string()}}), "not a known bounce");
  EXPECT_EQ(ok("bounce_clear_reference"), Json(nullptr)) << "clearing nothing is fine";

  // A reference whose path is no text serves bounces only.
  sql("INSERT INTO settings VALUES('reference', '{\"path\": 5}')");
  // The stored number 5 must not be turned into the text "5" and then match the requested path.
  EXPECT_EQ(error("bounce_audio", {{"path", "5"}}), "not a known bounce");
}

TEST_F(BounceCommands, OnlyThePickerNamesAReferenceAndOnlyAudioIsServed) {
  const fs::path secret = write_bytes(tmp / "secret.txt", "private");
  // The general settings command must refuse this key. Otherwise a page could name any file as the
  // reference and read it through bounce_audio.
  EXPECT_EQ(error("lib_set_setting", {{"key", "reference"}, {"value", {{"path", secret.string()}}}}),
            "The reference track can only be chosen with its picker.");
  EXPECT_EQ(error("bounce_audio", {{"path", secret.string()}}), "not a known bounce");
  // A row stored before this held, naming something that is no audio, serves nothing.
  sql(fmt::format("INSERT INTO settings VALUES('reference', '{}')",
                  Json({{"path", secret.string()}}).dump()));
  // The setting now names exactly this path, so a comparison of paths alone would let it through;
  // the refusal has to come from what the file is.
  EXPECT_EQ(error("bounce_audio", {{"path", secret.string()}}), "not a known bounce");
}

TEST_F(BounceCommands, AudioThatBlocksOnOpenIsRefusedAtOnce) {
  // An export that became a FIFO, as a stalled mount behaves: opening it to read would wait for a
  // writer. The helper stands in for one after a while, so a waiting open fails the test instead
  // of hanging it.
  const fs::path fifo = tmp / "e" / "Stalled.wav";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  bounce(fifo.string(), 1, 1000);
  std::atomic<bool> answered{false};
  std::thread writer([&] {
    // Waits up to 100 x 50 ms = 5 s, well past the 2 s allowed below, so an open that needed this
    // helper is measured as too slow.
    for (int i = 0; i < 100 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (answered) return;
    // With O_NONBLOCK a write-open of a FIFO fails at once when no reader is there, so the helper
    // itself cannot hang. If a reader is waiting in open, this lets it go on.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto a = raw("bounce_audio", {{"path", fifo.string()}});
  // Set before the join, so the helper stops after its current 50 ms sleep instead of using up its
  // 5 s.
  answered = true;
  writer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // The ASSERT comes after the join: returning from the test with the thread still joinable would
  // terminate the program.
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "not a regular file");
  EXPECT_EQ(ok("bounce_state")["total"], 1) << "other commands answer";
}

TEST_F(BounceCommands, PickReferenceMeasuresAndStoresTheChosenFile) {
  // notes.wav has an audio extension but holds plain text, so its refusal must come from the
  // content.
  const fs::path loud = tmp / "Loud Ref.wav", silent = tmp / "Silence.wav", text = tmp / "notes.wav";
  std::vector<std::int16_t> tone, quiet(48000, 0);
  // 96000 samples last 2.0 s at 48000 per second. A step of 0.0576 radians per sample is a tone of
  // about 440 Hz, with its peak at 16000 / 32768 = 0.49 of full scale.
  for (int i = 0; i < 96000; ++i) tone.push_back(static_cast<std::int16_t>(16000 * std::sin(i * 0.0576)));
  write_wav(loud, tone);
  write_wav(silent, quiet);
  write_bytes(text, "not audio at all");

  app.queue_dialog(std::vector<std::string>{loud.string()});
  auto ref = ok("bounce_pick_reference");
  std::vector<std::string> keys;
  for (auto& [k, v] : ref.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"duration", "lufs", "name", "path", "peaks", "true_peak"}));
  EXPECT_DOUBLE_EQ(ref["duration"].get<double>(), 2.0);
  // The tone's mean square is about 0.119; counted in two channels that is 0.238, or -6.2 dB, and
  // the loudness formula's constant of -0.691 brings it to about -6.9.
  EXPECT_NEAR(ref["lufs"].get<double>(), -6.9, 0.5);
  EXPECT_EQ(ref["name"], "Loud Ref.wav");
  EXPECT_EQ(ref["path"], loud.string());
  // The number of peaks does not follow the length: 2 s here and 1 s of silence below both give
  // 800.
  EXPECT_EQ(ref["peaks"].size(), 800u);
  EXPECT_EQ(ok("bounce_state")["reference"], ref);

  // Cancelled or failed: the stored reference stays.
  app.queue_dialog(std::vector<std::string>{});
  // An empty choice is the user cancelling. It answers null and is no error, unlike the two calls
  // after it.
  EXPECT_EQ(ok("bounce_pick_reference"), Json(nullptr));
  EXPECT_NE(error("bounce_pick_reference"), "") << "no dialog answer queued";
  app.queue_dialog(std::vector<std::string>{text.string()});
  EXPECT_NE(error("bounce_pick_reference"), "");
  // Still the first pick: the cancelled call, the one without an answer and the unreadable file
  // have not replaced or cleared it.
  EXPECT_EQ(ok("bounce_state")["reference"], ref);

  app.queue_dialog(std::vector<std::string>{silent.string()});
  auto still = ok("bounce_pick_reference");
  // Silence has no finite level, as the logarithm of zero is minus infinity, so both level fields
  // are null while the peaks are plain zeros.
  EXPECT_EQ(still["lufs"], nullptr);
  EXPECT_EQ(still["true_peak"], nullptr);
  EXPECT_EQ(still["peaks"], Json(std::vector<int>(800, 0)));

  auto shown = app.dialogs();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0].title, "Choose a reference track");
  EXPECT_EQ(shown[0].pick, host::DialogSpec::Pick::file);
  ASSERT_EQ(shown[0].filters.size(), 1u);
  EXPECT_EQ(shown[0].filters[0].name, "Audio");
  EXPECT_EQ(shown[0].filters[0].extensions,
            (std::vector<std::string>{"wav", "mp3", "aif", "aiff", "flac", "m4a", "aac"}));
}

// The check trims white space, the no-break and ideographic spaces included, and otherwise returns
// the link unchanged. Scheme and host are compared exactly, so other letter case, a port, a user
// name or a longer host that merely begins like the right one is refused. The edit page keeps the
// first two path parts: /dj/track/s-AbC12 becomes /dj/track/edit, while a profile or a set has
// none.
TEST(SoundcloudLinks, TheLinkCheckAndTheEditPage) {
  const struct {
    std::string link;
    // No value in `checked` means the link is refused; in `edit` it means the link has no edit
    // page.
    std::optional<std::string> checked, edit;
  } cases[] = {
      {"https://soundcloud.com/a", "https://soundcloud.com/a", std::nullopt},
      {"https://www.soundcloud.com/dj/track", "https://www.soundcloud.com/dj/track",
       "https://www.soundcloud.com/dj/track/edit"},
      {"https://m.soundcloud.com/dj/track", "https://m.soundcloud.com/dj/track", "https://m.soundcloud.com/dj/track/edit"},
      {"https://on.soundcloud.com/x", "https://on.soundcloud.com/x", std::nullopt},
      {"https://artists.soundcloud.com/x", "https://artists.soundcloud.com/x", std::nullopt},
      {" \u00a0https://soundcloud.com/dj/track?in=x#t=1\u3000\n", "https://soundcloud.com/dj/track?in=x#t=1",
       "https://soundcloud.com/dj/track/edit"},
      {"https://soundcloud.com/dj/track/s-AbC12", "https://soundcloud.com/dj/track/s-AbC12",
       "https://soundcloud.com/dj/track/edit"},
      {"https://soundcloud.com/dj/track///", "https://soundcloud.com/dj/track///", "https://soundcloud.com/dj/track/edit"},
      {"https://soundcloud.com/dj/sets/summer", "https://soundcloud.com/dj/sets/summer", std::nullopt},
      {"https://soundcloud.com/dj/sets", "https://soundcloud.com/dj/sets", std::nullopt},
      {"https://soundcloud.com/dj", "https://soundcloud.com/dj", std::nullopt},
      {"http://soundcloud.com/dj/track", std::nullopt, std::nullopt},
      {"HTTPS://soundcloud.com/dj/track", std::nullopt, std::nullopt},
      {"https://SoundCloud.com/dj/track", std::nullopt, std::nullopt},
      {"https://api.soundcloud.com/dj/track", std::nullopt, std::nullopt},
      {"https://soundcloud.com:443/dj/track", std::nullopt, std::nullopt},
      {"https://me@soundcloud.com/dj/track", std::nullopt, std::nullopt},
      {"https://soundcloud.com.evil.example/dj/track", std::nullopt, std::nullopt},
      {"https://soundcloud.com/", std::nullopt, std::nullopt},
      {"https://soundcloud.com", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto checked = bounces::soundcloud_url(c.link);
    EXPECT_EQ(checked, c.checked) << c.link;
    if (checked) {
      // The edit page is asked for accepted links alone, in their trimmed form, so it is not
      // tested on raw input.
      EXPECT_EQ(bounces::edit_page(*checked), c.edit) << c.link;
    }
  }
}

// The hand-off starts the desktop's opener and file manager; stand-ins on the search path log
// their arguments.
class Handoff : public BounceCommands {
 protected:
  void SetUp() override {
    BounceCommands::SetUp();
    // Copied into a string at once, because the pointer from getenv may become invalid when setenv
    // changes the variable.
    old_path_ = std::getenv("PATH");
    fs::create_directories(bin);
    for (std::string name : {"xdg-open", "gdbus"}) {
      // One write per call: the two run at the same time, and pieces written apart interleave.
      std::ofstream(bin / name) << "#!/bin/sh\nline=\"" << name << "\"\nfor a in \"$@\"; do line=\"$line $a\"; done\n"
                                << "printf '%s\\n' \"$line\" >> '" << log.string() << "'\n";
      // The scripts must be executable to be found on the search path. Their folder is put in
      // front of the old path, so they are taken before programs of the same name on the machine.
      fs::permissions(bin / name, fs::perms::owner_all);
    }
    ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
    bounce("/e/Night Ride 3.wav", 1, 1000);
    bounce("/e/Halo.wav", 2, 1000);
  }
  // The environment belongs to the whole test process, so the search path has to be put back or
  // later tests would look in this test's folder.
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    BounceCommands::TearDown();
  }
  // The logged calls, once `n` have arrived (the programs run detached).
  std::vector<std::string> calls(std::size_t n) {
    std::vector<std::string> out;
    // Tries for about 15 s and then returns whatever has arrived, so callers check the size before
    // they index.
    for (int i = 0; i < 300; ++i) {
      // Each try reads the log from its beginning, so lines from the previous try must go first.
      out.clear();
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);) out.push_back(line);
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The programs may log in either order. Sorted, the gdbus line comes before the xdg-open line,
    // which the tests rely on when they index.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::optional<std::string> sc_done(int song) {
    auto c = lib->conn.lock();
    // The outer dereference takes the query's result; the inner optional is passed on, so a NULL
    // column comes back as no value.
    return *c->query_text("SELECT sc_done FROM songs WHERE id=?1", song);
  }
  // These initialisers use `tmp` from the base class, which is constructed before them.
  fs::path bin = tmp / "bin";
  fs::path log = tmp / "calls.log";
  std::string old_path_;
};

TEST_F(Handoff, UploadOpensTheUploadPageAndShowsTheFile) {
  // The file is a known bounce, but of song 2: being in the table is not enough, it must belong to
  // the song named in the call.
  EXPECT_EQ(error("sc_upload", {{"songId", 1}, {"path", "/e/Halo.wav"}}), "not one of this song's bounces");
  EXPECT_EQ(ok("sc_upload", {{"songId", 1}, {"path", "/e/Night Ride 3.wav"}}), Json(nullptr));
  auto got = calls(2);
  ASSERT_EQ(got.size(), 2u);
  // The path is passed as a file URI, with its spaces written as %20, inside a list; the last
  // argument is an empty text.
  EXPECT_EQ(got[0],
            "gdbus call --session --dest org.freedesktop.FileManager1 --object-path /org/freedesktop/FileManager1 "
            "--method org.freedesktop.FileManager1.ShowItems ['file:///e/Night%20Ride%203.wav'] ''");
  EXPECT_EQ(got[1], "xdg-open https://soundcloud.com/upload");
  EXPECT_EQ(sc_done(1), std::nullopt) << "the upload is done by hand; nothing is recorded";
}

TEST_F(Handoff, ReplaceNeedsATrackLinkUnlessTheUserSaysItIsOnline) {
  const struct {
    std::string link, want;
  } refused[] = {
      {"", "Add this song's SoundCloud track link first"},
      {"https://soundcloud.com/dj/sets/summer", "Add this song's SoundCloud track link first"},
      {"https://soundcloud.com/dj", "Add this song's SoundCloud track link first"},
      {"https://evil.example/dj/track", "Add this song's SoundCloud track link first"},
  };
  // The bounce is right in each of these calls, so the refusal is due to the link: none, a set, a
  // profile or another host.
  for (const auto& c : refused) {
    sql("UPDATE songs SET soundcloud='" + c.link + "' WHERE id=1");
    EXPECT_EQ(error("sc_replace", {{"songId", 1}, {"path", "/e/Night Ride 3.wav"}, {"open", true}}), c.want) << c.link;
  }
  sql("UPDATE songs SET soundcloud='https://soundcloud.com/dj/night-ride/s-Xy9?si=1' WHERE id=1");
  EXPECT_EQ(error("sc_replace", {{"songId", 1}, {"path", "/e/Halo.wav"}, {"open", true}}),
            "not one of this song's bounces");
  EXPECT_NE(error("sc_replace", {{"songId", 99}, {"path", "/e/Halo.wav"}, {"open", true}}), "");
  // None of the refused calls has recorded an upload or told the pages about a change.
  EXPECT_EQ(sc_done(1), std::nullopt);
  EXPECT_TRUE(scanfx::payloads(app, "bounces-changed").empty());

  EXPECT_EQ(ok("sc_replace", {{"songId", 1}, {"path", "/e/Night Ride 3.wav"}, {"open", true}}), Json(nullptr));
  auto got = calls(2);
  ASSERT_EQ(got.size(), 2u);
  // The stored link's private part and its query are both gone from the page that is opened.
  EXPECT_EQ(got[1], "xdg-open https://soundcloud.com/dj/night-ride/edit");
  EXPECT_EQ(sc_done(1), "/e/Night Ride 3.wav");

  // Already online: any path is recorded, nothing is opened.
  EXPECT_EQ(ok("sc_replace", {{"songId", 2}, {"path", "/elsewhere.wav"}, {"open", false}}), Json(nullptr));
  EXPECT_EQ(sc_done(2), "/elsewhere.wav");
  EXPECT_EQ(scanfx::payloads(app, "bounces-changed").size(), 2u);
  // The log still holds the two lines of the first replace, so the call with open set to false
  // started neither program.
  EXPECT_EQ(calls(2).size(), 2u);
}

TEST_F(Handoff, OpenOpensAnyCheckedLink) {
  EXPECT_EQ(error("sc_open", {{"songId", 1}}), "No SoundCloud link on this song");
  // A stored value that fails the link check is treated like no link and never reaches the opener.
  sql("UPDATE songs SET soundcloud='file:///etc/passwd' WHERE id=1");
  EXPECT_EQ(error("sc_open", {{"songId", 1}}), "No SoundCloud link on this song");
  EXPECT_NE(error("sc_open", {{"songId", 99}}), "");
  // A set has no edit page and is refused by sc_replace, yet it may be opened here. The spaces
  // around it are trimmed, while the query stays.
  sql("UPDATE songs SET soundcloud=' https://soundcloud.com/dj/sets/summer?si=2 ' WHERE id=1");
  EXPECT_EQ(ok("sc_open", {{"songId", 1}}), Json(nullptr));
  EXPECT_EQ(calls(1), std::vector<std::string>{"xdg-open https://soundcloud.com/dj/sets/summer?si=2"});
}

}  // namespace

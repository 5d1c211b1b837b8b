// The bounce scan as the library scan runs it: which files count, the rows and activity events
// it leaves, and how it follows the disk at later scans.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bounces/scan.h"
#include "command_fixture.h"
#include "library/library.h"
#include "library/scan.h"
#include "scan_fixture.h"

using namespace keldrin;

namespace {

namespace fs = std::filesystem;
using scanfx::payloads;
using scanfx::set_mtime;
using scanfx::set_xml;

// Bounces are scanned as a part of library::scan, so tests write files, call library_scan() and
// read the tables back. Measuring the audio can go on after that call returns, so checks that
// depend on it wait for idle first.
class BounceScan : public keldrin::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    scanfx::add_root(*lib, music);
    fs::create_directories(exports);
    // Writing the row directly asks for no scan, unlike the bounce_set_dirs command, so
    // library_scan() decides when the first one runs.
    sql("INSERT INTO settings VALUES('bounce_dirs', '" + Json::array({exports.string()}).dump() + "')");
  }

  void library_scan() {
    auto r = library::scan(app, *lib);
    ASSERT_TRUE(r) << r.error();
  }
  // Every column of one row as "song|set_path|manual|analyzed_v", with the song by name.
  std::string row(const fs::path& p) {
    // The text has three parts: song name, set path and analyzed_v. COALESCE puts "-" for a
    // missing link, since one NULL would turn the whole concatenation into NULL.
    auto c = lib->conn.lock();
    auto r = c->query_text(
        "SELECT COALESCE((SELECT name FROM songs WHERE id=b.song_id),'-') || '|' || COALESCE(b.set_path,'-') || '|' "
        "|| b.analyzed_v FROM bounces b WHERE path=?1",
        p.string());
    return r && *r ? **r : "no row";
  }
  // The bounce events of a file as "xp|history|at==mtime", in id order.
  std::vector<std::string> events(const fs::path& p) {
    // The text has four parts: xp, history as 0 or 1, the event id and the event's time. Rows are
    // found by file name, not path, so a test needs distinct names.
    std::vector<std::string> out;
    auto c = lib->conn.lock();
    auto st = c->prepare(
        "SELECT xp, json_extract(data,'$.history'), json_extract(data,'$.file'), id, at FROM events "
        "WHERE type='bounce_added' AND json_extract(data,'$.file')=?1 ORDER BY id");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind(1, p.filename().string()));
    while (*st->step())
      out.push_back(std::to_string(st->int64(0)) + "|" + std::to_string(st->int64(1)) + "|" + st->text(3) + "|" +
                    std::to_string(st->int64(4)));
    return out;
  }
  std::string only_song() {
    auto c = lib->conn.lock();
    auto r = c->query_text("SELECT name FROM songs");
    return r && *r ? **r : "no song";
  }
  std::string analysis_error(const fs::path& p) {
    auto c = lib->conn.lock();
    auto r = c->query_text("SELECT analysis_error FROM bounces WHERE path=?1", p.string());
    return r && *r ? **r : "none";
  }
  std::int64_t mtime_of(const fs::path& p) {
    return scanfx::count(*lib, "SELECT mtime FROM bounces WHERE path='" + p.string() + "'");
  }
  // The time comes from the stored row, so the file must have been scanned before its expected id
  // can be built.
  std::string event_id(const fs::path& p) { return "bounce:" + p.string() + ":" + std::to_string(mtime_of(p)); }

  fs::path music = tmp / "music";
  fs::path exports = tmp / "exports";
};

TEST_F(BounceScan, FirstScanKeepsOnlyTheRealExportsLinkedAsHistory) {
  write_set(music / "Night Ride Project" / "Night Ride.als", set_xml(120));
  const fs::path ride = write_bytes(exports / "Night Ride.wav", "RIFF-ride");
  // One letter short of the set's name, so the near rule ties it to the same set.
  const fs::path rde = write_bytes(exports / "Night Rde.wav", "RIFF-rde");
  // From here on nothing may count: a hidden file, an empty one, a Stems folder, a hidden folder,
  // a file four folders down and a file that is no audio. Three folders down is still read, as
  // Fresh.wav in the next test shows.
  write_bytes(exports / ".x.wav", "RIFF");
  write_bytes(exports / "e.wav", "");
  write_bytes(exports / "Stems" / "NR Bass.wav", "RIFF");
  write_bytes(exports / ".hidden" / "h.wav", "RIFF");
  write_bytes(exports / "a" / "b" / "c" / "d" / "deep.wav", "RIFF");
  write_bytes(exports / "notes.txt", "text");

  library_scan();
  EXPECT_EQ(scanfx::count(*lib, "SELECT COUNT(*) FROM bounces"), 2);
  const std::string set = (music / "Night Ride Project" / "Night Ride.als").string();
  EXPECT_EQ(row(ride), only_song() + "|" + set + "|0");
  EXPECT_EQ(row(rde), only_song() + "|" + set + "|0");
  EXPECT_EQ(events(ride), std::vector<std::string>{"0|1|" + event_id(ride) + "|" + std::to_string(mtime_of(ride))});
  EXPECT_EQ(events(rde), std::vector<std::string>{"0|1|" + event_id(rde) + "|" + std::to_string(mtime_of(rde))});
  EXPECT_EQ(scanfx::count(*lib, "SELECT COUNT(*) FROM events WHERE type='bounce_added' AND song_id=(SELECT id FROM songs)"), 2);
  EXPECT_GT(scanfx::count(*lib, "SELECT value FROM settings WHERE key='bounces_scanned_at'"), 0);
  // The scan's counts come in the first message; later ones may report on the analysis.
  const auto sent = payloads(app, "bounces-changed");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), Json::parse(R"({"found":2,"added":2,"removed":0,"unmatched":0})"));
}

TEST_F(BounceScan, LaterScansGivePointsOnlyWithinThreeDaysAndFollowTheDisk) {
  const fs::path ride = write_bytes(exports / "Night Ride.wav", "RIFF-ride");
  const fs::path gone = write_bytes(exports / "Gone.wav", "RIFF");
  const fs::path same = write_bytes(exports / "Same.wav", "RIFF");
  library_scan();
  ASSERT_EQ(scanfx::count(*lib, "SELECT COUNT(*) FROM bounces"), 3);
  // The analysis must be over, or it could write over the 'old' marker set next. That marker later
  // survives only on rows that were not measured again.
  ASSERT_TRUE(scanfx::wait_idle(*lib));
  sql("UPDATE bounces SET analyzed_v=1, analysis_error='old'");

  const auto now = library::now_ms();
  const fs::path fresh = write_bytes(exports / "a" / "b" / "c" / "Fresh.wav", "RIFF");
  const fs::path old = write_bytes(exports / "Old.wav", "RIFF");
  const fs::path ahead = write_bytes(exports / "Ahead.wav", "RIFF");
  // Three days are 72 hours: 71 is inside and earns 25 points, 73 is outside and becomes history.
  set_mtime(fresh, now - 71 * 3600 * 1000);
  set_mtime(old, now - 73 * 3600 * 1000);
  set_mtime(ahead, now + 3600 * 1000);
  const auto ride_mtime = mtime_of(ride);
  write_bytes(ride, "RIFF-ride-longer");  // another size, the same time
  // Putting back the recorded time leaves the size as the only sign of change: the file is
  // measured again, but gets no new event.
  set_mtime(ride, ride_mtime);
  fs::remove(gone);
  // A row of a folder that is gone (an unplugged drive) stays.
  sql("INSERT INTO bounces(path, file_name, mtime, size, first_seen) VALUES('" + (tmp / "drive" / "x.wav").string() +
      "', 'x.wav', 1, 1, 1)");

  const auto since = app.events().size();
  library_scan();
  EXPECT_EQ(events(fresh), std::vector<std::string>{"25|0|" + event_id(fresh) + "|" + std::to_string(mtime_of(fresh))});
  EXPECT_EQ(events(old), std::vector<std::string>{"0|1|" + event_id(old) + "|" + std::to_string(mtime_of(old))});
  ASSERT_EQ(events(ahead).size(), 1u);
  // A file dated an hour ahead keeps that time in its row, but its event is placed no later than
  // the present. The text after the last bar is the event time.
  EXPECT_LE(std::stoll(events(ahead)[0].substr(events(ahead)[0].rfind('|') + 1)), library::now_ms());
  EXPECT_LT(std::stoll(events(ahead)[0].substr(events(ahead)[0].rfind('|') + 1)), mtime_of(ahead));
  EXPECT_EQ(events(ride).size(), 1u);  // same time: no second event
  ASSERT_TRUE(scanfx::wait_idle(*lib));
  EXPECT_NE(analysis_error(ride), "old");  // measured again
  EXPECT_EQ(analysis_error(same), "old");
  EXPECT_EQ(row(gone), "no row");
  EXPECT_EQ(scanfx::count(*lib, "SELECT COUNT(*) FROM bounces WHERE file_name='x.wav'"), 1);
  const auto sent = payloads(app, "bounces-changed", since);
  ASSERT_FALSE(sent.empty());
  // Found are Ride, Same, Fresh, Old and Ahead. The three new files and the resized Ride make
  // added 4, Gone makes removed 1. No song exists here, so those five rows and x.wav make
  // unmatched 6.
  EXPECT_EQ(sent.front(), Json::parse(R"({"found":5,"added":4,"removed":1,"unmatched":6})"));
}

TEST_F(BounceScan, ARelinkMovesOnlyThatFilesEvents) {
  // "_" would be a wildcard in a LIKE pattern and match the decoy's "X".
  const fs::path file = write_bytes(exports / "a_b take.wav", "RIFF");
  library_scan();
  ASSERT_EQ(row(file), "-|-|0");
  ASSERT_TRUE(scanfx::wait_idle(*lib));  // measured once; the relink leaves that alone
  const std::string decoy = "bounce:" + (exports / "aXb take.wav").string() + ":1";
  sql("INSERT INTO events(id, type, at, song_id, song, xp, data) VALUES('" + decoy +
      "', 'bounce_added', 1, NULL, '', 0, '{}')");

  // The set appears only now; one library scan both stores it and links the waiting file, so the
  // sets must be stored before the bounces are matched.
  write_set(music / "P" / "a_b take.als", set_xml(120));
  library_scan();
  EXPECT_EQ(row(file), only_song() + "|" + (music / "P" / "a_b take.als").string() + "|1");
  EXPECT_EQ(scanfx::count(*lib, "SELECT COUNT(*) FROM events WHERE type='bounce_added' AND song_id IS NOT NULL"), 1);
  EXPECT_EQ(scanfx::count(*lib, "SELECT COUNT(*) FROM events WHERE id='" + decoy + "' AND song_id IS NULL"), 1);
}

TEST_F(BounceScan, AFailedBounceScanStillFinishesTheLibraryScanAndStartsTheAnalysis) {
  write_set(music / "Night Ride Project" / "Night Ride.als", set_xml(120));
  // Without its table the bounce scan cannot succeed, yet library_scan() still expects success and
  // the set to be stored.
  sql("DROP TABLE bounces");
  library_scan();
  EXPECT_EQ(scanfx::count(*lib, "SELECT COUNT(*) FROM sets"), 1);
  EXPECT_EQ(scanfx::count(*lib, "SELECT COUNT(*) FROM settings WHERE key='bounces_scanned_at'"), 0);
  ASSERT_TRUE(scanfx::wait_count(app, "bounces-changed", 1, std::chrono::seconds(60)));
  // The one message comes from the analysis; no message with scan counts goes out.
  EXPECT_EQ(payloads(app, "bounces-changed"), std::vector<Json>{Json::parse(R"({"analyzing":false})")});
}

}  // namespace

TEST_F(BounceScan, TheFirstScanOfAnAddedExportFolderIsHistory) {
  // The start-up scan of a new machine runs before any export folder is chosen.
  sql("UPDATE settings SET value='[]' WHERE key='bounce_dirs'");
  // This scan runs with no export folder, so the copies below are history although they do not
  // arrive with the library's very first scan.
  library_scan();
  const fs::path copied = tmp / "copied";
  for (int i = 0; i < 200; ++i) write_bytes(copied / ("Copy " + std::to_string(i) + ".wav"), "RIFF");
  sql("UPDATE settings SET value='" + Json::array({exports.string(), copied.string()}).dump() +
      "' WHERE key='bounce_dirs'");
  library_scan();
  EXPECT_EQ(scanfx::count(*lib, "SELECT COUNT(*) FROM events WHERE type='bounce_added'"), 200);
  // The copies are fresh on disk, so by age alone they would earn 25 each, 5000 in all.
  EXPECT_EQ(scanfx::count(*lib, "SELECT COALESCE(SUM(xp), 0) FROM events"), 0);

  // Later files of either folder earn points; a folder whose name continues another's is no part of it.
  const fs::path later = write_bytes(copied / "Later.wav", "RIFF");
  // The exports folder was empty at its first scan, but it has been scanned, so its first file
  // counts as new.
  const fs::path fresh = write_bytes(exports / "Fresh.wav", "RIFF");
  library_scan();
  EXPECT_EQ(events(later), std::vector<std::string>{"25|0|" + event_id(later) + "|" + std::to_string(mtime_of(later))});
  EXPECT_EQ(events(fresh), std::vector<std::string>{"25|0|" + event_id(fresh) + "|" + std::to_string(mtime_of(fresh))});
}

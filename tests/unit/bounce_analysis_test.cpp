// The background measurement of the `bounces` rows, on a real library file and small WAV files.
// A trigger writes down every stored row in order, so the tests see what the worker did.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bounces/analysis.h"
#include "test_app.h"
#include "wav_fixture.h"

using keldrin::bounces::ANALYSIS_VERSION;
using keldrin::bounces::request_analysis;
using keldrin::testing::TestApp;

namespace {

class BounceAnalysis : public ::testing::Test {
 protected:
  void SetUp() override {
    lib = app.open_library();
    ASSERT_TRUE(lib);
    exec(
        "CREATE TABLE stored(n INTEGER PRIMARY KEY, path TEXT);"
        "CREATE TRIGGER bounce_stored AFTER UPDATE ON bounces BEGIN "
        "INSERT INTO stored(path) VALUES(new.path); END;");
  }

  void exec(const std::string& sql) {
    auto c = lib->conn.lock();
    auto r = c->exec(sql);
    ASSERT_TRUE(r) << r.error() << "\n" << sql;
  }
  std::string text(const std::string& sql) {
    auto c = lib->conn.lock();
    auto r = c->query_text(sql);
    EXPECT_TRUE(r) << r.error();
    return r && *r ? **r : std::string("<null>");
  }
  // A row as the export scan leaves it, `mtime` deciding its turn.
  void row(const std::string& name, std::int64_t mtime, const std::string& extra_cols = "",
           const std::string& extra_vals = "") {
    exec("INSERT INTO bounces(path, file_name, mtime, size, first_seen" + extra_cols + ") VALUES('" +
         (dir / name).string() + "', '" + name + "', " + std::to_string(mtime) + ", 1, 0" + extra_vals + ")");
  }
  std::string path(const std::string& name) { return (dir / name).string(); }

  // The "analyzing" payloads of "bounces-changed", once `runs` workers have said they ended.
  std::vector<bool> wait_for_end(int runs = 1) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      std::vector<bool> said;
      for (const auto& e : app.events())
        if (e.event == "bounces-changed") said.push_back(e.payload.at("analyzing").get<bool>());
      if (std::count(said.begin(), said.end(), false) >= runs) return said;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the worker did not end";
        return said;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    auto c = lib->conn.lock();
    auto st = c->prepare("SELECT path FROM stored ORDER BY n");
    while (st && st->step().value_or(false)) out.push_back(st->text(0));
    return out;
  }

  TempDir dir;
  TestApp app;
  std::shared_ptr<keldrin::Library> lib;
};

}  // namespace

TEST_F(BounceAnalysis, MeasuresPendingRowsNewestFirstAndStoresResultsAndFailures) {
  std::vector<std::string> want_order;
  for (int i = 0; i < 10; ++i) {
    std::string name = "mix " + std::to_string(i) + ".wav";
    write_wav(dir / name, std::vector<std::int16_t>(4800, static_cast<std::int16_t>(1000 * (i + 1))));
    row(name, 1000 + i);
  }
  for (int i = 9; i >= 0; --i) want_order.push_back(path("mix " + std::to_string(i) + ".wav"));
  // A file once measured, then replaced by something unreadable: the old values stay.
  std::ofstream(dir / "broken.wav") << "not audio";
  row("broken.wav", 5000, ", duration, lufs, peaks", ", 12.5, -9.1, '[1]'");
  row("gone.wav", 20);
  // Already handled by this version, failed or not: left alone.
  write_wav(dir / "done.wav", std::vector<std::int16_t>(4800, 0));
  row("done.wav", 9000, ", analyzed_v, analysis_error", ", " + std::to_string(ANALYSIS_VERSION) + ", 'old'");
  want_order.insert(want_order.begin(), path("broken.wav"));
  want_order.push_back(path("gone.wav"));

  request_analysis(app);
  EXPECT_EQ(wait_for_end(), (std::vector<bool>{true, true, false}));  // after the 5th and 10th of 12
  EXPECT_EQ(stored(), want_order);

  std::string p9 = path("mix 9.wav");
  EXPECT_EQ(text("SELECT analyzed_v || '|' || (analysis_error IS NULL) || '|' || duration || '|' || "
                 "(lufs IS NULL) || '|' || (true_peak IS NOT NULL) FROM bounces WHERE path='" + p9 + "'"),
            "1|1|0.1|1|1");  // too short for a loudness figure
  auto peaks = keldrin::Json::parse(text("SELECT peaks FROM bounces WHERE path='" + p9 + "'"));
  EXPECT_EQ(peaks, keldrin::Json(std::vector<int>(800, 78)));  // 10000 / 32768 of full scale
  EXPECT_EQ(text("SELECT instr(peaks, ' ') FROM bounces WHERE path='" + p9 + "'"), "0");

  EXPECT_EQ(text("SELECT analyzed_v || '|' || duration || '|' || lufs || '|' || peaks || '|' || "
                 "(analysis_error LIKE 'can''t read this file (%)') FROM bounces WHERE path='" +
                 path("broken.wav") + "'"),
            "1|12.5|-9.1|[1]|1");
  EXPECT_EQ(text("SELECT analysis_error FROM bounces WHERE path='" + path("gone.wav") + "'"),
            "No such file or directory (os error 2)");
  EXPECT_EQ(text("SELECT analysis_error FROM bounces WHERE path='" + path("done.wav") + "'"), "old");
}

TEST_F(BounceAnalysis, RequestsWhileRunningStartNoSecondWorker) {
  for (int i = 0; i < 6; ++i) {
    std::string name = std::to_string(i) + ".wav";
    write_wav(dir / name, std::vector<std::int16_t>(48000, 3000));
    row(name, i);
  }
  for (int i = 0; i < 4; ++i) request_analysis(app);
  EXPECT_EQ(wait_for_end(), (std::vector<bool>{true, false}));
  EXPECT_EQ(stored().size(), 6u) << "each row measured once";
}

TEST_F(BounceAnalysis, NothingPendingSaysOnlyThatItEnded) {
  request_analysis(app);
  EXPECT_EQ(wait_for_end(), std::vector<bool>{false});
  EXPECT_TRUE(stored().empty());
}

// The queue is read once, newest first, and taken in that order; each row is looked up again
// when its turn comes. Changes made while the first file is stored, with no request: a newer
// export waits for the queue's end, a re-export is measured under its new stamps in its place,
// rows removed or measured elsewhere are passed over.
TEST_F(BounceAnalysis, TheQueueKeepsItsOrderAndEachRowIsCheckedWhenItsTurnComes) {
  for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav", "e.wav", "late.wav"})
    write_wav(dir / name, std::vector<std::int16_t>(4800, 3000));
  row("a.wav", 5000);
  row("b.wav", 4000);
  row("c.wav", 3000);
  row("d.wav", 2000);
  row("e.wav", 1000);
  const std::string v = std::to_string(ANALYSIS_VERSION);
  exec("DROP TRIGGER bounce_stored;"
       "CREATE TRIGGER bounce_stored AFTER UPDATE OF analyzed_v ON bounces "
       "WHEN new.analysis_error IS NOT 'elsewhere' BEGIN INSERT INTO stored(path) VALUES(new.path); END;"
       "CREATE TRIGGER meanwhile AFTER INSERT ON stored WHEN new.n = 1 BEGIN "
       "INSERT INTO bounces(path, file_name, mtime, size, first_seen) VALUES('" + path("late.wav") +
       "', 'late.wav', 9000, 1, 0);"
       "UPDATE bounces SET mtime = 8000, size = 2 WHERE path = '" + path("b.wav") + "';"
       "DELETE FROM bounces WHERE path = '" + path("c.wav") + "';"
       "UPDATE bounces SET analyzed_v = " + v + ", analysis_error = 'elsewhere' WHERE path = '" +
       path("d.wav") + "'; END;");

  request_analysis(app);
  wait_for_end();
  EXPECT_EQ(stored(), (std::vector<std::string>{path("a.wav"), path("b.wav"), path("e.wav"), path("late.wav")}));
  EXPECT_EQ(text("SELECT analyzed_v || '|' || mtime || '|' || duration FROM bounces WHERE path = '" +
                 path("b.wav") + "'"),
            v + "|8000|0.1");
  EXPECT_EQ(text("SELECT analysis_error FROM bounces WHERE path = '" + path("d.wav") + "'"), "elsewhere");
}

// A row whose result can't be written stays pending, but the worker moves on to the others and
// ends instead of measuring it again and again; the next worker tries it once more.
TEST_F(BounceAnalysis, ARowThatCannotBeStoredDoesNotHoldTheWorker) {
  write_wav(dir / "locked.wav", std::vector<std::int16_t>(4800, 3000));
  write_wav(dir / "fine.wav", std::vector<std::int16_t>(4800, 3000));
  row("locked.wav", 2000);
  row("fine.wav", 1000);
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON bounces WHEN new.path LIKE '%locked.wav' BEGIN "
       "SELECT RAISE(ABORT, 'refused'); END;");

  request_analysis(app);
  EXPECT_EQ(wait_for_end(), std::vector<bool>{false});
  EXPECT_EQ(stored(), std::vector<std::string>{path("fine.wav")});
  EXPECT_EQ(text("SELECT analyzed_v FROM bounces WHERE path='" + path("locked.wav") + "'"), "0");

  exec("DROP TRIGGER refuse");
  request_analysis(app);
  EXPECT_EQ(wait_for_end(2), (std::vector<bool>{false, false}));
  EXPECT_EQ(stored(), (std::vector<std::string>{path("fine.wav"), path("locked.wav")}));
}

// An export that became a FIFO (a stalled mount) fails alone; the worker measures the rest. The
// helper writer releases an open that waits, so a hang fails the test instead of holding it.
TEST_F(BounceAnalysis, AnExportThatBlocksOnOpenFailsAloneAndTheRestIsMeasured) {
  ASSERT_EQ(::mkfifo(path("stalled.wav").c_str(), 0600), 0);
  write_wav(dir / "fine.wav", std::vector<std::int16_t>(4800, 3000));
  row("stalled.wav", 2000);
  row("fine.wav", 1000);
  std::atomic<bool> ended{false};
  std::thread writer([&] {
    for (int i = 0; i < 200 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (ended) return;
    int fd = ::open(path("stalled.wav").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  const auto t0 = std::chrono::steady_clock::now();
  request_analysis(app);
  wait_for_end();
  ended = true;
  writer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(text("SELECT analysis_error FROM bounces WHERE path='" + path("stalled.wav") + "'"),
            "not a regular file");
  EXPECT_EQ(text("SELECT duration FROM bounces WHERE path='" + path("fine.wav") + "'"), "0.1");
}

// A re-export while the old file is measured: the old result is not stored over the new row,
// which is measured again.
TEST_F(BounceAnalysis, AReExportDuringItsMeasurementIsMeasuredAgain) {
  const std::string p = path("mix.wav");
  write_wav(p, std::vector<std::int16_t>(48000 * 240, 3000));
  row("mix.wav", 1000);
  auto open_here = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec))
      if (std::filesystem::read_symlink(e.path(), ec) == p) return true;
    return false;
  };
  request_analysis(app);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!open_here() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // As an export writes the new file and the scan records it.
  write_wav(dir / "mix.new", std::vector<std::int16_t>(48000 * 3, 3000));
  std::filesystem::rename(dir / "mix.new", p);
  exec("UPDATE bounces SET mtime=2000, size=2, analyzed_v=0, analysis_error=NULL WHERE path='" + p + "'");
  request_analysis(app);
  const std::string measured = "SELECT analyzed_v || '|' || duration FROM bounces WHERE path='" + p + "'";
  const std::string want = std::to_string(ANALYSIS_VERSION) + "|3.0";
  while (text(measured) != want && std::chrono::steady_clock::now() < until + std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  while (keldrin::bounces::ANALYZING.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  wait_for_end();
  EXPECT_EQ(text("SELECT analyzed_v || '|' || duration FROM bounces WHERE path='" + p + "'"),
            std::to_string(ANALYSIS_VERSION) + "|3.0");
}

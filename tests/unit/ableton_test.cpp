/*
 * Tests how the state of a running Live app is read, matched to a library song and reported. A
 * window title is parsed into set name, project and unsaved mark; the set name and project then
 * pick a song from the library, and a detector keeps the last state and tells whether a new one
 * differs. A scripted probe stands in for the system, so each condition can be switched on and
 * off, and a temporary library is seeded by SQL. The last test goes through the app's commands and
 * compares their JSON text with the stored state.
 */
#include "sessions/ableton.h"

#include <gtest/gtest.h>

#include <map>

#include "core/mutex.h"
#include "shell/commands.h"
#include "test_app.h"
#include "test_util.h"

using namespace keldrin;
using ableton::AbletonState;
using ableton::Probe;

namespace {

// The rows fix the order of the rules. The last " - Ableton Live" suffix goes first, so "A -
// Ableton Live Tips - Ableton Live 12" keeps "A - Ableton Live Tips". Then a bracket group at the
// end becomes the project, and stars at the end of what is left become the unsaved mark. When no
// set name remains, or it is "Untitled" in either case, the project and the mark are dropped with
// it.
TEST(AbletonTitle, RulesOfTheWindowTitle) {
  struct Case {
    std::string title;
    std::optional<std::string> set, project;
    bool unsaved;
  };
  const std::vector<Case> cases = {
      {"Song A [Song A Project] - Ableton Live 12 Suite", "Song A", "Song A Project", false},
      {"Song A* [Song A Project] - Ableton Live 12 Suite", "Song A", "Song A Project", true},
      {"Song A* - Ableton Live 12 Suite", "Song A", {}, true},
      {"Song A** - Ableton Live 12 Suite", "Song A", {}, true},
      {"Song A *  - Ableton Live 12 Suite", "Song A *", {}, false},  // a blank after the star keeps it
      {"Untitled - Ableton Live 12 Suite", {}, {}, false},
      {"Untitled* - Ableton Live 12 Suite", {}, {}, false},
      {"UNTITLED [Proj] - Ableton Live 12", {}, {}, false},
      {"Ableton Live 12 Suite", {}, {}, false},
      {"", {}, {}, false},
      {" \t ", {}, {}, false},
      {"[Song A Project] - Ableton Live 12", {}, {}, false},
      {"Song A [ ] - Ableton Live 12", "Song A", {}, false},
      {"Song A] - Ableton Live 12", "Song A]", {}, false},
      {"A - Ableton Live Tips - Ableton Live 12", "A - Ableton Live Tips", {}, false},
      {"Night Drive*", "Night Drive", {}, true},  // no suffix: the whole title names the set
      {"  Night Drive [ Night Drive Project ] - Ableton Live 12 Suite  ", "Night Drive", "Night Drive Project",
       false},
      {"Nuit\u00A0Blanche\u00A0[Projet] - Ableton Live 11", "Nuit\u00A0Blanche", "Projet", false},
      {"***", {}, {}, false},
  };
  for (const auto& c : cases) {
    auto got = ableton::parse_title(c.title);
    EXPECT_EQ(got.set_name, c.set) << c.title;
    EXPECT_EQ(got.project, c.project) << c.title;
    EXPECT_EQ(got.unsaved, c.unsaved) << c.title;
  }
}

// A probe answering what the test says, counting what was asked.
class ScriptedProbe : public Probe {
 public:
  LiveProcess live_process() override { return process; }
  bool trusted() override { return trust; }
  std::optional<std::string> window_title(std::int32_t pid) override {
    // The pid and the count are recorded before answering, so a test can check which process was
    // asked and also that no title was requested.
    asked_pid = pid;
    ++title_calls;
    return title;
  }
  // The answers for the next reading. A test changes them between calls and keeps using the same
  // probe, so title_calls adds up over the whole test.
  LiveProcess process;
  bool trust = false;
  std::optional<std::string> title;
  std::int32_t asked_pid = 0;
  int title_calls = 0;
};

// A reading with no set in it.
AbletonState state(bool running, bool frontmost, bool trusted, std::optional<std::string> title = {}) {
  // The other fields keep their defaults, so comparing a reading with this whole state also proves
  // that no set, project, song or unsaved mark was filled in.
  AbletonState s;
  s.running = running;
  s.frontmost = frontmost;
  s.trusted = trusted;
  s.title = std::move(title);
  return s;
}

// Seeds names that collide on purpose. Two songs share the key 'song a', each with a file named
// Song A.als, and the set of song 2 is newer (200 against 100). Two Night Drive sets have
// different file names but one key and one song. The set of Halo points at song 4, which has no
// row.
class AbletonLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = Library::open(dir.path());
    ASSERT_TRUE(l) << l.error();
    lib = *l;
    sql(R"(INSERT INTO songs(id, name, folder, group_key, created_at) VALUES
             (1, 'Song A (club)', '/m/a', 'song a', 0), (2, 'Song A (radio)', '/m/b', 'song a', 0),
             (3, 'Night Drive', '/m/nd', 'night drive', 0), (5, 'Halo', '/m/h', 'halo', 0);
           INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, size, first_seen) VALUES
             ('/m/a/Song A Project/Song A.als', 1, '/m/a/Song A Project', 'Song A.als', 'song a', 100, 0, 1, 0),
             ('/m/b/Other/Song A.als', 2, '/m/b/Other', 'Song A.als', 'song a', 200, 0, 1, 0),
             ('/m/nd/Night Drive 2.als', 3, '/m/nd', 'Night Drive 2.als', 'night drive', 50, 0, 1, 0),
             ('/m/x/Night Drive v3.als', 3, '/m/x', 'Night Drive v3.als', 'night drive', 80, 0, 1, 0),
             ('/m/h/Halo.als', 4, '/m/h', 'Halo.als', 'halo', 10, 0, 1, 0);)");
  }
  void sql(const std::string& text) {
    auto c = lib->conn.lock();
    // Foreign keys are off because the row of Halo refers to a song that does not exist and would
    // be refused otherwise.
    ASSERT_TRUE(c->exec("PRAGMA foreign_keys=OFF;" + text)) << text;
  }
  // Declared before lib, so on destruction the fixture lets go of the library while the folder
  // object still exists.
  TempDir dir;
  std::shared_ptr<Library> lib;
};

// The project outranks the age of a set: "Song A" with "Song A Project" gives song 1 through its
// folder, although the set of song 2 is newer. A project that no folder ends in falls back to the
// newest, as if none had been given. "Night Drive 4" is no file at all, but its grouping key is
// that of the two Night Drive sets.
TEST_F(AbletonLibrary, SongMatchPrefersTheProjectFolderThenTheNewestSet) {
  struct Case {
    std::string set;
    std::optional<std::string> project;
    std::optional<std::int64_t> song;
  };
  const std::vector<Case> cases = {
      {"Song A", "Song A Project", 1},  // the folder ends in /<project>
      {"Song A", "song a project", 1},  // LIKE ignores ASCII case
      {"Song A", std::nullopt, 2},      // no project: the newest
      {"Song A", "Elsewhere", 2},
      {"Night Drive", std::nullopt, 3},  // by the grouping key, no file of that name
      {"Night Drive 4", std::nullopt, 3},
      {"Halo", std::nullopt, std::nullopt},  // its song row is missing
      {"Nothing Like It", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ableton::match_song(*lib, c.set, c.project);
    // Both sides become an optional id, so a missing match and a wrong song fail in the same
    // comparison.
    EXPECT_EQ(got ? std::optional(got->id) : std::nullopt, c.song) << c.set << " / " << c.project.value_or("-");
  }
  EXPECT_EQ(ableton::match_song(*lib, "Song A", "Song A Project")->name, "Song A (club)");
}

TEST_F(AbletonLibrary, ReadingStopsWhereLiveOrAccessOrTheTitleIsMissing) {
  ScriptedProbe p;
  p.title = "Song A* [Song A Project] - Ableton Live 12 Suite";

  // The values are running, pid and frontmost, in that order.
  p.process = {true, 4242, false};
  p.trust = false;
  auto s = ableton::read_state(p, lib.get());
  EXPECT_EQ(s, state(true, false, false));
  // The probe does have a title to give, so the count is what proves that it was not asked without
  // access.
  EXPECT_EQ(p.title_calls, 0);

  p.process = {false, 0, false};
  p.trust = true;
  s = ableton::read_state(p, lib.get());
  EXPECT_EQ(s, state(false, false, true));
  EXPECT_EQ(p.title_calls, 0);

  // Running and trusted, so the title is fetched for pid 4242. Its project folder picks song 1
  // over the newer set of song 2.
  p.process = {true, 4242, true};
  s = ableton::read_state(p, lib.get());
  EXPECT_EQ(p.asked_pid, 4242);
  EXPECT_EQ(s, (AbletonState{true, true, true, p.title, "Song A", "Song A Project", true, 1, "Song A (club)"}));

  p.title = "Untitled* - Ableton Live 12 Suite";
  s = ableton::read_state(p, lib.get());
  // An untitled set keeps its raw title in the state, but its star does not set the unsaved mark.
  EXPECT_EQ(s, state(true, true, true, p.title));

  p.title = std::nullopt;
  s = ableton::read_state(p, lib.get());
  // Nothing carries over from the earlier readings: without a title the name, project and song are
  // empty again.
  EXPECT_EQ(s, state(true, true, true));

  // A set that is not in the library keeps its name and project, without a song.
  p.title = "Brand New [Fresh] - Ableton Live 12 Suite";
  s = ableton::read_state(p, lib.get());
  EXPECT_EQ(s.set_name, "Brand New");
  EXPECT_EQ(s.project, "Fresh");
  EXPECT_EQ(s.song_id, std::nullopt);
  EXPECT_EQ(s.song_name, std::nullopt);

  // A broken database is no song, not a failure.
  sql("DROP TABLE sets;");
  p.title = "Song A - Ableton Live 12 Suite";
  s = ableton::read_state(p, lib.get());
  EXPECT_EQ(s.set_name, "Song A");
  EXPECT_EQ(s.song_id, std::nullopt);
}

TEST(AbletonDetector, OnlyAChangeIsReportedAndTheStateIsAlwaysStored) {
  Mutex<ableton::Detector> det;
  AbletonState s = state(true, false, true, "A - Ableton Live 12");
  EXPECT_TRUE(ableton::store(det, s));
  EXPECT_FALSE(ableton::store(det, s));
  s.title = "A* - Ableton Live 12";  // only the title changed
  EXPECT_TRUE(ableton::store(det, s));
  EXPECT_EQ(det.lock()->state, s);
  // Going back to the default state is a change too, reported once and not again for an equal
  // state.
  EXPECT_TRUE(ableton::store(det, AbletonState{}));
  EXPECT_FALSE(ableton::store(det, AbletonState{}));
}

// The answers are compared as text, so a moved key or a null key left out fails here even where
// the parsed values would agree.
TEST(AbletonCommands, StateAnswersEveryKeyInOrderAndTheAccessCommandsAnswer) {
  keldrin::testing::TestApp app{shell::commands()};
  auto det = std::make_shared<Mutex<ableton::Detector>>();
  // The app and the test share this detector, so a state stored below shows in the next
  // ableton_state answer.
  app.manage(det);
  auto raw = [&](const std::string& name) {
    auto a = app.send(name).get();
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a lambda
    // that returns a string.
    EXPECT_TRUE(a) << name;
    return a ? dump(*a) : std::string();
  };
  EXPECT_EQ(raw("ableton_state"),
            R"({"running":false,"frontmost":false,"trusted":false,"title":null,"set_name":null,)"
            R"("project":null,"unsaved":false,"song_id":null,"song_name":null})");
  ableton::store(*det, AbletonState{true, true, true, "Night Drive* [Night Drive Project] - Ableton Live 12 Suite",
                                    "Night Drive", "Night Drive Project", true, 7, "Night Drive"});
  EXPECT_EQ(raw("ableton_state"),
            R"({"running":true,"frontmost":true,"trusted":true,)"
            R"("title":"Night Drive* [Night Drive Project] - Ableton Live 12 Suite","set_name":"Night Drive",)"
            R"("project":"Night Drive Project","unsaved":true,"song_id":7,"song_name":"Night Drive"})");
  EXPECT_EQ(raw("ableton_open_settings"), "null");
  auto access = app.call("ableton_request_access");
  ASSERT_TRUE(access);
  // The value may differ between machines, so the test settles for the type.
  EXPECT_TRUE(access->is_boolean());
}

}  // namespace

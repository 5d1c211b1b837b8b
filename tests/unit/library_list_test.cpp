#include <sqlite3.h>

#include "library/songs.h"
#include "library_fixture.h"

using namespace keldrin;
using library::lib_list;

namespace {

const std::string kInfo =
    R"('{"live_version":"Ableton Live 12.1","bpm":120.0,"audio_tracks":2,"midi_tracks":3,"return_tracks":2,)"
    R"("group_tracks":0,"length_beats":256.5,"locators":[{"time":16.0,"name":"Drop"}],"plugins":["Ember EQ"],)"
    R"("key":"D Minor","extra":"dropped"}')";

std::vector<std::string> keys(const OJson& j) {
  std::vector<std::string> out;
  for (auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

class SongList : public LibraryTest {};

}  // namespace

TEST_F(SongList, EmptyLibraryGivesEmptyList) {
  auto r = lib_list(*lib);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
}

TEST_F(SongList, RecordsHaveTheirFieldsInOrderAndTheAggregates) {
  song(1, "Halo", ", tags, favorite, hidden, grp, current_set, stage, stage_at, stage_max",
       R"(, '["dark","club"]', 2, 1, 'EP', '/music/Halo 2.als', 'Mixdown', 77, 3)");
  set("/music/Halo.als", 1, 100, kInfo);
  set("/music/Halo 3.als", 1, 300, "'not json'", "'xml: broken'");
  set("/music/Halo 2.als", 1, 200, R"('{"audio_tracks":1}')");
  exec(R"(
    INSERT INTO sessions(id, song_id, started_at, ended_at, active_ms) VALUES
      ('a', 1, 0, 500, 1000), ('b', 1, 0, 900, 2500), ('c', 2, 0, 5, 7);
    INSERT INTO tasks(song_id, text, done, created_at) VALUES (1, 't1', 0, 0), (1, 't2', 0, 0), (1, 't3', 1, 0);
    INSERT INTO notes(song_id, text, done, created_at) VALUES (1, 'n1', 1, 0), (1, 'n2', 0, 0);
    INSERT INTO bounces(path, song_id, file_name, mtime, size, first_seen) VALUES
      ('/b/old.wav', 1, 'old.wav', 10, 1, 0), ('/b/new.wav', 1, 'new.wav', 30, 1, 0);
  )");

  auto r = lib_list(*lib);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  OJson j = r->front();
  EXPECT_EQ(keys(j), (std::vector<std::string>{"id",
                                               "name",
                                               "folder",
                                               "created_at",
                                               "genre",
                                               "status",
                                               "key",
                                               "tier",
                                               "tags",
                                               "notes",
                                               "favorite",
                                               "pinned",
                                               "active",
                                               "hidden",
                                               "current_set",
                                               "time_ms",
                                               "sessions",
                                               "last_session",
                                               "stage",
                                               "stage_at",
                                               "stage_max",
                                               "snooze_until",
                                               "open_notes",
                                               "open_tasks",
                                               "tasks",
                                               "notes_total",
                                               "bounces",
                                               "latest_bounce",
                                               "soundcloud",
                                               "sc_done",
                                               "latest_bounce_at",
                                               "sc_auto",
                                               "sc_track",
                                               "harvested",
                                               "harvest_parts",
                                               "grp",
                                               "release_date",
                                               "release_public",
                                               "sets"}));
  EXPECT_EQ(j["tags"], OJson({"dark", "club"}));
  EXPECT_EQ(j["favorite"], true);
  EXPECT_EQ(j["hidden"], true);
  EXPECT_EQ(j["grp"], "EP");
  EXPECT_EQ(j["current_set"], "/music/Halo 2.als");
  EXPECT_EQ(j["time_ms"], 3500);
  EXPECT_EQ(j["sessions"], 2);
  EXPECT_EQ(j["last_session"], 900);
  EXPECT_EQ(j["open_tasks"], 2);
  EXPECT_EQ(j["tasks"], 3);
  EXPECT_EQ(j["open_notes"], 1);
  EXPECT_EQ(j["notes_total"], 2);
  EXPECT_EQ(j["bounces"], 2);
  EXPECT_EQ(j["latest_bounce"], "/b/new.wav");
  EXPECT_EQ(j["latest_bounce_at"], 30);
  EXPECT_EQ(j["snooze_until"], nullptr);
  EXPECT_EQ(j["stage_max"], 3);

  const OJson& sets = j["sets"];
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0]["path"], "/music/Halo 3.als");
  EXPECT_EQ(sets[1]["path"], "/music/Halo 2.als");
  EXPECT_EQ(sets[2]["path"], "/music/Halo.als");
  EXPECT_EQ(keys(sets[0]), (std::vector<std::string>{"path", "file_name", "folder", "mtime", "ctime", "size",
                                                     "backups", "info", "parse_error"}));
  EXPECT_EQ(sets[0]["info"], nullptr);
  EXPECT_EQ(sets[0]["parse_error"], "xml: broken");
  EXPECT_EQ(sets[1]["info"], nullptr);  // required members missing
  EXPECT_EQ(
      dump(sets[2]["info"]),
      R"({"live_version":"Ableton Live 12.1","bpm":120.0,"audio_tracks":2,"midi_tracks":3,)"
      R"("return_tracks":2,"group_tracks":0,"length_beats":256.5,"locators":[{"time":16.0,"name":"Drop"}],)"
      R"("plugins":["Ember EQ"],"key":"D Minor"})");
  EXPECT_EQ(sets[2]["file_name"], "Halo.als");
  EXPECT_EQ(sets[2]["backups"], 1);
}

TEST_F(SongList, SongsWithoutSetsAreLeftOutAndOrderIsById) {
  song(1, "Early");
  song(2, "Empty");
  song(3, "Late", ", tags", ", ''");
  set("/m/late.als", 3, 9000);
  set("/m/early.als", 1, 10);
  set("/m/orphan.als", 1, 5);
  exec(
      "PRAGMA foreign_keys=OFF; INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, "
      "size, "
      "first_seen) VALUES('/m/lost.als', 99, '/m', 'lost.als', 'k', 1, 0, 1, 0); PRAGMA foreign_keys=ON;");

  auto r = lib_list(*lib);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].id, 1);
  EXPECT_EQ((*r)[0].sets.size(), 2u);
  EXPECT_EQ((*r)[1].id, 3);
  EXPECT_TRUE((*r)[1].tags.empty());
  EXPECT_EQ((*r)[1].time_ms, 0);
  EXPECT_FALSE((*r)[1].last_session);
  EXPECT_FALSE((*r)[1].latest_bounce);
}

TEST_F(SongList, RowsThatDoNotFitTheirRecordAreSkipped) {
  song(1, "Good");
  song(2, "BadFlag", ", favorite", ", 'yes'");
  song(3, "BadTags", ", tags", R"(, '["a", 1]')");
  set("/m/good.als", 1, 10);
  set("/m/bad-flag.als", 2, 10);
  set("/m/tags.als", 3, 10);
  set("/m/bad-mtime.als", 1, 10);
  exec("UPDATE sets SET mtime='soon' WHERE path='/m/bad-mtime.als'");

  auto r = lib_list(*lib);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].name, "Good");
  ASSERT_EQ((*r)[0].sets.size(), 1u);
  EXPECT_EQ((*r)[0].sets[0].path, "/m/good.als");
  EXPECT_EQ((*r)[1].name, "BadTags");
  EXPECT_TRUE((*r)[1].tags.empty());
}

// A failure half-way through the rows must not pass for a shorter library.
TEST_F(SongList, AFailureWhileSteppingIsAnErrorNotAShortList) {
  for (int i = 1; i <= 200; ++i) {
    song(i, fmt::format("s{}", i));
    set(fmt::format("/m/{}.als", i), i, i);
  }
  static long calls;
  auto handler = [](void* limit) { return ++calls > *static_cast<long*>(limit) ? 1 : 0; };
  long unlimited = 1L << 40;
  {
    auto c = lib->conn.lock();
    sqlite3_progress_handler(c->raw(), 10, handler, &unlimited);
  }
  calls = 0;
  ASSERT_TRUE(lib_list(*lib));
  const long total = calls;
  ASSERT_GT(total, 20);
  // Interrupt the work half-way and near its end, when most rows are already read.
  for (long limit : {total / 2, total * 9 / 10}) {
    {
      auto c = lib->conn.lock();
      sqlite3_progress_handler(c->raw(), 10, handler, &limit);
    }
    calls = 0;
    auto r = lib_list(*lib);
    EXPECT_FALSE(r) << "stopped at " << limit << " of " << total << " gave " << r->size() << " songs";
  }
  {
    auto c = lib->conn.lock();
    sqlite3_progress_handler(c->raw(), 0, nullptr, nullptr);
  }
  auto r = lib_list(*lib);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 200u);
}

TEST(SetInfoText, ReadsOnlyWholeSummaries) {
  const std::string base =
      R"("audio_tracks":1,"midi_tracks":2,"return_tracks":3,"group_tracks":4,"locators":[],"plugins":[])";
  struct Case {
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {"{" + base + "}", true},
      {"{" + base + R"(,"bpm":null,"key":null,"live_version":null,"length_beats":null})", true},
      {"{" + base + R"(,"future":{"nested":[1,{"x":[]}]},"more":"x"})", true},
      {"{" + base + R"(,"bpm":128})", true},
      {R"({"audio_tracks":1,"midi_tracks":2,"return_tracks":3,"locators":[],"plugins":[]})", false},
      {R"({"audio_tracks":1,"midi_tracks":2,"return_tracks":3,"group_tracks":4,"plugins":[]})", false},
      {R"({"audio_tracks":-1,"midi_tracks":2,"return_tracks":3,"group_tracks":4,"locators":[],"plugins":[]})",
       false},
      {R"({"audio_tracks":1.0,"midi_tracks":2,"return_tracks":3,"group_tracks":4,"locators":[],"plugins":[]})",
       false},
      {R"({"audio_tracks":4294967296,"midi_tracks":2,"return_tracks":3,"group_tracks":4,"locators":[],)"
       R"("plugins":[]})",
       false},
      {"{" + base + R"(,"bpm":"120"})", false},
      {"{" + base + R"(,"key":5})", false},
      {"{" + base + R"(,"audio_tracks":7})", true},
      {"{" + base + R"(,"plugins":["a"],"plugins":["b"]})", true},
      {R"({"audio_tracks":1,"midi_tracks":2,"return_tracks":3,"group_tracks":4,"locators":[{"time":1}],)"
       R"("plugins":[]})",
       false},
      {R"({"audio_tracks":1,"midi_tracks":2,"return_tracks":3,"group_tracks":4,"locators":[],"plugins":[3]})",
       false},
      {"[" + base + "]", false},
      {"{" + base + "} x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto fast = library::read_set_info(c.text);
    EXPECT_EQ(fast.has_value(), c.readable) << c.text;
    // The list's reader and the parser's own must agree on every text.
    auto own = als::from_json(c.text);
    EXPECT_EQ(own.has_value(), c.readable) << c.text;
    if (fast && own) {
      EXPECT_EQ(*fast, *own) << c.text;
    }
  }

  library::SetOut set;
  set.info = library::read_set_info(
      R"({"bpm":128,"audio_tracks":4294967295,"midi_tracks":0,"return_tracks":0,"group_tracks":0,)"
      R"("locators":[{"name":"B","time":64,"color":1},{"time":null,"name":"A\u00e9"}],"plugins":["Z","a"]})");
  ASSERT_TRUE(set.info);
  OJson j = OJson(set)["info"];
  EXPECT_EQ(dump(j), als::to_json(*set.info));
  EXPECT_EQ(
      dump(j),
      R"({"live_version":null,"bpm":128.0,"audio_tracks":4294967295,"midi_tracks":0,"return_tracks":0,)"
      R"("group_tracks":0,"length_beats":null,"locators":[{"time":64.0,"name":"B"},{"time":null,"name":"Aé"}],)"
      R"("plugins":["Z","a"],"key":null})");
}

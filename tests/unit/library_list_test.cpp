/*
 * Checks the library list at three levels: the records lib_list returns, the reader of the summary
 * stored with a set, and the finished text lib_list_json answers. The fixture's helpers write rows
 * into a test database, and the tests then read them back through lib. For the text tests the
 * records are the reference: from_records() serializes a fresh lib_list, and answered() must give
 * the same bytes. Two tests also install an SQLite progress handler on the shared connection to
 * stop a read part-way, and take it off again before the last comparison.
 */
#include <sqlite3.h>

#include "host/dispatch.h"
#include "library/songs.h"
#include "library_fixture.h"

using namespace keldrin;
using library::lib_list;

namespace {

// The value carries its own single quotes because it is spliced into SQL as a literal, both by the
// set helper and in hand-written statements. Its "extra" member is unknown to the reader and must
// not come out again.
const std::string kInfo =
    R"('{"live_version":"Ableton Live 12.1","bpm":120.0,"audio_tracks":2,"midi_tracks":3,"return_tracks":2,)"
    R"("group_tracks":0,"length_beats":256.5,"locators":[{"time":16.0,"name":"Drop"}],"plugins":["Ember EQ"],)"
    R"("key":"D Minor","extra":"dropped"}')";

// Keeps the names in the order the object yields them, so comparing with a vector checks the order
// of the members as well as their presence.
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

// Pins the record's shape as the pages receive it: the member order, the totals gathered from the
// other tables, and the sets nested inside their song.
TEST_F(SongList, RecordsHaveTheirFieldsInOrderAndTheAggregates) {
  // The last two arguments continue the column list and the value list of the helper's INSERT, so
  // both start with a comma and must name and fill the same columns in the same order. The
  // favorite flag is stored as 2 on purpose: a number other than 1 must still read as true.
  song(1, "Halo", ", tags, favorite, hidden, grp, current_set, stage, stage_at, stage_max",
       R"(, '["dark","club"]', 2, 1, 'EP', '/music/Halo 2.als', 'Mixdown', 77, 3)");
  set("/music/Halo.als", 1, 100, kInfo);
  set("/music/Halo 3.als", 1, 300, "'not json'", "'xml: broken'");
  set("/music/Halo 2.als", 1, 200, R"('{"audio_tracks":1}')");
  // Session 'c' belongs to song 2, so its 7 ms must stay out of song 1. Song 1 gets 1000 + 2500 =
  // 3500 ms over two sessions, the last ending at 900. Of its three tasks two are open, and of its
  // two notes one is.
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
  // A vector comparison is order-sensitive, so a member added, removed or moved in the record has
  // to be changed here too.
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
  // The bounce with the highest mtime wins, 30 over 10, and its path and time must come from the
  // same row.
  EXPECT_EQ(j["latest_bounce"], "/b/new.wav");
  EXPECT_EQ(j["latest_bounce_at"], 30);
  EXPECT_EQ(j["snooze_until"], nullptr);
  EXPECT_EQ(j["stage_max"], 3);

  const OJson& sets = j["sets"];
  ASSERT_EQ(sets.size(), 3u);
  // Sets come newest first by mtime: 300, 200, 100. They were inserted as 100, 300, 200, and
  // sorting by path would put "Halo 2.als" first, so neither of those orders could pass by
  // accident.
  EXPECT_EQ(sets[0]["path"], "/music/Halo 3.als");
  EXPECT_EQ(sets[1]["path"], "/music/Halo 2.als");
  EXPECT_EQ(sets[2]["path"], "/music/Halo.als");
  EXPECT_EQ(keys(sets[0]), (std::vector<std::string>{"path", "file_name", "folder", "mtime", "ctime", "size",
                                                     "backups", "info", "parse_error"}));
  // A summary that is not JSON costs only the info member. The set stays in the list and still
  // reports its parse_error.
  EXPECT_EQ(sets[0]["info"], nullptr);
  EXPECT_EQ(sets[0]["parse_error"], "xml: broken");
  EXPECT_EQ(sets[1]["info"], nullptr);  // required members missing
  // Compared as text rather than as values, so that member order and number format count as well:
  // 120.0 must keep its decimal, and "extra" must be gone.
  EXPECT_EQ(
      dump(sets[2]["info"]),
      R"({"live_version":"Ableton Live 12.1","bpm":120.0,"audio_tracks":2,"midi_tracks":3,)"
      R"("return_tracks":2,"group_tracks":0,"length_beats":256.5,"locators":[{"time":16.0,"name":"Drop"}],)"
      R"("plugins":["Ember EQ"],"key":"D Minor"})");
  EXPECT_EQ(sets[2]["file_name"], "Halo.als");
  EXPECT_EQ(sets[2]["backups"], 1);
}

// A song needs at least one set to be listed, and a set needs an existing song. Song 2 fails the
// first rule and lost.als the second.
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
  // Song 3 owns the newest set, at 9000 against 10 and 5, yet comes second: songs are ordered by
  // id, not by the age of their sets.
  EXPECT_EQ((*r)[0].id, 1);
  EXPECT_EQ((*r)[0].sets.size(), 2u);
  EXPECT_EQ((*r)[1].id, 3);
  EXPECT_TRUE((*r)[1].tags.empty());
  // Without sessions the total is a plain 0, while the time of the last session is absent rather
  // than 0.
  EXPECT_EQ((*r)[1].time_ms, 0);
  EXPECT_FALSE((*r)[1].last_session);
  EXPECT_FALSE((*r)[1].latest_bounce);
}

// Shows how far one bad value reaches. Text in a flag drops the whole song, a number among the
// tags empties only the tags, and text in a set's time drops that set but not its song.
TEST_F(SongList, RowsThatDoNotFitTheirRecordAreSkipped) {
  song(1, "Good");
  song(2, "BadFlag", ", favorite", ", 'yes'");
  song(3, "BadTags", ", tags", R"(, '["a", 1]')");
  set("/m/good.als", 1, 10);
  set("/m/bad-flag.als", 2, 10);
  set("/m/tags.als", 3, 10);
  set("/m/bad-mtime.als", 1, 10);
  // SQLite keeps text that does not look like a number as text even in an integer column, so the
  // row now holds a value the record's integer cannot take.
  exec("UPDATE sets SET mtime='soon' WHERE path='/m/bad-mtime.als'");

  auto r = lib_list(*lib);
  ASSERT_TRUE(r) << r.error();
  // Songs 1 and 3 remain. Song 2 is gone although its set is sound.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].name, "Good");
  ASSERT_EQ((*r)[0].sets.size(), 1u);
  EXPECT_EQ((*r)[0].sets[0].path, "/m/good.als");
  EXPECT_EQ((*r)[1].name, "BadTags");
  EXPECT_TRUE((*r)[1].tags.empty());
}

// A failure half-way through the rows must not pass for a shorter library.
TEST_F(SongList, AFailureWhileSteppingIsAnErrorNotAShortList) {
  // Enough rows that reading them takes many progress callbacks, which leaves room to stop in the
  // middle.
  for (int i = 1; i <= 200; ++i) {
    song(i, fmt::format("s{}", i));
    set(fmt::format("/m/{}.als", i), i, i);
  }
  // Static, so that the lambda can count without capturing anything. SQLite takes a plain function
  // pointer, and only a lambda without captures converts to one.
  static long calls;
  // SQLite calls this about every 10 virtual machine instructions, and a non-zero return
  // interrupts the running statement. With a limit of 50, calls 1 to 50 let it go on and call 51
  // stops it.
  auto handler = [](void* limit) { return ++calls > *static_cast<long*>(limit) ? 1 : 0; };
  // A limit that is never reached: the first run only measures how many callbacks a complete list
  // takes.
  long unlimited = 1L << 40;
  {
    // The inner block gives the connection back before the list is read.
    auto c = lib->conn.lock();
    sqlite3_progress_handler(c->raw(), 10, handler, &unlimited);
  }
  calls = 0;
  ASSERT_TRUE(lib_list(*lib));
  const long total = calls;
  // Guards the test itself. With too few callbacks, half and nine tenths of the total would hardly
  // differ and might not fall among the rows.
  ASSERT_GT(total, 20);
  // Interrupt the work half-way and near its end, when most rows are already read.
  for (long limit : {total / 2, total * 9 / 10}) {
    {
      auto c = lib->conn.lock();
      // SQLite keeps the address of limit, not its value, so the handler must be replaced or
      // removed before another statement runs after this turn of the loop.
      sqlite3_progress_handler(c->raw(), 10, handler, &limit);
    }
    calls = 0;
    auto r = lib_list(*lib);
    // The message reads r->size() only when the expectation fails, which is exactly when r holds a
    // list.
    EXPECT_FALSE(r) << "stopped at " << limit << " of " << total << " gave " << r->size() << " songs";
  }
  {
    auto c = lib->conn.lock();
    // A null handler takes the callback off. The full list of 200 then shows that the interrupted
    // reads left the connection usable.
    sqlite3_progress_handler(c->raw(), 0, nullptr, nullptr);
  }
  auto r = lib_list(*lib);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 200u);
}

// Runs each text through the list's own reader and through als::from_json, which must agree on
// whether it is readable and on what it says.
TEST(SetInfoText, ReadsOnlyWholeSummaries) {
  // The six required members without braces, so that a case can append members or wrap them
  // differently.
  const std::string base =
      R"("audio_tracks":1,"midi_tracks":2,"return_tracks":3,"group_tracks":4,"locators":[],"plugins":[])";
  struct Case {
    std::string text;
    bool readable;
  };
  // The rules the cases pin: all six required members must be there, the four optional ones may be
  // absent or null, and unknown members are skipped however deeply nested. Counts are whole
  // numbers from 0 to 4294967295, so -1, 1.0 and 4294967296 are refused, while bpm may be written
  // as 128. A locator needs more than its time, plugins must be strings, and nothing may follow
  // the object.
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
    // Matters most for the repeated members, such as audio_tracks 1 and then 7: both readers
    // accept the text, so they must also settle on the same value.
    if (fast && own) {
      EXPECT_EQ(*fast, *own) << c.text;
    }
  }

  library::SetOut set;
  // Readable, but not in the form the list writes: members in another order, a whole-number bpm,
  // an unknown "color", a time of null, an escaped letter, and the largest count that fits.
  set.info = library::read_set_info(
      R"({"bpm":128,"audio_tracks":4294967295,"midi_tracks":0,"return_tracks":0,"group_tracks":0,)"
      R"("locators":[{"name":"B","time":64,"color":1},{"time":null,"name":"A\u00e9"}],"plugins":["Z","a"]})");
  ASSERT_TRUE(set.info);
  OJson j = OJson(set)["info"];
  // Two writers produce this text, the record's conversion and als::to_json, and they must agree
  // on it.
  EXPECT_EQ(dump(j), als::to_json(*set.info));
  // Absent members come out as null, 128 as 128.0, and the escape as the letter itself. Locators
  // and plugins keep the order they were given in.
  EXPECT_EQ(
      dump(j),
      R"({"live_version":null,"bpm":128.0,"audio_tracks":4294967295,"midi_tracks":0,"return_tracks":0,)"
      R"("group_tracks":0,"length_beats":null,"locators":[{"time":64.0,"name":"B"},{"time":null,"name":"Aé"}],)"
      R"("plugins":["Z","a"],"key":null})");
}

namespace {

// The answer text as written from the records, and as the command answers it.
class SongListText : public LibraryTest {
 protected:
  // Works from the records anew at each call, which makes it the reference. A failure becomes text
  // with the "error: " prefix, so callers must rule out that two equal errors pass for two equal
  // lists.
  std::string from_records() {
    auto r = lib_list(*lib);
    return r ? shell::detail::to_value(*r).text() : "error: " + r.error();
  }
  // Copies the text out of the answer, so a string kept by a test stays as it was while later
  // answers change.
  std::string answered() {
    auto r = library::lib_list_json(*lib);
    return r ? *r->text : "error: " + r.error();
  }

  // Songs and sets with every kind of value the list writes or refuses: texts that need escaping
  // or are not UTF-8, tags and summaries in other forms than the list writes, rows whose values do
  // not fit, sets with the same time, orphans and songs without sets.
  void varied_library() {
    // Values that are easy to write in two different ways: a very large and a very small number, a
    // fraction, a backslash, a quote and a letter outside ASCII.
    als::AlsInfo info;
    info.live_version = "Ableton Live 11.3";
    info.bpm = 174.25;
    info.audio_tracks = 5;
    info.length_beats = 1e20;
    info.locators = {{0.1, "A\\"}, {1e-7, "é"}};
    info.plugins = {"Ember EQ", "Z\"q"};
    // The summary exactly as als::to_json writes it, in contrast to the hand-written ones below.
    // It holds no single quote, so it can be wrapped as an SQL literal unescaped.
    const std::string canonical = "'" + als::to_json(info) + "'";
    // Each song carries one oddity. Names hold a quote, a tab, a blob, or bytes cast to text
    // without being valid UTF-8. Tags come with odd spacing, as escapes, as an object, with a
    // number among them, or with commas and brackets inside a string. Song 9 has no set, and
    // session 'd' gives song 11 a time of 1.5 ms where whole numbers are usual.
    exec(R"sql(
      INSERT INTO songs(id, name, folder, group_key, created_at, tags, favorite, hidden, grp, current_set, stage,
                        stage_at, stage_max) VALUES
        (1, 'Halo', '/music/Halo', 'halo', 1000, '["dark","club"]', 2, 1, 'EP', '/music/Halo 2.als', 'Mixdown', 77, 3);
      INSERT INTO songs(id, name, folder, group_key, created_at, tags, notes) VALUES
        (2, 'Qu"ote \ back' || char(9) || 'é', '/m/q', 'q', 1, '[ "spaced" , "x" ]', 'line' || char(10) || 'two'),
        (3, 'Escapes', '/m/e', 'e', 2, '["caf\u00e9","a\"b","Ünder"]', ''),
        (4, 'NotJson', '/m/n', 'n', 3, 'not json', ''),
        (5, 'Object', '/m/o', 'o', 4, '{"a":1}', ''),
        (6, 'Mixed', '/m/x', 'x', 5, '["a",1]', ''),
        (7, 'BadFlag', '/m/b', 'b', 6, '[]', ''),
        (8, X'41', '/m/blob', 'blob', 7, '[]', ''),
        (9, 'NoSets', '/m/none', 'none', 8, '["x"]', ''),
        (10, CAST(X'C328' AS TEXT), '/m/u', 'u', 9, ' []', ''),
        (11, 'RealTime', '/m/r', 'r', 10, '[""]', ''),
        (12, 'Linked', '/m/l', 'l', 11, '["a,b","]"]', '');
      UPDATE songs SET favorite = 'yes' WHERE id = 7;
      UPDATE songs SET soundcloud = 'https://x/y', sc_done = '2026-01-01', sc_track = '99', sc_auto = 1,
                       harvested = 1, harvest_parts = 'intro', release_date = '2026-02-02', release_public = 1,
                       snooze_until = 5 WHERE id = 12;
      INSERT INTO sessions(id, song_id, started_at, ended_at, active_ms) VALUES
        ('a', 1, 0, 500, 1000), ('b', 1, 0, 900, 2500), ('c', 2, 0, 5, 7), ('d', 11, 0, 5, 1.5);
      INSERT INTO tasks(song_id, text, done, created_at) VALUES (1, 't', 0, 0), (1, 't', 1, 0), (3, 't', 1, 0);
      INSERT INTO notes(song_id, text, done, created_at) VALUES (1, 'n', 1, 0), (12, 'n', 0, 0);
      INSERT INTO bounces(path, song_id, file_name, mtime, size, first_seen) VALUES
        ('/b/old.wav', 1, 'old.wav', 10, 1, 0), ('/b/new.wav', 1, 'new.wav', 30, 1, 0), ('/b/q.wav', 2, 'q.wav', 1, 1, 0);
    )sql");
    set("/music/Halo.als", 1, 100, canonical);
    set("/music/Halo 2.als", 1, 200, kInfo, "'older'");
    set("/music/Halo same.als", 1, 100, "NULL", "'xml: broken'");
    set("/music/Halo 3.als", 1, 300, "'not json'", "'xml: broken'");
    set("/m/q.als", 2, 5, R"('{"audio_tracks":1}')");
    set("/m/e.als", 3, 5,
        R"('{"bpm":128,"audio_tracks":1,"midi_tracks":0,"return_tracks":0,"group_tracks":0,"length_beats":2E3,)"
        R"("locators":[{"name":"\u00e9","time":null}],"plugins":[]}')");
    set("/m/n.als", 4, 5, "''");
    set("/m/o.als", 5, 5, "X'7B7D'");
    set("/m/x.als", 6, 5, canonical);
    set("/m/b.als", 7, 5);
    set("/m/blob.als", 8, 5);
    set("/m/u.als", 10, 5, canonical);
    set("/m/u2.als", 10, 5, canonical);
    set("/m/r.als", 11, 5);
    set("/m/l.als", 12, 7, canonical);
    set("/m/soon.als", 12, 8);
    // Song 12 keeps one good set beside one whose time is text. The two inserted rows belong to no
    // song, one by number and one by a text id, which is why enforcement is off around them.
    exec(R"sql(
      UPDATE sets SET mtime = 'soon' WHERE path = '/m/soon.als';
      PRAGMA foreign_keys = OFF;
      INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, size, first_seen)
        VALUES ('/m/lost.als', 99, '/m', 'lost.als', 'k', 1, 0, 1, 0), ('/m/text-id.als', 'x', '/m', 't.als', 'k', 1, 0, 1, 0);
      PRAGMA foreign_keys = ON;
    )sql");
  }
};

}  // namespace

// The command's text must stay the records' text byte for byte, when first built, when answered
// again, and when rebuilt after changes that reuse or replace what the last build kept.
TEST_F(SongListText, IsTheRecordsTextByteForByte) {
  varied_library();
  const std::string first = from_records();
  // Without this check, two equal error texts would satisfy the comparisons below.
  ASSERT_NE(first.find("\"Escapes\""), std::string::npos) << first;
  EXPECT_EQ(answered(), first);
  // Asked again with nothing changed in between, the answer must still be the same.
  EXPECT_EQ(answered(), first);

  // One change of each kind: a summary that becomes unreadable, one that differs in a few digits
  // while u2.als keeps the original text, a song that loses its only set and so leaves the list,
  // and tags that become valid.
  exec(R"sql(
    UPDATE sets SET info = '{"audio_tracks":1}' WHERE path = '/music/Halo.als';
    UPDATE sets SET info = replace(info, '5', '6') WHERE path = '/m/u.als';
    DELETE FROM sets WHERE path = '/m/x.als';
    UPDATE songs SET tags = '["fresh"]' WHERE id = 4;
  )sql");
  // A new row in the place of a removed one, with another summary.
  std::int64_t rowid = count("SELECT rowid FROM sets WHERE path = '/m/e.als'");
  // The old row has to go first, since its rowid can be used again only once it is free.
  exec("DELETE FROM sets WHERE path = '/m/e.als'");
  exec(fmt::format(
      "INSERT INTO sets(rowid, path, song_id, folder, file_name, group_key, mtime, ctime, size, info, first_seen) "
      "VALUES({}, '/m/e2.als', 3, '/m', 'e2.als', 'k', 9, 0, 1, {}, 0)",
      rowid, kInfo));
  const std::string second = from_records();
  // Makes sure the changes show in the list at all; otherwise a stale answer would pass the next
  // line.
  ASSERT_NE(second, first);
  EXPECT_EQ(answered(), second);
}

// Whoever changes a table the list reads, the next answer shows it: this connection, another one on
// the same file, or a transaction of this connection that is then rolled back.
TEST_F(SongListText, EveryChangeIsSeen) {
  song(1, "Halo");
  song(2, "Dusk");
  set("/m/halo.als", 1, 10, kInfo);
  set("/m/dusk.als", 2, 20);
  exec("INSERT INTO tasks(song_id, text, done, created_at) VALUES (1, 'a', 0, 0), (2, 'b', 1, 0)");
  // A second connection to the same database file. Its commits do not pass through the first
  // connection, which has to notice them in another way.
  auto other = db::Connection::open(dir.path() / "data" / "library.db");
  ASSERT_TRUE(other) << other.error();
  // Lets this connection wait up to five seconds for a lock instead of failing at once.
  ASSERT_TRUE(other->exec("PRAGMA busy_timeout = 5000"));

  // Each statement runs three times and must alter the answer each time. So genre grows, info
  // alternates between NULL and a summary, mtime counts up, and new keys are random. The order
  // matters too: "DELETE FROM notes" needs a note to delete, and in the rolled-back round, where
  // the earlier insert is undone, that is the one left by the insert near the end of the previous
  // round.
  const std::string changes[] = {
      "UPDATE songs SET genre = genre || 'x' WHERE id = 1",
      "UPDATE sets SET info = CASE WHEN info IS NULL THEN " + kInfo + " END WHERE path = '/m/halo.als'",
      "UPDATE sets SET mtime = mtime + 1 WHERE path = '/m/dusk.als'",
      "INSERT INTO sessions(id, song_id, started_at, ended_at, active_ms) VALUES (hex(randomblob(8)), 1, 0, 1, 5)",
      "INSERT INTO tasks(song_id, text, done, created_at) VALUES (2, 't', 0, 0)",
      "INSERT INTO notes(song_id, text, done, created_at) VALUES (2, 'n', 0, 0)",
      "INSERT INTO bounces(path, song_id, file_name, mtime, size, first_seen) "
      "VALUES ('/b/' || hex(randomblob(8)), 1, 'b.wav', 1, 1, 0)",
      "DELETE FROM tasks WHERE rowid = (SELECT min(rowid) FROM tasks)",
      "DELETE FROM notes",  // no WHERE: SQLite may empty the table without visiting rows
      "INSERT INTO notes(song_id, text, done, created_at) VALUES (1, 'n', 0, 0)",
      "DROP INDEX IF EXISTS extra; CREATE INDEX extra ON songs(genre); UPDATE songs SET genre = genre || 'y'",
  };
  enum class By { this_connection, other_connection, rolled_back };
  for (By by : {By::this_connection, By::other_connection, By::rolled_back}) {
    for (const auto& sql : changes) {
      SCOPED_TRACE(fmt::format("{} by {}", sql, static_cast<int>(by)));
      // Asking first gives the command an up-to-date text to hold on to, so the change that
      // follows has something stale to replace.
      const std::string before = answered();
      ASSERT_EQ(before, from_records());
      switch (by) {
        case By::this_connection:
          exec(sql);
          break;
        case By::other_connection:
          ASSERT_TRUE(other->exec(sql));
          break;
        // The transaction stays open while the next answer is read, so a change must show before
        // it is committed.
        case By::rolled_back:
          exec("BEGIN");
          exec(sql);
          break;
      }
      const std::string after = answered();
      // The first check shows that the change reached the answer, the second that the answer is
      // also right.
      EXPECT_NE(after, before);
      EXPECT_EQ(after, from_records());
      if (by == By::rolled_back) {
        exec("ROLLBACK");
        // The text read inside the transaction describes rows that no longer exist, so it must not
        // be answered again.
        EXPECT_EQ(answered(), before);
      }
    }
  }
}

// This connection's writes to tables the list does not read (the tracker's rows, the activity log)
// leave the answer standing.
TEST_F(SongListText, OtherTablesLeaveTheAnswerStanding) {
  song(1, "Halo");
  set("/m/halo.als", 1, 10, kInfo);
  // Keeps the answer itself rather than a copy of its text, because the test is about which text
  // object is handed out.
  auto first = library::lib_list_json(*lib);
  ASSERT_TRUE(first) << first.error();
  exec("INSERT INTO live_watch(started_at, ended_at) VALUES (1, 2); UPDATE live_watch SET ended_at = 3;"
       "INSERT INTO live_time(started_at, ended_at) VALUES (1, 2);"
       "INSERT INTO events(id, type, at, xp, data) VALUES ('e1', 'x', 1, 0, '{}');"
       "DELETE FROM live_watch WHERE started_at = 1");
  auto again = library::lib_list_json(*lib);
  ASSERT_TRUE(again) << again.error();
  // Compares the text members without dereferencing them, so a rebuilt text with equal content
  // would fail here.
  EXPECT_EQ(again->text, first->text);  // the same text, not rebuilt
  // The counterpart: a write to a table the list does read must end the reuse.
  exec("UPDATE songs SET genre = 'x'");
  auto changed = library::lib_list_json(*lib);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_NE(changed->text, first->text);
  EXPECT_EQ(*changed->text, from_records());
}

// A build that fails half-way is an error, and the answer after it is whole again.
TEST_F(SongListText, AFailedBuildLeavesNothingBehind) {
  for (int i = 1; i <= 200; ++i) {
    song(i, fmt::format("s{}", i));
    set(fmt::format("/m/{}.als", i), i, i, kInfo);
  }
  static long calls;
  auto handler = [](void* limit) { return ++calls > *static_cast<long*>(limit) ? 1 : 0; };
  // Passing null removes the handler. The unary plus turns the lambda into a function pointer,
  // giving it a common type with nullptr in the conditional.
  auto limit_to = [&](long* limit) {
    auto c = lib->conn.lock();
    sqlite3_progress_handler(c->raw(), 10, limit ? +handler : nullptr, limit);
  };
  // Changes a column the list shows, so the next answer has to be built and not repeated. The
  // added letters pile up: "x" after one call, "xx" after two.
  auto touch = [&] { exec("UPDATE songs SET notes = notes || 'x' WHERE id = 7"); };

  long unlimited = 1L << 40;
  touch();
  limit_to(&unlimited);
  calls = 0;
  // Completes one build first, so the count taken next is that of a rebuild after a single changed
  // row, the same situation as in the loop.
  ASSERT_EQ(answered(), from_records());
  touch();
  calls = 0;
  // Only the second touch puts "xx" in the notes, so finding it proves that this answer was
  // rebuilt. The counter was reset after the touch and holds the rebuild's callbacks alone.
  ASSERT_NE(answered().find("xx"), std::string::npos);
  const long total = calls;
  ASSERT_GT(total, 20);
  for (long limit : {total / 2, total * 9 / 10}) {
    touch();
    limit_to(&limit);
    calls = 0;
    EXPECT_TRUE(answered().starts_with("error: ")) << "stopped at " << limit << " of " << total;
    // An interrupted build must also close any transaction it opened, or later work on this shared
    // connection would run inside it.
    EXPECT_FALSE(lib->conn.lock()->in_transaction());
  }
  limit_to(nullptr);
  // With the handler gone, the answer must include the touches made before the failed builds.
  EXPECT_EQ(answered(), from_records());
}

/*
 * Runs lib_update_song, lib_merge and move_sets against a real library database and checks the
 * rows they leave behind. A test inserts songs, sets and dependent rows with raw SQL, makes one or
 * more edit calls, then reads the columns back with SQL, so the stored state is judged as well as
 * the returned status. Failures matter as much as successes: a failed merge or move must leave the
 * rows as they were, while a failed patch keeps the keys it had already written. Several tables of
 * cases reuse one song, so the order of their rows is part of the test.
 */
#include <sqlite3.h>

#include "library/edit.h"
#include "library_fixture.h"

using namespace keldrin;
using library::lib_merge;
using library::lib_update_song;
using library::move_sets;

namespace {

// Adds shorthands to the library fixture for patching a song, reading one column and filling the
// tables that refer to a song. The fixture opens a new library for each test, so fixed ids such as
// 1 and 2 cannot clash between tests.
class SongEdit : public LibraryTest {
 protected:
  // The status is returned unchecked, so a test can look at a refusal as easily as at a success.
  Status patch(std::int64_t id, const std::string& json) {
    return lib_update_song(*lib, id, Json::parse(json));
  }
  // quote() returns the value as an SQL literal: text comes back in single quotes, an integer
  // bare, and NULL as the word NULL. An empty string ('') and a missing value therefore stay
  // distinct, and so do the number 1 and the text '1'. The column name is pasted into the
  // statement, so it must be a plain column name.
  std::string col(std::int64_t id, const std::string& column) {
    return text("SELECT quote(" + column + ") FROM songs WHERE id=" + std::to_string(id));
  }
  // Every row of the tables that follow a song, as (table, row id, song id).
  std::string follower_rows() {
    std::string out;
    for (const char* t : {"sets", "sessions", "tasks", "notes", "stage_history"}) {
      // A set is identified by its path, while the other four tables have an id column. Ordering
      // by that first column makes two snapshots comparable as plain strings.
      std::string key = std::string(t) == "sets" ? "path" : "id";
      auto c = lib->conn.lock();
      auto st = c->prepare("SELECT " + key + ", song_id FROM " + t + " ORDER BY 1");
      while (*st->step()) out += std::string(t) + ":" + st->text(0) + "->" + st->text(1) + "\n";
    }
    return out;
  }
  // Gives the song one row in each of five tables. The tag becomes the session id and part of the
  // bounce path, so use a different tag for each song within a test.
  void followers(std::int64_t song, const std::string& tag) {
    std::string id = std::to_string(song);
    exec("INSERT INTO sessions(id, song_id, started_at, ended_at) VALUES('" + tag + "', " + id +
         ", 0, 1);"
         "INSERT INTO tasks(song_id, text, created_at) VALUES(" +
         id + ", '" + tag +
         "', 0);"
         "INSERT INTO notes(song_id, text, created_at) VALUES(" +
         id + ", '" + tag +
         "', 0);"
         "INSERT INTO stage_history(song_id, from_stage, to_stage, at) VALUES(" +
         id +
         ", '', 'Idea', 0);"
         "INSERT INTO bounces(path, song_id, file_name, mtime, size, first_seen) VALUES('/b/" +
         tag + ".wav', " + id + ", 'x', 0, 0, 0);");
  }
};

}  // namespace

// All cases patch the same song in sequence, and a refused patch must leave what the last accepted
// one stored. For example, favorite is 1 when 1.5 is refused, so 1 is still expected afterwards.
// Inserting, removing or reordering a case can change what later ones should find.
TEST_F(SongEdit, PatchValuesAreConvertedOrRefused) {
  song(1, "Halo");
  struct Case {
    std::string patch;
    std::string error;  // empty: accepted
    std::string column, stored;
  };
  // Some boundaries to keep: 2e0 is refused for an integer column although its value is whole, and
  // 9223372036854775807, the largest signed 64-bit integer, is stored while one more is refused
  // instead of wrapping. A name made up only of blanks, including the no-break and ideographic
  // spaces, counts as empty, yet the blanks around " Halo 2 " are stored untouched. A null for
  // notes is stopped by the table's own constraint, so the error is SQLite's text.
  const Case cases[] = {
      {R"({"favorite": 1})", "", "favorite", "1"},
      {R"({"favorite": true})", "", "favorite", "1"},
      {R"({"pinned": false})", "", "pinned", "0"},
      {R"({"favorite": 1.5})", "bad value for favorite", "favorite", "1"},
      {R"({"favorite": 2e0})", "bad value for favorite", "favorite", "1"},
      {R"({"tags": ["a", "b c"]})", "", "tags", R"('["a","b c"]')"},
      {R"({"tags": "plain text"})", "", "tags", "'plain text'"},
      {R"({"genre": ["x"]})", "bad value for genre", "genre", "''"},
      {R"({"grp": {"a": 1}})", "bad value for grp", "grp", "''"},
      {R"({"notes": null})", "NOT NULL constraint failed: songs.notes", "notes", "''"},
      {R"({"name": " Halo 2 "})", "", "name", "' Halo 2 '"},
      {R"({"name": " \t\u00a0\u3000"})", "name can't be empty", "name", "' Halo 2 '"},
      {R"({"key": "D Minor"})", "", "key", "'D Minor'"},
      {R"({"current_set": "/m/a.als"})", "", "current_set", "'/m/a.als'"},
      {R"({"current_set": null})", "", "current_set", "NULL"},
      {R"({"snooze_until": 9223372036854775807})", "", "snooze_until", "9223372036854775807"},
      {R"({"snooze_until": 9223372036854775808})", "bad value for snooze_until", "snooze_until",
       "9223372036854775807"},
      {R"({"snooze_until": null})", "", "snooze_until", "NULL"},
      // Text in an integer column would leave a song the list can no longer read.
      {R"({"favorite": "yes"})", "bad value for favorite", "favorite", "1"},
      {R"({"snooze_until": "later"})", "bad value for snooze_until", "snooze_until", "NULL"},
      {R"({"Name": "x"})", "unknown field Name", "name", "' Halo 2 '"},
      {R"({"stage": "Mixdown"})", "unknown field stage", "stage", "''"},
      {R"({"name = 'x', hidden": 1})", "unknown field name = 'x', hidden", "name", "' Halo 2 '"},
  };
  for (const auto& c : cases) {
    auto r = patch(1, c.patch);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.patch << ": " << r.error();
    } else {
      EXPECT_FALSE(r) << c.patch;
      // EXPECT_FALSE does not end the test, so this guard keeps error() from being called on a
      // result that unexpectedly succeeded.
      if (!r) {
        EXPECT_EQ(r.error(), c.error) << c.patch;
      }
    }
    // Checked after refusals too, which proves that a rejected value did not reach the column.
    EXPECT_EQ(col(1, c.column), c.stored) << c.patch;
  }
}

// A patch is applied key by key, and a failure does not undo the keys before it. The genre is
// stored although the patch text lists the bad name first, which fits keys being taken in sorted
// order: genre, then name.
TEST_F(SongEdit, KeysAreWrittenInOrderWithoutRollback) {
  song(1, "Halo");
  auto r = patch(1, R"({"name": "  ", "genre": "House"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "name can't be empty");
  EXPECT_EQ(col(1, "genre"), "'House'");

  // Both keys are bad, but only the first failure is reported: name comes before zzz.
  r = patch(1, R"({"name": "", "zzz": 1})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "name can't be empty");

  // A failing key stops before the group rule runs.
  exec("UPDATE songs SET hidden=1, active=0 WHERE id=1");
  // grp comes before tier, so "EP" is already stored when tier fails. Had the group rule run,
  // hidden would have dropped to 0; it stays 1.
  r = patch(1, R"({"grp": "EP", "tier": {"x": 1}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(col(1, "grp"), "'EP'");
  EXPECT_EQ(col(1, "hidden"), "1");

  // An id without a song is not an error: the call succeeds although there is no row to change.
  EXPECT_TRUE(patch(999, R"({"genre": "Techno"})"));
}

// Covers how grp and hidden affect each other when a patch sets one or both. Each case gets its
// own song, so unlike the value cases above these do not depend on their order.
TEST_F(SongEdit, GroupAndArchiveRuleHoldsBothWays) {
  struct Case {
    std::string before_grp;
    int before_hidden;
    std::string patch;
    std::string grp;
    int hidden, active;
  };
  const Case cases[] = {
      {"", 1, R"({"grp": "EP"})", "EP", 0, 1},                  // filing un-archives and activates
      {"", 0, R"({"hidden": true, "grp": "EP"})", "EP", 0, 1},  // both: the group wins
      {"EP", 0, R"({"hidden": true})", "", 1, 1},               // archiving leaves the group
      {"EP", 0, R"({"hidden": 1})", "EP", 1, 1},                // only the JSON true counts
      {"", 1, R"({"grp": ""})", "", 1, 0},                      // an empty group changes nothing else
      {"EP", 0, R"({"hidden": true, "grp": ""})", "", 1, 1},
  };
  int id = 0;
  for (const auto& c : cases) {
    ++id;
    // active starts as the opposite of hidden. The first case thus begins with active 0, so the
    // expected 1 shows that filing into a group switched it on; the cases that begin with active 1
    // show that archiving leaves it alone.
    song(id, fmt::format("s{}", id), ", grp, hidden, active",
         fmt::format(", '{}', {}, {}", c.before_grp, c.before_hidden, 1 - c.before_hidden));
    ASSERT_TRUE(patch(id, c.patch)) << c.patch;
    EXPECT_EQ(col(id, "grp"), "'" + c.grp + "'") << c.patch;
    EXPECT_EQ(col(id, "hidden"), std::to_string(c.hidden)) << c.patch;
    EXPECT_EQ(col(id, "active"), std::to_string(c.active)) << c.patch;
  }
}

// The statement text of every write comes from the whitelist, whatever the patch's keys hold.
TEST_F(SongEdit, OnlyWhitelistedColumnNamesReachTheStatement) {
  song(1, "Halo");
  std::vector<std::string> statements;
  {
    // The lock lasts only for this block, so it is free again when the patches below run, while
    // the trace stays installed on the connection.
    auto c = lib->conn.lock();
    sqlite3_trace_v2(
        c->raw(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* p, void*) {
          // sqlite3_sql gives the statement text with its placeholders, not the bound values, so a
          // patch value such as "House" cannot show up in the recorded text. The lambda captures
          // nothing because SQLite takes a plain function pointer; the vector arrives through ctx.
          static_cast<std::vector<std::string>*>(ctx)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(p)));
          return 0;
        },
        &statements);
  }
  // The first and last patches together name all 17 allowed columns, and the ones between use keys
  // that merely contain or resemble a column name, one with an embedded NUL after "genre". The
  // results are ignored because some of these patches are meant to be refused.
  for (const char* p :
       {R"({"genre": "House", "tags": ["x"], "hidden": true, "grp": "A", "favorite": true, "key": "C"})",
        R"({"genre=?1, name": "x"})", R"({"genre\u0000": "x"})", R"({"notes; DROP TABLE songs; --": "x"})",
        R"({"tier": "S", "harvest_parts": "Drums", "harvested": false, "soundcloud": "", "status": "",
            "snooze_until": 5, "pinned": true, "active": true, "current_set": null, "name": "N", "notes": ""})"})
    (void)patch(1, p);
  {
    auto c = lib->conn.lock();
    // The trace holds a pointer to the local vector, which is destroyed before the fixture's
    // library, so it has to be removed before the test ends.
    sqlite3_trace_v2(c->raw(), 0, nullptr, nullptr);
  }
  const std::set<std::string> allowed = {
      "active",       "current_set", "favorite", "genre", "grp",   "harvest_parts",
      "harvested",    "hidden",      "key",      "name",  "notes", "pinned",
      "snooze_until", "soundcloud",  "status",   "tags",  "tier"};
  std::set<std::string> used;
  for (const auto& s : statements) {
    // These two are the follow-up writes of the group and archive rule. They contain fixed values
    // and bind only the id, so they do not have the one-column shape checked below.
    if (s.starts_with("UPDATE songs SET hidden=0, active=1 WHERE id=?1") ||
        s.starts_with("UPDATE songs SET grp='' WHERE id=?1"))
      continue;
    // Any other traced statement must have exactly this shape. The assertion also protects the
    // subtraction below, which would wrap around for a text shorter than 32 characters.
    ASSERT_TRUE(s.starts_with("UPDATE songs SET ") && s.ends_with("=?1 WHERE id=?2")) << s;
    // The prefix has 17 characters and the suffix 15. "UPDATE songs SET genre=?1 WHERE id=?2" has
    // 37, so 5 remain and the result is "genre".
    std::string column = s.substr(17, s.size() - 17 - 15);
    EXPECT_TRUE(allowed.count(column)) << s;
    used.insert(column);
  }
  // Equality works in both directions: no foreign column was written, and every allowed one was. A
  // new editable column has to be added both to this set and to a patch above.
  EXPECT_EQ(used, allowed);
  EXPECT_EQ(count("SELECT count(*) FROM songs"), 1);
}

// Merges two sources into a target whose fields are partly empty, so that each field shows its own
// rule: first non-empty value, joined text, united tags, earliest creation or highest stage.
TEST_F(SongEdit, MergeCombinesFieldsAndKeepsEveryRow) {
  song(1, "Target", ", genre, notes, tags, favorite, pinned, stage, stage_at, stage_max, hidden, grp",
       R"(, '', 'A', '["Dark"]', 0, 1, '', NULL, 2, 1, '')");
  // The fixture's song() already inserts created_at as 1000, so other values need a separate
  // update. The three songs end up with 500, 100 and 1000.
  exec("UPDATE songs SET created_at=500 WHERE id=1");
  song(2, "First", ", genre, status, notes, tags, favorite, stage, stage_at, stage_max",
       R"(, 'House', 'wip', 'B', '["dark","Chill","chill"]', 1, 'Mixdown', 77, 4)");
  exec("UPDATE songs SET created_at=100 WHERE id=2");
  song(3, "Second", ", genre, notes, tags", R"(, 'Techno', 'C', 'not json')");
  set("/m/t.als", 1, 1);
  set("/m/f1.als", 2, 2);
  set("/m/f2.als", 2, 3);
  set("/m/s.als", 3, 4);
  followers(1, "t");
  followers(2, "f");
  followers(3, "s");
  std::int64_t rows_before = count(
      "SELECT (SELECT count(*) FROM sets) + (SELECT count(*) FROM sessions) + (SELECT count(*) FROM tasks) + "
      "(SELECT count(*) FROM notes) + (SELECT count(*) FROM stage_history)");

  // The list deliberately contains the target itself, song 2 twice and an id that does not exist.
  // None of these may fail the merge or apply a source twice; the notes would otherwise repeat "A"
  // or "B".
  ASSERT_TRUE(lib_merge(*lib, 1, {2, 1, 3, 2, 42}));

  EXPECT_EQ(count("SELECT count(*) FROM songs"), 1);
  EXPECT_EQ(col(1, "name"), "'Target'");
  EXPECT_EQ(col(1, "genre"), "'House'");  // the first source with one
  EXPECT_EQ(col(1, "status"), "'wip'");
  EXPECT_EQ(col(1, "notes"), "'A\nB\nC'");
  // Tags are compared without regard to case and the first spelling stays: "dark" is dropped in
  // favour of the target's "Dark", and "chill" in favour of "Chill". The third song's tags are not
  // JSON and add nothing.
  EXPECT_EQ(col(1, "tags"), R"('["Dark","Chill"]')");
  EXPECT_EQ(col(1, "favorite"), "1");
  EXPECT_EQ(col(1, "pinned"), "1");
  EXPECT_EQ(col(1, "created_at"), "100");
  // The stage and its time come from the same source, song 2, since the target had neither.
  // stage_max is the larger of 2 and 4.
  EXPECT_EQ(col(1, "stage"), "'Mixdown'");
  EXPECT_EQ(col(1, "stage_at"), "77");
  EXPECT_EQ(col(1, "stage_max"), "4");
  EXPECT_EQ(col(1, "hidden"), "1");

  // An unchanged total shows that no row was deleted, and the loop below shows that none still
  // belongs to another song. Either check alone would miss one of those mistakes.
  EXPECT_EQ(count("SELECT (SELECT count(*) FROM sets) + (SELECT count(*) FROM sessions) + "
                  "(SELECT count(*) FROM tasks) + (SELECT count(*) FROM notes) + "
                  "(SELECT count(*) FROM stage_history)"),
            rows_before);
  for (const char* t : {"sets", "sessions", "tasks", "notes", "stage_history"})
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + t + " WHERE song_id<>1"), 0) << t;
  EXPECT_EQ(count("SELECT count(*) FROM bounces WHERE song_id<>1"), 0);
}

// Every row that names a merged song names the kept one afterwards, in each table that holds
// songs; a campaign or a pitch both songs belong to keeps the kept song's row.
TEST_F(SongEdit, MergeMovesEveryKindOfRow) {
  // The kept song has no link, track or release date, so the merge has to fill them from the other
  // song.
  song(1, "Kept", ", soundcloud, sc_track, release_date", ", '', NULL, NULL");
  song(2, "Merged", ", soundcloud, sc_track, sc_done, release_date, release_public, pitch_link",
       ", 'https://soundcloud.com/a/b', 'soundcloud:tracks:7', '/b/m.wav', '2027-01-01', 1, 'https://x/p'");
  set("/m/k.als", 1, 1);
  set("/m/m.als", 2, 2);
  // Campaign 1 and contact 1 are shared by both songs, while campaign 2 and contact 2 belong to
  // the merged song alone. The differing added_at values and subjects reveal which row survived.
  // The quest holds its song id inside JSON text, where no column update or foreign key would
  // reach it.
  exec(R"sql(
INSERT INTO bounces(path, song_id, file_name, mtime, size, manual, first_seen) VALUES
  ('/b/hand.wav', 2, 'hand.wav', 0, 1, 1, 0), ('/b/matched.wav', 2, 'matched.wav', 0, 1, 0, 0);
INSERT INTO events(id, type, at, song_id) VALUES ('e1', 'set_saved', 0, 2);
INSERT INTO live_time(song_id, started_at, ended_at) VALUES (2, 0, 1);
INSERT INTO campaigns(id, name, due, created_at) VALUES (1, 'Both', '2027-01-01', 0), (2, 'One', '2027-01-01', 0);
INSERT INTO campaign_songs(campaign_id, song_id, added_at) VALUES (1, 1, 5), (1, 2, 6), (2, 2, 7);
INSERT INTO speedruns(song_id, category, started_at, ended_at) VALUES (2, 'any', 0, 1);
INSERT INTO cat_contacts(id, name, created_at) VALUES (1, 'Label', 0), (2, 'Other', 0);
INSERT INTO cat_pitches(song_id, contact_id, subject, updated_at) VALUES (1, 1, 'kept', 0), (2, 1, 'merged', 0),
  (2, 2, 'moved', 0);
INSERT INTO c_songs(title, library_song_id, created_at) VALUES ('Merged', 2, 0);
INSERT INTO quests(period, key, data) VALUES ('d:2026-12-17', 'revisit', '{"key":"revisit","song_id":2}');
)sql");

  ASSERT_TRUE(lib_merge(*lib, 1, {2}));

  EXPECT_EQ(text("SELECT group_concat(path || ':' || song_id || ':' || manual, ' ') FROM bounces"),
            "/b/hand.wav:1:1 /b/matched.wav:1:0");
  // Campaign 1 keeps added_at 5 and drops the merged song's 6, while campaign 2's row moves over
  // with its 7. The ordered subquery fixes the sequence that group_concat sees.
  EXPECT_EQ(text("SELECT group_concat(campaign_id || ':' || song_id || ':' || added_at, ' ') FROM "
                 "(SELECT * FROM campaign_songs ORDER BY campaign_id)"),
            "1:1:5 2:1:7");
  EXPECT_EQ(text("SELECT group_concat(contact_id || ':' || subject, ' ') FROM (SELECT * FROM cat_pitches "
                 "WHERE song_id=1 ORDER BY contact_id)"),
            "1:kept 2:moved");
  EXPECT_EQ(col(1, "soundcloud"), "'https://soundcloud.com/a/b'");
  EXPECT_EQ(col(1, "sc_track"), "'soundcloud:tracks:7'");
  EXPECT_EQ(col(1, "sc_done"), "'/b/m.wav'");
  EXPECT_EQ(col(1, "release_date"), "'2027-01-01'");
  EXPECT_EQ(col(1, "release_public"), "1");
  EXPECT_EQ(col(1, "pitch_link"), "'https://x/p'");
  EXPECT_EQ(text("SELECT json_extract(data, '$.song_id') FROM quests"), "1");
  for (const char* t : {"sets", "bounces", "events", "live_time", "campaign_songs", "speedruns", "cat_pitches"})
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + t + " WHERE song_id=2"), 0) << t;
  // This table refers to the song through library_song_id, so the loop above cannot cover it.
  EXPECT_EQ(count("SELECT count(*) FROM c_songs WHERE library_song_id=1"), 1);
}

// The kept song's own link and release date win; the merged song's never pair with them.
TEST_F(SongEdit, MergeKeepsTheKeptSongsLink) {
  song(1, "Kept", ", soundcloud, sc_track, release_date", ", 'https://soundcloud.com/a/k', 'soundcloud:tracks:1', '2027-02-02'");
  song(2, "Merged", ", soundcloud, sc_track, release_date", ", 'https://soundcloud.com/a/m', 'soundcloud:tracks:2', '2027-01-01'");
  ASSERT_TRUE(lib_merge(*lib, 1, {2}));
  EXPECT_EQ(col(1, "soundcloud"), "'https://soundcloud.com/a/k'");
  EXPECT_EQ(col(1, "sc_track"), "'soundcloud:tracks:1'");
  // The merged song's date is the earlier one and still loses: unlike created_at, a release date
  // is not reduced to the minimum.
  EXPECT_EQ(col(1, "release_date"), "'2027-02-02'");
}

TEST_F(SongEdit, MergeNotesAndNoOps) {
  struct Case {
    std::string target, source, merged;
  };
  // The line break is added only between two non-empty notes, so an empty side leaves no stray
  // newline.
  for (const auto& c : {Case{"A", "B", "'A\nB'"}, Case{"", "B", "'B'"}, Case{"A", "", "'A'"}}) {
    exec("DELETE FROM sets; DELETE FROM songs;");
    song(1, "T", ", notes", ", '" + c.target + "'");
    song(2, "S", ", notes", ", '" + c.source + "'");
    ASSERT_TRUE(lib_merge(*lib, 1, {2}));
    EXPECT_EQ(col(1, "notes"), c.merged);
  }
  // Merging a song into itself, or merging nothing, succeeds and must not delete the song.
  EXPECT_TRUE(lib_merge(*lib, 1, {1}));
  EXPECT_TRUE(lib_merge(*lib, 1, {}));
  EXPECT_EQ(count("SELECT count(*) FROM songs WHERE id=1"), 1);
}

// Both sources exist and have rows to lose, so the snapshot would show any move or deletion made
// before the missing target was noticed.
TEST_F(SongEdit, MergeIntoAMissingTargetChangesNothing) {
  song(2, "A");
  song(3, "B");
  set("/m/a.als", 2, 1);
  followers(2, "a");
  std::string before = follower_rows();
  auto r = lib_merge(*lib, 99, {3, 2});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Query returned no rows");
  EXPECT_EQ(count("SELECT count(*) FROM songs"), 2);
  EXPECT_EQ(follower_rows(), before);
  // Nothing at all to merge: the missing target is never looked at.
  EXPECT_TRUE(lib_merge(*lib, 99, {98}));
}

TEST_F(SongEdit, MovingSetsKeepsRowsAndDropsEmptiedSongs) {
  song(1, "A", ", current_set", ", '/m/a1.als'");
  song(2, "B");
  song(3, "C", ", current_set", ", '/m/c1.als'");
  set("/m/a1.als", 1, 1);
  set("/m/b1.als", 2, 1);
  set("/m/c1.als", 3, 1);
  set("/m/c2.als", 3, 2);
  followers(1, "a");
  followers(3, "c");
  std::string sessions_before = text("SELECT group_concat(id || ':' || song_id) FROM sessions");

  // The unknown path comes last and is skipped without an error. Compare the failure test below,
  // where an unknown path in first place makes the whole call fail.
  auto r = move_sets(*lib, {"/m/a1.als", "/m/c1.als", "/m/unknown.als"}, 2, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  // The result is the id of the song that received the sets, not the number of sets moved, which
  // happens to be two as well.
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(count("SELECT count(*) FROM songs WHERE id=1"), 0);  // its only set left
  EXPECT_EQ(count("SELECT count(*) FROM songs WHERE id=3"), 1);  // one set stays
  // Song 3 pointed at c1.als, which now belongs to song 2, so the pointer is cleared instead of
  // being switched to the remaining c2.als.
  EXPECT_EQ(col(3, "current_set"), "NULL");
  EXPECT_EQ(count("SELECT count(*) FROM sets WHERE song_id=2"), 3);
  // The emptied song's sessions, tasks, notes and stage history stay under its id.
  EXPECT_EQ(text("SELECT group_concat(id || ':' || song_id) FROM sessions"), sessions_before);
  for (const char* t : {"tasks", "notes", "stage_history"})
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + t + " WHERE song_id=1"), 1) << t;
}

// The cases share one song because each failure must leave it intact for the next. An empty list
// is refused with or without a target song, and a target id that does not exist is caught by the
// foreign key.
TEST_F(SongEdit, MoveFailuresLeaveEverythingInPlace) {
  song(1, "A");
  set("/m/a1.als", 1, 1);
  set("/m/a2.als", 1, 2);
  struct Case {
    std::vector<std::string> paths;
    std::optional<std::int64_t> song;
    std::string error;
  };
  for (const auto& c : {Case{{}, 1, "no versions given"}, Case{{}, std::nullopt, "no versions given"},
                        Case{{"/m/x.als", "/m/a1.als"}, 1, "Query returned no rows"},
                        Case{{"/m/a1.als"}, 77, "FOREIGN KEY constraint failed"}}) {
    auto r = move_sets(*lib, c.paths, c.song, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(count("SELECT count(*) FROM sets WHERE song_id=1"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM songs"), 1);
  }
}

// Without a target song, move_sets creates one from the set. The three cases vary the file times
// and the given name; keep.als is never moved, so the original song still has a set and survives.
TEST_F(SongEdit, SplittingMakesANewSongNamedAfterTheSet) {
  song(1, "Night Drive");
  exec(R"(
    INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, size, first_seen) VALUES
      ('/p/Night Drive 3.als.als', 1, '/p', 'Night Drive 3.als.als', 'night drive', 9000, 4000, 1, 0),
      ('/p/Night Drive 4.als', 1, '/p', 'Night Drive 4.als', 'night drive', 9000, 0, 1, 0),
      ('/p/Night Drive 5.als', 1, '/p', 'Night Drive 5.als', 'night drive', 9000, 9500, 1, 0),
      ('/p/keep.als', 1, '/p', 'keep.als', 'keep', 1, 0, 1, 0);
  )");
  struct Case {
    std::string path;
    std::optional<std::string> name;
    std::string stored_name;
    std::int64_t created;
  };
  // created_at is the earlier of the two file times: 4000 from 9000 and 4000, and 9000 when ctime
  // is the later 9500. A ctime of 0 counts as unknown, which leaves mtime. The derived name loses
  // the repeated extension and the version number; a blank name falls back to it, while " Fresh
  // Name " is stored with its spaces.
  for (const auto& c : {Case{"/p/Night Drive 3.als.als", std::nullopt, "Night Drive", 4000},
                        Case{"/p/Night Drive 4.als", " Fresh Name ", " Fresh Name ", 9000},
                        Case{"/p/Night Drive 5.als", "  ", "Night Drive", 9000}}) {
    std::int64_t before = now_ms();
    auto r = move_sets(*lib, {c.path}, std::nullopt, c.name);
    ASSERT_TRUE(r) << r.error();
    std::string id = std::to_string(*r);
    EXPECT_NE(*r, 1);
    EXPECT_EQ(text("SELECT name FROM songs WHERE id=" + id), c.stored_name);
    // Song 1 lies in "/music/Night Drive", so "/p" can only have come from the set.
    EXPECT_EQ(text("SELECT folder FROM songs WHERE id=" + id), "/p");
    EXPECT_EQ(count("SELECT created_at FROM songs WHERE id=" + id), c.created);
    std::string key = text("SELECT group_key FROM songs WHERE id=" + id);
    ASSERT_TRUE(key.starts_with("night drive#split")) << key;
    // "night drive#split" has 17 characters, and what follows is the time of the split in
    // milliseconds. It is bracketed by clock readings taken before and after the call, as the
    // exact value cannot be predicted.
    std::int64_t stamp = std::stoll(key.substr(17));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, now_ms());
    EXPECT_EQ(count("SELECT song_id FROM sets WHERE path='" + c.path + "'"), *r);
  }
  EXPECT_EQ(count("SELECT count(*) FROM songs WHERE id=1"), 1);
}

// The stage ladder, start stages, tasks and notes through the command table.
#include <gtest/gtest.h>

#include "artist/artist.h"
#include "command_fixture.h"
#include "core/clock.h"
#include "library/library.h"

namespace keldrin {
namespace {

// Three bare songs are put straight into the tables, and the tests then work through commands and
// look at the rows, the log and the announced events. Announcements are compared from a mark
// onwards, so each test sees what came after its last clear_events().
class ProgressTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    sql("INSERT INTO songs(id, name, folder, group_key, created_at) VALUES"
        " (1, 'Halo', '/m/halo', 'halo', 0), (2, 'Dusk', '/m/dusk', 'dusk', 0), (3, 'Fog', '/m/fog', 'fog', 0)");
    clear_events();
  }
  // Nothing is removed from the app's list; the mark moves to its present end.
  void clear_events() { seen_ = app.events().size(); }
  // A failed query or an empty result is recorded and -999 returned, so the test can go on. No
  // test here expects that number.
  std::int64_t num(const std::string& q) {
    auto c = lib->conn.lock();
    auto r = c->query_int(q);
    EXPECT_TRUE(r && *r) << q;
    return r && *r ? **r : -999;
  }
  std::string text(const std::string& q) {
    auto c = lib->conn.lock();
    auto r = c->query_text(q);
    EXPECT_TRUE(r && *r) << q;
    return r && *r ? **r : "";
  }
  // Gives each new event as its name followed directly by its payload, and the name alone if the
  // payload is null, so one list comparison checks names, payloads and order.
  std::vector<std::string> emitted() {
    std::vector<std::string> names;
    auto all = app.events();
    for (auto& e : std::vector(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end()))
      names.push_back(e.event + (e.payload.is_null() ? "" : e.payload.dump()));
    return names;
  }
  // Real work on the song an hour ago, which lets a finish or release tick the day's habit.
  void recent_work(int song) {
    // The id is 'w' plus the song number, which lets a query leave these rows out with NOT LIKE
    // 'w%'. It is fixed per song, so the log has to be emptied before the same song gets work
    // again.
    sql(fmt::format("INSERT INTO events(id, type, at, song_id, data) VALUES('w{0}', 'session_ended', {1}, {0}, "
                    "'{{\"minutes\":30}}')",
                    song, now_ms() - 3'600'000));
  }
  // Joins today's ticked habits in a fixed order. No row for today and a row with neither habit
  // both give an empty string.
  std::string habits() {
    auto c = lib->conn.lock();
    auto r = c->query_text("SELECT data FROM artist_days WHERE date=?1", artist::today());
    if (!r || !*r) return "";
    auto j = artist::obj(**r);
    std::string out;
    for (const char* h : {"finished", "released"})
      if (j.value(h, false)) out += std::string(out.empty() ? "" : ",") + h;
    return out;
  }

 private:
  // How many of the app's events earlier checks have already covered.
  std::size_t seen_ = 0;
};

TEST_F(ProgressTest, FirstAdvancesFromAMark) {
  // One move of song 1: mark is the highest ladder index reached so far, with -1 for none, and
  // answer the points the command returns.
  struct Case {
    const char* name;
    std::int64_t mark;
    const char* from;
    const char* to;
    bool work;
    std::int64_t answer, mark_after;
    const char* types;  // the new events in order
    const char* habits;
  };
  // Points come from passing the mark, not from changing the stage. Idea is index 0 and earns
  // nothing; Master to Ready goes from 5 to 6 and earns 50 plus 500 for finishing. "mixdown"
  // doesn't match the ladder's spelling, so it is stored as given but leaves the mark at 3.
  // Arrangement is index 2, under a mark of 4, and earns 0. Released ticks its habit only in the
  // case with recent work.
  const Case cases[] = {
      {"first stage of a new song", -1, "", "Idea", false, 0, 0, "", ""},
      {"one step up", 0, "Idea", "Sketch / Drop", false, 50, 1, "stage_advanced", ""},
      {"master to ready", 5, "Master", "Ready", true, 550, 6, "stage_advanced,song_finished", "finished"},
      {"ready to released", 6, "Ready", "Released", true, 50, 7, "stage_advanced", "released"},
      {"released without work", 6, "Ready", "Released", false, 50, 7, "stage_advanced", ""},
      {"not on the ladder", 3, "Sound Design Polish", "mixdown", false, 0, 3, "stage_changed", ""},
      {"cleared", 3, "Sound Design Polish", "", false, 0, 3, "stage_changed", ""},
      {"below the mark", 4, "Idea", "Arrangement", true, 0, 4, "stage_changed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Event ids are made of song and stage, such as stage:1:Out, and two cases both reach
    // Released, so the log must be empty for each. The day row goes as well, or an earlier tick
    // would show up in habits().
    sql("DELETE FROM events; DELETE FROM stage_history; DELETE FROM artist_days; DELETE FROM artist_snapshots");
    sql(fmt::format("UPDATE songs SET stage='{}', stage_max={} WHERE id=1", c.from, c.mark));
    if (c.work) recent_work(1);
    EXPECT_EQ(ok("prog_set_stage", {{"songId", 1}, {"stage", c.to}}), c.answer);
    // group_concat over no rows gives NULL, which text() would report as a failure, so COALESCE
    // turns it into an empty string.
    EXPECT_EQ(text("SELECT COALESCE(group_concat(type), '') FROM (SELECT type FROM events WHERE id NOT LIKE 'w%' "
                   "ORDER BY rowid)"),
              c.types);
    EXPECT_EQ(text("SELECT stage FROM songs WHERE id=1"), c.to);
    EXPECT_EQ(num("SELECT stage_max FROM songs WHERE id=1"), c.mark_after);
    // A change is written to the history even if it earns nothing.
    EXPECT_EQ(num("SELECT COUNT(*) FROM stage_history"), 1);
    EXPECT_EQ(habits(), c.habits);
  }
}

// Setting the same stage again still announces the song and the campaigns, but it earns 0, adds no
// history row and leaves out artist-changed. An unknown song fails and announces nothing.
TEST_F(ProgressTest, AnnouncesTheChangeAndPointsEarned) {
  EXPECT_EQ(ok("prog_set_stage", {{"songId", 1}, {"stage", "Sketch / Drop"}}), 50);
  EXPECT_EQ(emitted(), (std::vector<std::string>{R"(progress-changed{"song_id":1})", "campaigns-changed",
                                                 R"(artist-changed{"local":true})"}));
  clear_events();
  EXPECT_EQ(ok("prog_set_stage", {{"songId", 1}, {"stage", "Sketch / Drop"}}), 0);
  EXPECT_EQ(emitted(), (std::vector<std::string>{R"(progress-changed{"song_id":1})", "campaigns-changed"}));
  EXPECT_EQ(num("SELECT COUNT(*) FROM stage_history"), 1);
  clear_events();
  EXPECT_EQ(error("prog_set_stage", {{"songId", 42}, {"stage", "Idea"}}), "Query returned no rows");
  EXPECT_TRUE(emitted().empty());
}

TEST_F(ProgressTest, ShortLadderFinishesAtItsReadyStage) {
  sql(R"(INSERT INTO settings(key, value) VALUES('stages', '["Demo","Final","Out"]'))");
  // Going straight to the end pays for each stage passed: Demo is the free first one, Final gives
  // 50 and the finish 500, Out another 50. The finish belongs to the last stage but one, as Ready
  // does on the built-in ladder.
  EXPECT_EQ(ok("prog_set_stage", {{"songId", 1}, {"stage", "Out"}}), 50 + 500 + 50);
  // The inner query fixes the order, so the finish is seen to be logged between the two stages.
  EXPECT_EQ(text("SELECT group_concat(id) FROM (SELECT id FROM events ORDER BY rowid)"),
            "stage:1:Final,finish:1,stage:1:Out");
  EXPECT_EQ(num("SELECT stage_max FROM songs WHERE id=1"), 2);
}

// Song 1 has no mark yet and song 2 is already at 6. Mixdown is index 4, so the first is raised to
// 4, while the second drops its stage but keeps 6. Both get an event with 0 points.
TEST_F(ProgressTest, StartStagesEarnNothingAndRaiseTheMark) {
  sql("UPDATE songs SET stage='Ready', stage_max=6 WHERE id=2");
  EXPECT_EQ(ok("prog_set_start_stage", {{"songIds", {1, 2}}, {"stage", "Mixdown"}}), 2);
  EXPECT_EQ(text("SELECT group_concat(s) FROM (SELECT stage || ':' || stage_max AS s FROM songs WHERE id IN (1,2) ORDER BY id)"),
            "Mixdown:4,Mixdown:6");
  EXPECT_EQ(text("SELECT group_concat(type || '=' || xp || data) FROM (SELECT * FROM events ORDER BY rowid)"),
            R"(stage_set_initial=0{"from":"","to":"Mixdown"},stage_set_initial=0{"from":"Ready","to":"Mixdown"})");
  EXPECT_EQ(emitted(), (std::vector<std::string>{R"(progress-changed{"song_id":1})", R"(progress-changed{"song_id":2})",
                                                 "campaigns-changed"}));
  // The start stage set the mark to 4, so this pays for Master alone and not for the stages below
  // it.
  EXPECT_EQ(ok("prog_set_stage", {{"songId", 1}, {"stage", "Master"}}), 200);

  clear_events();
  // Unlike prog_set_stage, a start stage has to match the ladder exactly. Json::array is spelled
  // out because a bare {3} may turn into the number itself.
  EXPECT_EQ(error("prog_set_start_stage", {{"songIds", Json::array({3})}, {"stage", "mixdown"}}), "Unknown stage");
  // Songs are handled in the given order and there is no rollback: 3 is changed and announced, 77
  // stops the call, and 1 keeps Master. The campaigns event comes after the last song, so it is
  // missing here.
  EXPECT_EQ(error("prog_set_start_stage", {{"songIds", {3, 77, 1}}, {"stage", "Idea"}}), "Query returned no rows");
  EXPECT_EQ(text("SELECT group_concat(stage) FROM (SELECT stage FROM songs ORDER BY id)"), "Master,Mixdown,Idea");
  EXPECT_EQ(emitted(), (std::vector<std::string>{R"(progress-changed{"song_id":3})"}));
  EXPECT_EQ(ok("prog_set_start_stage", {{"songIds", Json::array()}, {"stage", "Idea"}}), 0);
}

// A blank or unchanged name does nothing at all. A name in different case renames no song, yet it
// still announces a change, with a null song id because no single song is meant.
TEST_F(ProgressTest, RenameIgnoresBlankOrSameNames) {
  sql("UPDATE songs SET stage='Mixdown' WHERE id=1");
  for (const char* to : {"   ", "Mixdown"}) EXPECT_EQ(ok("prog_rename_stage", {{"from", "Mixdown"}, {"to", to}}), nullptr);
  EXPECT_TRUE(emitted().empty());
  EXPECT_EQ(text("SELECT stage FROM songs WHERE id=1"), "Mixdown");
  EXPECT_EQ(ok("prog_rename_stage", {{"from", "mixdown"}, {"to", "Mix"}}), nullptr);
  EXPECT_EQ(text("SELECT stage FROM songs WHERE id=1"), "Mixdown");
  EXPECT_EQ(emitted(), (std::vector<std::string>{R"(progress-changed{"song_id":null})"}));
}

TEST_F(ProgressTest, TasksKeepTheirOrderAcrossStages) {
  // Positions count per song and not per stage: a and b get 1 and 2, and c on another stage gets
  // 3.
  ok("prog_add_tasks", {{"songId", 1}, {"stage", "Idea"}, {"texts", {"a", "b"}}});
  // Texts are trimmed and blank ones skipped, and the ideographic space U+3000 counts as blank.
  ok("prog_add_tasks", {{"songId", 1}, {"stage", "Mixdown"}, {"texts", {" c\t", "", "\u3000 "}}});
  ok("prog_add_tasks", {{"songId", 1}, {"stage", "Mixdown"}, {"texts", Json::array()}});
  // The call with no texts is announced too, although it adds no task.
  EXPECT_EQ(emitted().size(), 3u);
  auto tasks = ok("prog_tasks", {{"songId", 1}});
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[2], Json::parse(R"({"id":3,"song_id":1,"stage":"Mixdown","text":"c","done":false,"done_at":null,"pos":3})"));
  EXPECT_EQ(ok("prog_tasks", {{"songId", 9}}), Json::array());

  struct Case {
    Json patch;
    const char* error;  // empty: accepted
    const char* row;    // text|stage|pos|done after the patch
  };
  // The cases build on each other, each starting from the row the last one left. A fractional
  // position is accepted and becomes 0, while a string is refused; done must be a boolean. Fields
  // are taken in key order, so "aaa" is met before "done", and in the last case "done" before
  // "text".
  const Case cases[] = {
      {{{"pos", 2.5}}, "", "a|Idea|0|0"},
      {{{"pos", 1}, {"stage", "Master"}, {"text", " A "}}, "", "A|Master|1|0"},
      {{{"pos", "2"}}, "bad task field pos", "A|Master|1|0"},
      {{{"text", "  "}}, "bad task field text", "A|Master|1|0"},
      {{{"done", 1}}, "bad task field done", "A|Master|1|0"},
      {{{"aaa", 1}, {"done", true}}, "bad task field aaa", "A|Master|1|0"},  // fails before the tick
      {{{"done", true}, {"text", "new"}}, "", "new|Master|1|1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch.dump());
    clear_events();
    // Uses call() because some patches must fail. The row is compared after failures too, which
    // shows that they changed nothing.
    auto r = call("prog_update_task", {{"id", 1}, {"patch", c.patch}});
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
    EXPECT_EQ(emitted().size(), *c.error ? 0u : 1u);
    EXPECT_EQ(text("SELECT text || '|' || stage || '|' || pos || '|' || done FROM tasks WHERE id=1"), c.row);
  }
  // The tick logged the text the task had before the same patch renamed it.
  EXPECT_EQ(text("SELECT group_concat(id || data) FROM events"), R"(task:1{"task":"A"})");
  // An unknown id is an error here even with an empty patch, whereas deleting one succeeds
  // silently.
  EXPECT_EQ(error("prog_update_task", {{"id", 99}, {"patch", Json::object()}}), "Query returned no rows");

  clear_events();
  EXPECT_EQ(ok("prog_delete_task", {{"id", 99}}), nullptr);
  EXPECT_TRUE(emitted().empty());
  EXPECT_EQ(ok("prog_delete_task", {{"id", 1}}), nullptr);
  EXPECT_EQ(emitted(), (std::vector<std::string>{R"(progress-changed{"song_id":1})"}));
}

TEST_F(ProgressTest, NotesListOpenFirstAndSkipHiddenSongs) {
  sql("UPDATE songs SET hidden=1 WHERE id=2");
  auto add = [&](int song, const char* t) { return ok("prog_add_note", {{"songId", song}, {"text", t}, {"setPath", nullptr}}).get<std::int64_t>();
  };
  auto n1 = add(1, " one ");
  auto n2 = add(2, "hidden");
  // Song 50 doesn't exist. The note is taken all the same and later listed with an empty song
  // name.
  auto n3 = add(50, "orphan");
  auto n4 = ok("prog_add_note", {{"songId", 1}, {"text", "two"}, {"setPath", "/m/halo/a.als"}}).get<std::int64_t>();
  // The notes may be created within the same millisecond, so the times are spread by id to make
  // the order certain.
  sql(fmt::format("UPDATE notes SET created_at = id * 1000"));
  EXPECT_EQ(error("prog_add_note", {{"songId", 1}, {"text", " \n "}, {"setPath", nullptr}}), "Empty note");

  // Ticks the newest note and clears its path in one patch. The tick logs an event with the note's
  // text.
  EXPECT_EQ(ok("prog_update_note", {{"id", n4}, {"patch", {{"done", true}, {"set_path", nullptr}}}}), nullptr);
  EXPECT_EQ(text("SELECT id || data FROM events"), fmt::format(R"(note:{}{{"note":"two"}})", n4));
  EXPECT_EQ(error("prog_update_note", {{"id", n1}, {"patch", {{"pos", 1}}}}), "bad note field pos");

  // Runs prog_notes and keeps just the ids, in the order returned; a null song asks for all songs.
  auto ids = [&](Json songId, bool done) {
    std::vector<std::int64_t> out;
    for (auto& n : ok("prog_notes", {{"songId", songId}, {"includeDone", done}})) out.push_back(n["id"].get<std::int64_t>());
    return out;
  };
  using V = std::vector<std::int64_t>;
  // Newest first, so the orphan n3 precedes n1. The hidden song's n2 is left out, but asking for
  // song 2 by id still finds it.
  EXPECT_EQ(ids(nullptr, false), (V{n3, n1}));
  // Done notes come after the open ones, so n4 is last although it is the newest.
  EXPECT_EQ(ids(nullptr, true), (V{n3, n1, n4}));
  EXPECT_EQ(ids(2, false), (V{n2}));
  auto all = ok("prog_notes", {{"songId", nullptr}, {"includeDone", true}});
  EXPECT_EQ(all[0]["song"], "");
  EXPECT_EQ(all[1]["text"], "one");
  EXPECT_EQ(all[2]["set_path"], nullptr);
  EXPECT_EQ(all[2]["done"], true);
}

// A deleted row's id is never handed out again, so its successor can still earn its event.
TEST_F(ProgressTest, IdsOfDeletedRowsAreNotReused) {
  ok("prog_add_tasks", {{"songId", 1}, {"stage", "Idea"}, {"texts", {"a", "b"}}});
  ok("prog_update_task", {{"id", 2}, {"patch", {{"done", true}}}});
  // Task 2 has the highest id. With plain row ids SQLite would give the next task 2 again, and its
  // tick would meet the task:2 event already in the log.
  ok("prog_delete_task", {{"id", 2}});
  ok("prog_add_tasks", {{"songId", 1}, {"stage", "Idea"}, {"texts", Json::array({"c"})}});
  EXPECT_EQ(num("SELECT MAX(id) FROM tasks"), 3);
  ok("prog_update_task", {{"id", 3}, {"patch", {{"done", true}}}});
  // One event for the deleted task and one for its successor.
  EXPECT_EQ(num("SELECT COUNT(*) FROM events WHERE type='task_done'"), 2);

  auto n = ok("prog_add_note", {{"songId", 1}, {"text", "x"}, {"setPath", nullptr}});
  ok("prog_delete_note", {{"id", n}});
  // Note ids follow the same rule: the new one must be higher than the one just deleted.
  EXPECT_GT(ok("prog_add_note", {{"songId", 1}, {"text", "y"}, {"setPath", nullptr}}), n);
}

// An older file: plain row ids, and the highest ticked task already deleted.
TEST(ProgressMigrate, OlderTablesKeepTheirIdsAndCountOnFromTheLog) {
  TempDir dir;
  {
    // The first open creates a library in which the tasks table is then swapped for the older
    // form. The block closes the connection guard and the library, so the second open has to read
    // the file anew.
    auto lib = Library::open(dir.path());
    ASSERT_TRUE(lib) << lib.error();
    auto c = (*lib)->conn.lock();
    ASSERT_TRUE(c->exec(R"(
      DROP TABLE tasks;
      CREATE TABLE tasks (id INTEGER PRIMARY KEY, song_id INTEGER NOT NULL, stage TEXT NOT NULL DEFAULT '',
        text TEXT NOT NULL, done INTEGER NOT NULL DEFAULT 0, done_at INTEGER, pos INTEGER NOT NULL DEFAULT 0,
        created_at INTEGER NOT NULL);
      INSERT INTO tasks(id, song_id, stage, text, pos, created_at) VALUES (4, 1, 'Idea', 'kept', 1, 5);
      INSERT INTO events(id, type, at, song_id) VALUES ('task:9', 'task_done', 1, 1);
    )"));
  }
  auto lib = Library::open(dir.path());
  ASSERT_TRUE(lib) << lib.error();
  auto c = (*lib)->conn.lock();
  // The row joined together: id 4, text "kept", position 1 and creation time 5.
  EXPECT_EQ(**c->query_text("SELECT id || text || pos || created_at FROM tasks"), "4kept15");
  ASSERT_TRUE(c->exec("INSERT INTO tasks(song_id, text, created_at) VALUES (1, 'new', 6)"));
  // The highest id in the table is 4, but the log has task:9, so the count goes on at 10. Starting
  // from the table would give 5 and sooner or later reach 9, whose event already exists.
  EXPECT_EQ(c->last_insert_rowid(), 10);
}

}  // namespace
}  // namespace keldrin

// Stage changes, tasks and renames as a page makes them: through the real keldrin-web.
#include <gtest/gtest.h>

#include "core/db.h"
#include "library/library.h"
#include "test_util.h"
#include "web_process.h"

namespace keldrin {
namespace {

using testing::WebProcess;

std::filesystem::path data_dir(const TempDir& home) { return home.path() / "data" / "com.varnel.keldrin"; }

// A library with two songs, made before the program opens it.
void seed(const TempDir& home) {
  auto lib = Library::open(data_dir(home));
  ASSERT_TRUE(lib) << lib.error();
  auto c = (*lib)->conn.lock();
  ASSERT_TRUE(c->exec("INSERT INTO songs(id, name, folder, group_key, created_at) VALUES"
                      " (1, 'Halo', '/m/halo', 'halo', 0), (2, 'Dusk', '/m/dusk', 'dusk', 0)"));
}

db::Connection open_db(const TempDir& home) {
  auto c = db::Connection::open(data_dir(home) / "library.db");
  EXPECT_TRUE(c) << c.error();
  return std::move(*c);
}

Json rows(db::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st) << st.error();
  Json out = Json::array();
  while (st && *st->step()) {
    Json row = Json::array();
    for (int i = 0; i < st->column_count(); ++i) {
      if (st->is_null(i))
        row.push_back(nullptr);
      else if (st->type(i) == SQLITE_INTEGER)
        row.push_back(st->int64(i));
      else
        row.push_back(st->text(i));
    }
    out.push_back(row);
  }
  return out;
}

TEST(ProgressWeb, StageLadderEarnsEachStageOnce) {
  TempDir home;
  seed(home);
  WebProcess web(home);
  ASSERT_NE(web.port(), 0) << web.stderr_text();
  auto db = open_db(home);
  auto count = [&](const char* table) { return **db.query_int(fmt::format("SELECT COUNT(*) FROM {}", table)); };

  struct Step {
    const char* stage;
    Json answer;
    std::int64_t new_events, new_history, mark;
  };
  const Step steps[] = {
      {"Released", 1000, 8, 1, 7},  // every stage passed at once, plus the finish
      {"Released", 0, 0, 0, 7},     // the stage it has: nothing written
      {"Mixdown", 0, 1, 1, 7},      // back down: a plain change
      {"Released", 0, 1, 1, 7},     // up again below the mark: a plain change
  };
  for (const auto& s : steps) {
    auto events = count("events"), history = count("stage_history");
    auto [status, answer] = web.ipc("prog_set_stage", {{"songId", 1}, {"stage", s.stage}});
    EXPECT_EQ(status, 200) << s.stage;
    EXPECT_EQ(answer, s.answer) << s.stage;
    EXPECT_EQ(count("events") - events, s.new_events) << s.stage;
    EXPECT_EQ(count("stage_history") - history, s.new_history) << s.stage;
    EXPECT_EQ(**db.query_int("SELECT stage_max FROM songs WHERE id=1"), s.mark) << s.stage;
  }

  EXPECT_EQ(rows(db, "SELECT id, type, xp, data FROM events WHERE type IN ('stage_advanced','song_finished') "
                     "ORDER BY rowid"),
            Json::parse(R"([
      ["stage:1:Sketch / Drop","stage_advanced",50,"{\"from\":\"Idea\",\"skipped_ahead\":true,\"to\":\"Sketch / Drop\"}"],
      ["stage:1:Arrangement","stage_advanced",50,"{\"from\":\"Sketch / Drop\",\"skipped_ahead\":true,\"to\":\"Arrangement\"}"],
      ["stage:1:Sound Design Polish","stage_advanced",50,"{\"from\":\"Arrangement\",\"skipped_ahead\":true,\"to\":\"Sound Design Polish\"}"],
      ["stage:1:Mixdown","stage_advanced",50,"{\"from\":\"Sound Design Polish\",\"skipped_ahead\":true,\"to\":\"Mixdown\"}"],
      ["stage:1:Master","stage_advanced",200,"{\"from\":\"Mixdown\",\"skipped_ahead\":true,\"to\":\"Master\"}"],
      ["stage:1:Ready","stage_advanced",50,"{\"from\":\"Master\",\"skipped_ahead\":true,\"to\":\"Ready\"}"],
      ["finish:1","song_finished",500,"{\"stage\":\"Ready\"}"],
      ["stage:1:Released","stage_advanced",50,"{\"from\":\"Ready\",\"skipped_ahead\":false,\"to\":\"Released\"}"]
    ])"));
  EXPECT_EQ(rows(db, "SELECT type, xp, json_extract(data,'$.from'), json_extract(data,'$.to') FROM events "
                     "WHERE type='stage_changed' ORDER BY rowid"),
            Json::parse(R"([["stage_changed",0,"Released","Mixdown"],["stage_changed",0,"Mixdown","Released"]])"));
  EXPECT_EQ(rows(db, "SELECT from_stage, to_stage FROM stage_history WHERE song_id=1 ORDER BY id"),
            Json::parse(R"([["","Released"],["Released","Mixdown"],["Mixdown","Released"]])"));

  auto [status, answer] = web.ipc("prog_set_stage", {{"songId", 99}, {"stage", "Mixdown"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(answer, "Query returned no rows");
  EXPECT_EQ(**db.query_int("SELECT COUNT(*) FROM stage_history WHERE song_id=99"), 0);
}

TEST(ProgressWeb, TaskPatchesAndStageRename) {
  TempDir home;
  seed(home);
  WebProcess web(home);
  ASSERT_NE(web.port(), 0) << web.stderr_text();
  auto db = open_db(home);

  ASSERT_EQ(web.ipc("prog_add_tasks", {{"songId", 1}, {"stage", "Mixdown"}, {"texts", {" Bus the drums ", "  "}}}),
            std::make_pair(200, Json(nullptr)));
  const std::int64_t task = **db.query_int("SELECT id FROM tasks");

  // The tick sorts before the unknown key, so it is written and logged before the patch fails.
  auto bad = web.ipc("prog_update_task", {{"id", task}, {"patch", {{"done", true}, {"zzz", 1}}}});
  EXPECT_EQ(bad, std::make_pair(400, Json("bad task field zzz")));
  EXPECT_EQ(rows(db, "SELECT done, done_at IS NOT NULL FROM tasks"), Json::parse("[[1,1]]"));
  EXPECT_EQ(rows(db, "SELECT id, type, song_id, data FROM events WHERE type='task_done'"),
            Json::parse(fmt::format(R"([["task:{}","task_done",1,"{{\"task\":\"Bus the drums\"}}"]])", task)));
  auto first_at = **db.query_int("SELECT at FROM events WHERE type='task_done'");

  for (bool done : {false, true})
    EXPECT_EQ(web.ipc("prog_update_task", {{"id", task}, {"patch", {{"done", done}}}}).first, 200);
  EXPECT_EQ(**db.query_int("SELECT COUNT(*) FROM events WHERE type='task_done'"), 1);
  EXPECT_EQ(**db.query_int("SELECT at FROM events WHERE type='task_done'"), first_at);
  const auto done_at = **db.query_int("SELECT done_at FROM tasks");
  EXPECT_GE(done_at, first_at);
  // The page reads the fields in this order.
  auto listed = web.client().Post("/ipc/prog_tasks", dump(Json{{"songId", 1}}), "application/json");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->body, fmt::format(R"([{{"id":{},"song_id":1,"stage":"Mixdown","text":"Bus the drums","done":true,)"
                                      R"("done_at":{},"pos":1}}])",
                                      task, done_at));

  ASSERT_EQ(web.ipc("prog_set_stage", {{"songId", 1}, {"stage", "Mixdown"}}).first, 200);
  ASSERT_EQ(web.ipc("prog_set_stage", {{"songId", 2}, {"stage", "Arrangement"}}).first, 200);
  ASSERT_EQ(web.ipc("prog_set_stage", {{"songId", 2}, {"stage", "Mixdown"}}).first, 200);
  EXPECT_EQ(web.ipc("prog_rename_stage", {{"from", "Mixdown"}, {"to", "Mix "}}), std::make_pair(200, Json(nullptr)));

  EXPECT_EQ(rows(db, "SELECT id, stage FROM songs ORDER BY id"), Json::parse(R"([[1,"Mix "],[2,"Mix "]])"));
  EXPECT_EQ(rows(db, "SELECT stage FROM tasks"), Json::parse(R"([["Mix "]])"));
  auto [status, history] = web.ipc("prog_stage_history", {{"songId", 2}});
  EXPECT_EQ(status, 200);
  ASSERT_EQ(history.size(), 2u) << history;
  EXPECT_EQ(history[0]["from_stage"], "");
  EXPECT_EQ(history[0]["to_stage"], "Arrangement");
  EXPECT_EQ(history[1]["from_stage"], "Arrangement");
  EXPECT_EQ(history[1]["to_stage"], "Mix ");
  EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM stage_history WHERE from_stage='Mixdown' OR to_stage='Mixdown'"),
            Json::parse("[[0]]"));
  // The log keeps the names the events were written with.
  EXPECT_EQ(**db.query_int("SELECT COUNT(*) FROM events WHERE id='stage:2:Mixdown'"), 1);
}

}  // namespace
}  // namespace keldrin

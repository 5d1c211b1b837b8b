// The library commands as a page calls them: a name and a JSON object, through the real table.
#include <cstdlib>

#include "als_fixture.h"
#include "library/watcher.h"
#include "library_fixture.h"
#include "platform/opener.h"
#include "command_fixture.h"
#include "scan_fixture.h"
#include "shell/commands.h"

using namespace keldrin;
using namespace scanfx;

namespace {

class LibraryCommands : public keldrin::testing::CommandTest {
 protected:
  std::int64_t number(const std::string& text) { return count(*lib, text); }
  // Waits for the scan that a command asked for; the event comes after its writes.
  void wait_scanned(size_t nth) {
    ASSERT_TRUE(wait_count(app, "library-changed", nth, std::chrono::seconds(60)));
    ASSERT_TRUE(wait_idle(*lib));
  }
  std::int64_t song_of(const fs::path& set) {
    return number("SELECT song_id FROM sets WHERE path='" + set.string() + "'");
  }
};

}  // namespace

TEST_F(LibraryCommands, ARootWithSetsBecomesTheSongList) {
  auto music = tmp / "music";
  auto base = now_ms() - 10 * 86'400'000LL;
  auto nd1 = music / "Night Drive" / "Night Drive.als";
  auto nd2 = music / "Night Drive" / "Night Drive 2.als";
  auto nd3 = music / "Night Drive" / "Night Drive v3.als";
  auto halo = music / "Halo" / "Halo.als";
  write_set(nd1, set_xml(120));
  write_set(nd2, set_xml(122, 2));
  write_set(nd3, set_xml(124.5, 3));
  write_set(halo, set_xml(90));
  set_mtime(nd1, base);
  set_mtime(nd3, base + 1000);
  set_mtime(nd2, base + 2000);
  set_mtime(halo, base + 500);

  EXPECT_EQ(ok("lib_add_root", {{"path", music.string()}}), nullptr);
  EXPECT_NE(watch->lock()->held, nullptr);  // the watcher follows the new root
  wait_scanned(1);

  std::int64_t nd = song_of(nd1);
  sql("INSERT INTO sessions(id, song_id, started_at, ended_at, active_ms) VALUES ('a', " +
      std::to_string(nd) + ", 0, 700, 60000), ('b', " + std::to_string(nd) +
      ", 0, 900, 30000);"
      "INSERT INTO tasks(song_id, text, done, created_at) VALUES (" +
      std::to_string(nd) + ", 'mix', 0, 0), (" + std::to_string(nd) + ", 'master', 1, 0);");

  Json list = ok("lib_list", {{"ignored", 1}});
  ASSERT_EQ(list.size(), 2u);
  Json night = list[0]["name"] == "Night Drive" ? list[0] : list[1];
  Json other = list[0]["name"] == "Night Drive" ? list[1] : list[0];
  EXPECT_LT(list[0]["id"].get<int>(), list[1]["id"].get<int>());
  ASSERT_EQ(night["sets"].size(), 3u);
  EXPECT_EQ(night["sets"][0]["path"], nd2.string());
  EXPECT_EQ(night["sets"][1]["path"], nd3.string());
  EXPECT_EQ(night["sets"][2]["path"], nd1.string());
  EXPECT_EQ(night["sets"][0]["mtime"], base + 2000);
  EXPECT_EQ(night["sets"][0]["info"]["bpm"], 122.0);
  EXPECT_EQ(night["sets"][0]["info"]["audio_tracks"], 2);
  EXPECT_EQ(night["sets"][0]["parse_error"], nullptr);
  EXPECT_EQ(night["time_ms"], 90000);
  EXPECT_EQ(night["sessions"], 2);
  EXPECT_EQ(night["last_session"], 900);
  EXPECT_EQ(night["open_tasks"], 1);
  EXPECT_EQ(night["tasks"], 2);
  EXPECT_EQ(night["bounces"], 0);
  EXPECT_EQ(night["latest_bounce"], nullptr);
  EXPECT_EQ(other["name"], "Halo");
  EXPECT_EQ(other["time_ms"], 0);

  // The raw answer keeps the records' declared order.
  auto raw = app.send("lib_list").get();
  ASSERT_TRUE(raw);
  OJson ordered = OJson::parse(dump(*raw));
  EXPECT_EQ(ordered[0].begin().key(), "id");
  EXPECT_EQ(ordered[0]["sets"][0].begin().key(), "path");

  Json state = ok("lib_state");
  EXPECT_EQ(state["roots"], Json::array({music.string()}));
  EXPECT_EQ(state["scanning"], false);

  // Excluding a folder drops its song at the next scan; removing the root empties the library.
  ok("lib_set_exclude", {{"path", (music / "Halo").string()}, {"on", true}});
  wait_scanned(2);
  EXPECT_EQ(ok("lib_list").size(), 1u);
  ok("lib_remove_root", {{"path", music.string()}});
  wait_scanned(3);
  EXPECT_EQ(ok("lib_list").size(), 0u);
  EXPECT_EQ(watch->lock()->held, nullptr);
}

TEST_F(LibraryCommands, AFailedWriteNeitherScansNorRestarts) {
  sql("CREATE TRIGGER no_roots BEFORE INSERT ON roots BEGIN SELECT RAISE(ABORT, 'roots are read-only'); END;"
      "CREATE TRIGGER no_excludes BEFORE DELETE ON excludes BEGIN SELECT RAISE(ABORT, 'excludes are fixed'); "
      "END;"
      "INSERT INTO excludes(path) VALUES('/x');");
  EXPECT_EQ(error("lib_add_root", {{"path", (tmp / "m").string()}}), "roots are read-only");
  EXPECT_EQ(error("lib_set_exclude", {{"path", "/x"}, {"on", false}}), "excludes are fixed");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(payloads(app, "library-changed").empty());
  EXPECT_EQ(watch->lock()->held, nullptr);
}

TEST_F(LibraryCommands, ArgumentsAreCheckedBeforeAnythingRuns) {
  sql("INSERT INTO songs(id, name, folder, group_key, created_at) VALUES (1, 'A', '/m', 'a', 0)");
  EXPECT_EQ(error("lib_update_song", {{"id", 1}, {"patch", Json::array()}}),
            "invalid args `patch` for command `lib_update_song`: invalid type: sequence, expected a map");
  EXPECT_EQ(error("lib_update_song", {{"id", "1"}, {"patch", Json::object()}}).rfind("invalid args `id`", 0),
            0u);
  EXPECT_EQ(
      error("lib_set_exclude", {{"path", "/x"}}),
      "invalid args `on` for command `lib_set_exclude`: command lib_set_exclude missing required key on");
  EXPECT_EQ(error("lib_move_sets", {{"songId", 1}}).rfind("invalid args `paths`", 0), 0u);
  EXPECT_EQ(error("lib_update_song", {{"id", 1}, {"patch", {{"genre", "House"}, {"colour", "red"}}}}),
            "unknown field colour");
  EXPECT_EQ(number("SELECT count(*) FROM songs WHERE genre='House'"), 0);  // "colour" sorts first
  EXPECT_EQ(error("lib_update_song", {{"id", 1}, {"patch", {{"pinned", 0.5}}}}), "bad value for pinned");
  EXPECT_EQ(ok("lib_update_song", {{"id", 1}, {"patch", {{"hidden", true}, {"tags", {"a"}}}}}), nullptr);
  EXPECT_EQ(number("SELECT hidden FROM songs WHERE id=1"), 1);
  EXPECT_EQ(number("SELECT active FROM songs WHERE id=1"), 1);  // the patch alone decides
}

TEST_F(LibraryCommands, MergingAndMovingKeepEveryRow) {
  sql(R"(
    INSERT INTO songs(id, name, folder, group_key, created_at, grp) VALUES
      (1, 'A', '/m', 'a', 10, ''), (2, 'B', '/m', 'b', 5, 'EP'), (3, 'C', '/m', 'c', 7, '');
    INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, size, first_seen) VALUES
      ('/m/a.als', 1, '/m', 'a.als', 'a', 1, 0, 1, 0), ('/m/b.als', 2, '/m', 'b.als', 'b', 2, 0, 1, 0),
      ('/m/c.als', 3, '/m', 'c.als', 'c', 3, 0, 1, 0), ('/m/c 2.als', 3, '/m', 'c 2.als', 'c', 4, 0, 1, 0);
    INSERT INTO sessions(id, song_id, started_at, ended_at) VALUES ('s1', 1, 0, 1), ('s2', 2, 0, 1), ('s3', 3, 0, 1);
    INSERT INTO tasks(song_id, text, created_at) VALUES (1, 't', 0), (2, 't', 0), (3, 't', 0);
    INSERT INTO notes(song_id, text, created_at) VALUES (1, 'n', 0), (2, 'n', 0), (3, 'n', 0);
    INSERT INTO stage_history(song_id, from_stage, to_stage, at) VALUES (1, '', 'Idea', 0), (2, '', 'Idea', 0);
  )");
  auto rows = [&] {
    return number(
        "SELECT (SELECT count(*) FROM sets) * 1000000 + (SELECT count(*) FROM sessions) * 10000 + "
        "(SELECT count(*) FROM tasks) * 100 + (SELECT count(*) FROM notes) * 10 + "
        "(SELECT count(*) FROM stage_history)");
  };
  const std::int64_t before = rows();

  EXPECT_EQ(ok("lib_merge", {{"target", 1}, {"sources", {2}}}), nullptr);
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(number("SELECT count(*) FROM songs"), 2);
  EXPECT_EQ(number("SELECT created_at FROM songs WHERE id=1"), 5);
  for (const char* t : {"sets", "sessions", "tasks", "notes", "stage_history"})
    EXPECT_EQ(number(std::string("SELECT count(*) FROM ") + t + " WHERE song_id=2"), 0) << t;

  Json moved = ok("lib_move_sets", {{"paths", {"/m/c 2.als"}}, {"songId", nullptr}, {"name", nullptr}});
  ASSERT_TRUE(moved.is_number_integer());
  EXPECT_EQ(number("SELECT song_id FROM sets WHERE path='/m/c 2.als'"), moved.get<std::int64_t>());
  EXPECT_EQ(ok("lib_move_sets", {{"paths", {"/m/c.als"}}, {"songId", 1}}), 1);
  EXPECT_EQ(number("SELECT count(*) FROM songs WHERE id=3"), 0);
  EXPECT_EQ(rows(), before);
  // The emptied song's rows stay under its id.
  EXPECT_EQ(number("SELECT count(*) FROM sessions WHERE song_id=3") +
                number("SELECT count(*) FROM tasks WHERE song_id=3") +
                number("SELECT count(*) FROM notes WHERE song_id=3"),
            3);
  EXPECT_EQ(error("lib_move_sets", {{"paths", Json::array()}}), "no versions given");
  EXPECT_EQ(error("lib_merge", {{"target", 77}, {"sources", {1}}}), "Query returned no rows");
  EXPECT_EQ(rows(), before);
}

TEST_F(LibraryCommands, OpeningIsGatedOnExactLibraryPaths) {
  auto set = tmp / "music" / "Halo" / "Halo 2.als";
  sql("INSERT INTO songs(id, name, folder, group_key, created_at) VALUES (1, 'Halo', '/m', 'halo', 0);"
      "INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, size, first_seen) VALUES "
      "('" +
      set.string() + "', 1, '/m', 'Halo 2.als', 'halo', 1, 0, 1, 0)");
  FakeDesktop desk(tmp / "bin", true);
  const std::string p = set.string();
  std::string upper = p;
  upper[upper.size() - 5] = 'A';
  for (const std::string& other :
       {p + "/", upper, (tmp / "music" / "Halo" / ".." / "Halo" / "Halo 2.als").string(),
        (tmp / "music" / "Halo" / "." / "Halo 2.als").string(), std::string("Halo 2.als")}) {
    EXPECT_EQ(error("lib_open", {{"path", other}}), "That file isn't in the library") << other;
    EXPECT_EQ(error("lib_reveal", {{"path", other}}), "That file isn't in the library") << other;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(desk.calls(0).empty());

  EXPECT_EQ(ok("lib_open", {{"path", p}}), nullptr);
  auto calls = desk.calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"xdg-open", p}));
  EXPECT_EQ(ok("lib_reveal", {{"path", p}}), nullptr);
  calls = desk.calls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1][0], "gdbus");
  EXPECT_EQ(calls[1][9], "['" + opener::file_uri(p) + "']");
}

TEST_F(LibraryCommands, FolderPickerGoesThroughTheHostDialog) {
  app.queue_dialog(std::vector<std::string>{"/music/One", "/music/Tw\xffo"});
  app.queue_dialog(std::vector<std::string>{});
  EXPECT_EQ(ok("lib_pick_folders"), Json::array({"/music/One", "/music/Tw\xEF\xBF\xBDo"}));
  EXPECT_EQ(ok("lib_pick_folders"), Json::array());
  auto dialogs = app.dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].pick, host::DialogSpec::Pick::folder);
  EXPECT_TRUE(dialogs[0].multiple);
  EXPECT_EQ(dialogs[0].title, "Choose folders with your Ableton projects");
  EXPECT_TRUE(dialogs[0].start_dir.empty());
  EXPECT_TRUE(dialogs[0].filters.empty());
  // The picker only answers; nothing is stored.
  EXPECT_EQ(number("SELECT count(*) FROM roots") + number("SELECT count(*) FROM excludes"), 0);
}

TEST_F(LibraryCommands, SettingsRoundTripWithoutSecrets) {
  ok("lib_set_setting", {{"key", "tiers"}, {"value", Json::parse(R"([{"l":"S","d":"top"}])")}});
  ok("lib_set_setting", {{"key", "stages"}, {"value", nullptr}});
  EXPECT_EQ(error("lib_set_setting", {{"key", "x"}}).rfind("invalid args `value`", 0), 0u);
  sql(R"(INSERT INTO settings(key, value) VALUES ('sc_auth', '{"access_token":"tok"}'),
         ('sc_app', '{"client_id":"id","client_secret":"sec"}'))");
  auto raw = app.send("lib_state").get();
  ASSERT_TRUE(raw);
  std::string text = dump(*raw);
  EXPECT_EQ(text.find("tok"), std::string::npos);
  EXPECT_EQ(text.find("sec\""), std::string::npos);
  EXPECT_EQ(text, R"({"excludes":[],"roots":[],"scanning":false,"settings":{"sc_app":{"client_id":"id"},)"
                  R"("stages":null,"tiers":[{"d":"top","l":"S"}]}})");
}

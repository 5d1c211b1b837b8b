// The library commands as a page calls them: a name and a JSON object, through the real table.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "als_fixture.h"
#include "command_fixture.h"
#include "host/dispatch.h"
#include "library/roots.h"
#include "library/watcher.h"
#include "library_fixture.h"
#include "platform/opener.h"
#include "scan_fixture.h"
#include "shell/commands.h"
#include "web_process.h"

using namespace keldrin;
using namespace scanfx;

namespace {

// Fixture for commands sent by name. A command that starts a scan answers before the scan is done,
// so a test has to go through wait_scanned before it reads the scanned rows.
class LibraryCommands : public keldrin::testing::CommandTest {
 protected:
  std::int64_t number(const std::string& text) { return count(*lib, text); }
  // Waits for the scan that a command asked for; the event comes after its writes.
  void wait_scanned(size_t nth) {
    // nth is the running total of events in the test, not the number since the last wait: callers
    // pass 1, 2, 3 in turn. A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(wait_count(app, "library-changed", nth, std::chrono::seconds(60)));
    ASSERT_TRUE(wait_idle(*lib));
  }
  // The path is pasted into the SQL text, so it must not hold a single quote.
  std::int64_t song_of(const fs::path& set) {
    return number("SELECT song_id FROM sets WHERE path='" + set.string() + "'");
  }
};

}  // namespace

TEST_F(LibraryCommands, ARootWithSetsBecomesTheSongList) {
  auto music = tmp / "music";
  // Times are in milliseconds, and 86'400'000 of them make a day, so the files date from ten days
  // ago.
  auto base = now_ms() - 10 * 86'400'000LL;
  auto nd1 = music / "Night Drive" / "Night Drive.als";
  auto nd2 = music / "Night Drive" / "Night Drive 2.als";
  auto nd3 = music / "Night Drive" / "Night Drive v3.als";
  auto halo = music / "Halo" / "Halo.als";
  write_set(nd1, set_xml(120));
  write_set(nd2, set_xml(122, 2));
  write_set(nd3, set_xml(124.5, 3));
  write_set(halo, set_xml(90));
  // The times run against the names: the first version is oldest, v3 is 1 s newer and 2 is another
  // second newer. The expected order 2, v3, first is therefore by time and not by version number.
  set_mtime(nd1, base);
  set_mtime(nd3, base + 1000);
  set_mtime(nd2, base + 2000);
  set_mtime(halo, base + 500);

  EXPECT_EQ(ok("lib_add_root", {{"path", music.string()}}), nullptr);
  EXPECT_NE(watch->lock()->held, nullptr);  // the watcher follows the new root
  wait_scanned(1);

  // The scan assigns the song ids, so this can only be looked up after it.
  std::int64_t nd = song_of(nd1);
  // The scan rebuilt studio time from the sets' times; the figures below are of these rows alone.
  sql("DELETE FROM sessions;"
      "INSERT INTO sessions(id, song_id, started_at, ended_at, active_ms) VALUES ('a', " +
      std::to_string(nd) + ", 0, 700, 60000), ('b', " + std::to_string(nd) +
      ", 0, 900, 30000);"
      "INSERT INTO tasks(song_id, text, done, created_at) VALUES (" +
      std::to_string(nd) + ", 'mix', 0, 0), (" + std::to_string(nd) + ", 'master', 1, 0);");

  // An argument the command doesn't know is ignored, not refused.
  Json list = ok("lib_list", {{"ignored", 1}});
  ASSERT_EQ(list.size(), 2u);
  // Which of the two songs gets the lower id isn't settled here, so they are told apart by name;
  // the list itself must be in order of id.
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
  // 60000 + 30000 from the two sessions. The later end, 900, is the last session, and of the two
  // tasks only 'mix' is still open.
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
  // Parsed into a type that keeps the order of the text. Sorted keys would put `bounces` before
  // `id` and `info` before `path`, so the two first keys tell the orders apart.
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
  // With its last root gone, the watcher holds nothing.
  EXPECT_EQ(watch->lock()->held, nullptr);
}

TEST_F(LibraryCommands, AFailedWriteNeitherScansNorRestarts) {
  // The triggers make the database itself refuse the writes, each with a text of its own, and the
  // commands must hand on that text.
  sql("CREATE TRIGGER no_roots BEFORE INSERT ON roots BEGIN SELECT RAISE(ABORT, 'roots are read-only'); END;"
      "CREATE TRIGGER no_excludes BEFORE DELETE ON excludes BEGIN SELECT RAISE(ABORT, 'excludes are fixed'); "
      "END;"
      "INSERT INTO excludes(path) VALUES('/x');");
  EXPECT_EQ(error("lib_add_root", {{"path", (tmp / "m").string()}}), "roots are read-only");
  EXPECT_EQ(error("lib_set_exclude", {{"path", "/x"}, {"on", false}}), "excludes are fixed");
  // A scan would run in the background, so that none was started shows only after giving it some
  // time.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(payloads(app, "library-changed").empty());
  EXPECT_EQ(watch->lock()->held, nullptr);
}

TEST_F(LibraryCommands, ArgumentsAreCheckedBeforeAnythingRuns) {
  sql("INSERT INTO songs(id, name, folder, group_key, created_at) VALUES (1, 'A', '/m', 'a', 0)");
  EXPECT_EQ(error("lib_update_song", {{"id", 1}, {"patch", Json::array()}}),
            "invalid args `patch` for command `lib_update_song`: invalid type: sequence, expected a map");
  // A number in quotes isn't taken for a number. rfind with position 0 matches only at the start,
  // so the rest of the message is left open.
  EXPECT_EQ(error("lib_update_song", {{"id", "1"}, {"patch", Json::object()}}).rfind("invalid args `id`", 0),
            0u);
  EXPECT_EQ(
      error("lib_set_exclude", {{"path", "/x"}}),
      "invalid args `on` for command `lib_set_exclude`: command lib_set_exclude missing required key on");
  EXPECT_EQ(error("lib_move_sets", {{"songId", 1}}).rfind("invalid args `paths`", 0), 0u);
  // One unknown field refuses the patch, even though `genre` beside it is valid.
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
  // Packs five counts into one number, so a row lost in one table can't be made up for by one
  // gained in another. The rows above give 4 sets, 3 sessions, 3 tasks, 3 notes and 2 history
  // entries: 4030332. The digits stay apart only while notes and history hold fewer than ten rows
  // each, and tasks and sessions fewer than a hundred.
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
  // The merged song takes the earlier creation time, 5 from song 2 instead of its own 10.
  EXPECT_EQ(number("SELECT created_at FROM songs WHERE id=1"), 5);
  for (const char* t : {"sets", "sessions", "tasks", "notes", "stage_history"})
    EXPECT_EQ(number(std::string("SELECT count(*) FROM ") + t + " WHERE song_id=2"), 0) << t;

  // Without a song to move to, the answer is the id of the song that the set now belongs to.
  Json moved = ok("lib_move_sets", {{"paths", {"/m/c 2.als"}}, {"songId", nullptr}, {"name", nullptr}});
  ASSERT_TRUE(moved.is_number_integer());
  EXPECT_EQ(number("SELECT song_id FROM sets WHERE path='/m/c 2.als'"), moved.get<std::int64_t>());
  EXPECT_EQ(ok("lib_move_sets", {{"paths", {"/m/c.als"}}, {"songId", 1}}), 1);
  // Song 3 had two sets and both have been moved away, so its row goes too.
  EXPECT_EQ(number("SELECT count(*) FROM songs WHERE id=3"), 0);
  EXPECT_EQ(rows(), before);
  // The emptied song's rows stay under its id.
  EXPECT_EQ(number("SELECT count(*) FROM sessions WHERE song_id=3") +
                number("SELECT count(*) FROM tasks WHERE song_id=3") +
                number("SELECT count(*) FROM notes WHERE song_id=3"),
            3);
  EXPECT_EQ(error("lib_move_sets", {{"paths", Json::array()}}), "no versions given");
  // The target is looked up and found missing, and the error is the database's own text. The
  // counts checked next are still those from the start.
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
  // The spellings with `.` and `..` would lead to the same file, but the path is compared as text
  // and not resolved first, so they are refused like any path that isn't stored.
  for (const std::string& other :
       {p + "/", upper, (tmp / "music" / "Halo" / ".." / "Halo" / "Halo 2.als").string(),
        (tmp / "music" / "Halo" / "." / "Halo 2.als").string(), std::string("Halo 2.als")}) {
    EXPECT_EQ(error("lib_open", {{"path", other}}), "That file isn't in the library") << other;
    EXPECT_EQ(error("lib_reveal", {{"path", other}}), "That file isn't in the library") << other;
  }
  // Waits before looking, since a program started by mistake might be recorded late.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(desk.calls(0).empty());

  // The stored path passes the library check, so the error is now a different one: nothing is
  // registered to open the file.
  EXPECT_EQ(error("lib_open", {{"path", p}}), "No program on this computer opens Live sets");
  desk.register_types("application/gzip", true);
  EXPECT_EQ(ok("lib_open", {{"path", p}}), nullptr);
  auto calls = desk.calls(1);
  ASSERT_EQ(calls.size(), 1u);
  // The path is a single argument, although it contains a blank.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"gio", "launch", desk.desktop_file("wine-extension-als.desktop"), p}));
  EXPECT_EQ(ok("lib_reveal", {{"path", p}}), nullptr);
  // The calls add up over the test, so the one made by lib_reveal is at index 1.
  calls = desk.calls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1][0], "gdbus");
  // gdbus reads its arguments as GVariant text, hence the brackets and quotes round the single
  // URI.
  EXPECT_EQ(calls[1][9], "['" + opener::file_uri(p) + "']");
}

TEST_F(LibraryCommands, FolderPickerGoesThroughTheHostDialog) {
  app.queue_dialog(std::vector<std::string>{"/music/One", "/music/Tw\xffo"});
  app.queue_dialog(std::vector<std::string>{});
  // The byte FF can't occur in UTF-8, so it is replaced by U+FFFD, the bytes EF BF BD, to make the
  // path fit for JSON.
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
  // An explicit null is a value: it is stored and shows up in the state as null. Leaving `value`
  // out is an error.
  ok("lib_set_setting", {{"key", "stages"}, {"value", nullptr}});
  EXPECT_EQ(error("lib_set_setting", {{"key", "x"}}).rfind("invalid args `value`", 0), 0u);
  sql(R"(INSERT INTO settings(key, value) VALUES ('sc_auth', '{"access_token":"tok"}'),
         ('sc_app', '{"client_id":"id","client_secret":"sec"}'))");
  auto raw = app.send("lib_state").get();
  ASSERT_TRUE(raw);
  std::string text = dump(*raw);
  EXPECT_EQ(text.find("tok"), std::string::npos);
  // The quote is part of the search because the key `client_secret` contains "sec" as well; only
  // the value ends right after it.
  EXPECT_EQ(text.find("sec\""), std::string::npos);
  // `sc_auth` is left out as a whole, while `sc_app` stays and loses only its secret.
  EXPECT_EQ(text, R"({"excludes":[],"roots":[],"scanning":false,"settings":{"sc_app":{"client_id":"id"},)"
                  R"("stages":null,"tiers":[{"d":"top","l":"S"}]}})");
}

// The system is handed paths up to their first NUL byte: a folder stored with one would be
// another folder than the one named, and the watcher would walk it without end.
TEST_F(LibraryCommands, FolderPathsWithANulByteAreRefusedBeforeAnythingIsStored) {
  const std::string good = (tmp / "music").string();
  // The length is needed: built from the literal alone the suffix would be empty, and `bad` would
  // equal `good`.
  const std::string bad = good + std::string("\0evil", 5);
  struct Case {
    const char* command;
    Json args;
  } cases[] = {
      {"lib_add_root", {{"path", bad}}},
      {"lib_set_exclude", {{"path", bad}, {"on", true}}},
      {"bounce_set_dirs", {{"dirs", {good, bad}}}},
      {"lib_set_setting", {{"key", "bounce_dirs"}, {"value", {good, bad}}}},
  };
  // In the two lists the good folder comes first, so a check made while storing could leave it
  // behind; the count of 0 below shows that a list is refused as a whole. The last case reaches
  // `bounce_dirs` through the general settings command, which must apply the same rule.
  for (auto& c : cases)
    EXPECT_EQ(error(c.command, c.args), "A folder path can't contain a NUL byte") << c.command;
  EXPECT_EQ(number("SELECT (SELECT count(*) FROM roots) + (SELECT count(*) FROM excludes) + "
                   "(SELECT count(*) FROM settings WHERE key='bounce_dirs')"),
            0);
  EXPECT_EQ(watch->lock()->held, nullptr);
  // A row stored before the check can still be taken away.
  sql("INSERT INTO excludes(path) VALUES ('/x' || char(0) || 'y')");
  // The check applies to adding only. Taking a row away needs the same four bytes that were
  // stored, with the length given so that the part after the zero counts.
  ok("lib_set_exclude", {{"path", std::string("/x\0y", 4)}, {"on", false}});
  EXPECT_EQ(number("SELECT count(*) FROM excludes"), 0);
}

// A root stored with a NUL byte by an earlier version: the program still starts and answers, with
// one line saying the folder can't be watched.
TEST(LibraryStartUp, AStoredRootWithANulByteCostsOneLineNotTheStart) {
  TempDir home;
  auto music = home / "music";
  write_set(music / "Halo" / "Halo.als", set_xml(120));
  // Folders without a set: they give the walk more depth but add no song to the list.
  fs::create_directories(music / "Other" / "Deeper");
  auto data = home / "data" / "com.varnel.keldrin";
  {
    // Written straight into the database, because lib_add_root refuses such a path. The block ends
    // before the program starts, so this process has let go of the database by then.
    auto lib = Library::open(data);
    ASSERT_TRUE(lib) << lib.error();
    auto c = (*lib)->conn.lock();
    ASSERT_TRUE(c->execute("INSERT INTO roots(path, added_at) VALUES(?1, 0), (?2, 1)",
                           music.string() + std::string("\0x", 2), music.string()));
  }
  keldrin::testing::WebProcess web(home);
  ASSERT_FALSE(web.token().empty()) << web.stderr_text();
  auto [status, state] = web.ipc("lib_state");
  ASSERT_EQ(status, 200) << state.dump();
  // The root that can't be watched is still listed, so the user can see it.
  EXPECT_EQ(state["roots"].size(), 2u);
  // The scan reads the good root and passes over the other.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Json list;
  do {
    // The scan runs in the background of the other process, so the list is asked for until the
    // song turns up or the minute is over.
    list = web.ipc("lib_list").second;
    if (list.size() == 1u) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  ASSERT_EQ(list.size(), 1u) << list.dump();
  // Stopped before its output is read, so that the count below covers the whole run.
  web.stop();
  auto err = web.stderr_text();
  size_t lines = 0;
  // Going on one character after each hit counts every occurrence: a message per folder or per
  // retry would give more than one.
  for (size_t at = err.find("can't watch"); at != std::string::npos; at = err.find("can't watch", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << err;
  EXPECT_NE(err.find("the path holds a NUL byte"), std::string::npos) << err;
}

// Values nested about a hundred thousand deep overflow the stack of whatever copies or prints
// them. They are refused on the way in, and one stored before is read as null.
TEST_F(LibraryCommands, DeeplyNestedJsonIsRefusedAndTheStateStillAnswers) {
  // Builds from the inside out, so nested(3) is [[[1]]]. Moving the value into each new array
  // avoids a deep copy per level, which would itself recurse through the nesting.
  auto nested = [](size_t depth) {
    Json v = 1;
    for (size_t i = 0; i < depth; ++i) {
      Json a = Json::array();
      a.push_back(std::move(v));
      v = std::move(a);
    }
    return v;
  };
  struct Case {
    size_t depth;
    bool stored;
  } cases[] = {{max_json_depth, true}, {max_json_depth + 1, false}, {10'000, false}};
  // The limit itself is still allowed: by the message 256 levels pass, and 257 are the first to be
  // refused.
  for (auto& c : cases) {
    auto r = library::lib_set_setting(*lib, "deep", nested(c.depth));
    EXPECT_EQ(r.has_value(), c.stored) << c.depth;
    if (!c.stored) {
      EXPECT_EQ(r.error(), "nested deeper than 256 levels");
    }
  }
  const std::string deep_text = std::string(100'000, '[') + std::string(100'000, ']');
  // The text of a request is checked here, before a command sees a value, and too deep is reported
  // apart from not being JSON at all.
  EXPECT_EQ(shell::read_body(R"({"key":"deep","value":)" + deep_text + "}").error(),
            "the request body is nested deeper than 256 levels");
  EXPECT_EQ(shell::read_body("{\"key\":").error(), "the request body is not JSON");

  // Brackets inside strings are text, not nesting.
  auto text_only = shell::read_body(R"({"key":"brackets","value":")" + std::string(1000, '[') + R"(\""})");
  // The text ends in an escaped quote, which must not be taken for the end of the string: brackets
  // after it would then count as nesting.
  ASSERT_TRUE(text_only) << text_only.error();
  ok("lib_set_setting", {{"key", "brackets"}, {"value", (*text_only)["value"]}});

  {
    // Inserted directly, since the command would refuse this value. The block gives the lock back
    // before lib_state needs the connection.
    auto c = lib->conn.lock();
    ASSERT_TRUE(c->execute("INSERT INTO settings(key, value) VALUES('stored', ?1)", deep_text));
  }
  Json state = ok("lib_state");
  // Only the deep value is lost; the settings beside it are answered as stored.
  EXPECT_TRUE(state["settings"]["stored"].is_null());
  EXPECT_EQ(state["settings"]["brackets"], std::string(1000, '[') + "\"");
}

// The same through the loopback host, as a page or anything on this machine would send it.
TEST(LibraryStartUp, DeepBodiesOverHttpAreRefusedAndTheProgramAnswers) {
  TempDir home;
  keldrin::testing::WebProcess web(home);
  ASSERT_FALSE(web.token().empty()) << web.stderr_text();
  auto c = web.client();
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  auto r = c.Post("/ipc/lib_set_setting", R"({"key":"x","value":)" + deep + "}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // The error is a JSON string, so its quotes are part of the body.
  EXPECT_EQ(r->body, R"("the request body is nested deeper than 256 levels")");
  auto [status, state] = web.ipc("lib_state");
  EXPECT_EQ(status, 200) << state.dump();
  EXPECT_FALSE(state["settings"].contains("x"));
}

// A set replaced by a FIFO between the walk and the read (here over and over, while scans run)
// must never hold the scan: a blocked scan would keep every later set out of the library.
TEST_F(LibraryCommands, AFifoSwappedInForASetDoesNotStallTheScan) {
  auto music = tmp / "music";
  write_set(music / "Halo" / "Halo.als", set_xml(120));
  auto flip = music / "Flip" / "Flip.als";
  write_set(flip, set_xml(90));
  // In the same folder as the set, because a rename can't cross file systems, and without the .als
  // ending, so under this name it doesn't look like a set.
  auto fifo = music / "Flip" / ".pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ok("lib_add_root", {{"path", music.string()}});
  // The first scan is waited for before the swapping starts, which is why the loop below begins at
  // event 2.
  wait_scanned(1);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // RENAME_EXCHANGE swaps the two names in one step, so Flip.als exists at all times, now as the
    // set and now as the FIFO. A scan can thus find a file on its walk and open a pipe.
    while (!stop) {
      (void)::renameat2(AT_FDCWD, flip.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  bool stalled = false;
  // A single scan may miss the moment of a swap, so 29 are run, each waited for by its own event.
  // The first one that stalls ends the loop.
  for (size_t n = 2; n <= 30 && !stalled; ++n) {
    ok("lib_scan");
    stalled = !wait_count(app, "library-changed", n, std::chrono::seconds(30));
  }
  // The swapping has to end before the release below, so that the names hold still while they are
  // opened.
  stop = true;
  swapper.join();
  // Release a reader blocked on either name, so the test ends either way.
  for (auto& p : {flip, fifo}) {
    // Opening a FIFO for writing lets a blocked reader go on, and closing it gives that reader the
    // end of the file. With O_NONBLOCK the open fails at once if nobody is reading, instead of
    // blocking this test.
    int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_FALSE(stalled) << "a scan waited on the FIFO";
  ASSERT_TRUE(wait_idle(*lib));
  EXPECT_GE(number("SELECT count(*) FROM sets WHERE path LIKE '%Halo.als'"), 1);
}

// A set whose summary would be huge fails alone, with its reason; the set beside it is added.
TEST_F(LibraryCommands, AHostileSetFailsAloneWhileTheSetBesideItIsAdded) {
  auto music = tmp / "music";
  std::string locators = "<Locators><Locators>";
  // 20'000 names of 4096 bytes come to about 82 MB, but such repetitive text packs down to a small
  // file.
  const std::string name(4096, 'L');
  for (int i = 0; i < 20'000; ++i)
    locators += fmt::format(R"(<Locator><Time Value="{}"/><Name Value="{}"/></Locator>)", i, name);
  locators += "</Locators></Locators>";
  auto hostile = write_set(music / "Bomb" / "Bomb.als", R"(<Ableton Creator="Ableton Live 12.1"><LiveSet>)" +
                                                            locators + "</LiveSet></Ableton>");
  auto good = write_set(music / "Halo" / "Halo.als", set_xml(120));
  EXPECT_LT(fs::file_size(hostile), 2'000'000u);  // a small file that once became an 80 MB summary

  ok("lib_add_root", {{"path", music.string()}});
  wait_scanned(1);
  auto summary = payloads(app, "library-changed").back();
  // The failed set counts among the sets found as well as among the errors.
  EXPECT_EQ(summary["sets"], 2);
  EXPECT_EQ(summary["errors"], 1);
  EXPECT_EQ(count(*lib, "SELECT count(*) FROM sets WHERE path='" + good.string() + "' AND info IS NOT NULL"),
            1);
  // Locked only now that the scan is over and the counts have been read.
  auto c = lib->conn.lock();
  EXPECT_EQ(**c->query_text("SELECT parse_error FROM sets WHERE path=?1", hostile.string()),
            "set: more than 2000 locators");
}

// A summary the database refuses (here under a lowered size limit) is stored as that set's error;
// the rest of the scan is written.
TEST_F(LibraryCommands, ASetWhoseSummaryCannotBeStoredFailsAlone) {
  auto music = tmp / "music";
  std::string locators = "<Locators><Locators>";
  // 100 locators are well below the 2000 that parsing allows, so this set is read without error
  // and fails only when it is stored.
  for (int i = 0; i < 100; ++i)
    locators += fmt::format(R"(<Locator><Time Value="{}"/><Name Value="Part {}"/></Locator>)", i, i);
  locators += "</Locators></Locators>";
  auto big = write_set(music / "Big" / "Big.als", R"(<Ableton Creator="Ableton Live 12.1"><LiveSet>)" +
                                                      locators + "</LiveSet></Ableton>");
  auto good = write_set(music / "Halo" / "Halo.als", set_xml(120));
  {
    auto c = lib->conn.lock();
    // Limits a single string or row on this connection to 1500 bytes. The summary with 100
    // locators is longer than that, and the one of the plain set beside it fits.
    sqlite3_limit(c->raw(), SQLITE_LIMIT_LENGTH, 1500);
  }
  ok("lib_add_root", {{"path", music.string()}});
  wait_scanned(1);
  auto summary = payloads(app, "library-changed").back();
  ASSERT_TRUE(summary.is_object()) << "the whole scan failed";
  EXPECT_EQ(summary["errors"], 1);
  EXPECT_EQ(count(*lib, "SELECT count(*) FROM sets WHERE path='" + good.string() + "' AND info IS NOT NULL"),
            1);
  auto c = lib->conn.lock();
  // The row must be there without a summary: a set that can't be stored in full keeps its place in
  // the library.
  auto error = c->query_text("SELECT parse_error FROM sets WHERE path=?1 AND info IS NULL", big.string());
  // Two things are checked: that the query worked, and that it found a text.
  ASSERT_TRUE(error && *error);
  EXPECT_EQ(**error, "can't store the set's summary: string or blob too big");
}

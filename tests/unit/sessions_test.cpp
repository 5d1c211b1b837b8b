/*
 * Covers how work sessions are recorded, imported, listed and moved between songs, and how their
 * minutes are shared out over calendar days. Records go in as JSON through the commands, and the
 * tests read the sessions, events and artist_days tables back with SQL; SplitTest calls the day
 * split directly, and the last test goes through a separate web process. Days depend on the local
 * zone, so tests that check dates set a ZoneScope before they compute instants with at().
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "command_fixture.h"
#include "core/local_time.h"
#include "library_fixture.h"
#include "sessions/record.h"
#include "web_process.h"
#include "zone_scope.h"

namespace keldrin {
namespace {

using testing::CommandTest;
using testing::ZoneScope;

// An instant at a local wall-clock time of a day in 2024, in whatever zone is set.
std::int64_t at(unsigned month, unsigned day, int hour, int minute) {
  // Adds the minutes since midnight, as milliseconds, to the local day: 10:30 is 630 minutes or
  // 37,800,000 ms. The zone is read at the time of the call, so a ZoneScope has to be in place
  // before.
  return local::to_instant(date::local_days(date::year(2024) / month / day),
                           (hour * 60 + minute) * std::int64_t{60'000})
      .ms;
}

// One step without a skipped mark; 25 minutes become a spent value of 1,500,000.
Json steps_of_minutes(std::int64_t minutes) { return Json::array({{{"spent", minutes * 60'000}}}); }

class SessionCommandTest : public CommandTest {
 protected:
  // The default creation time is one second after the epoch, which makes the song older than the
  // 2024 days used here. The name is pasted into the SQL and the folder path, so it must not
  // contain a single quote.
  void song(std::int64_t id, const std::string& name, std::int64_t created_at = 1000) {
    sql("INSERT INTO songs(id, name, folder, group_key, created_at) VALUES(" + std::to_string(id) + ", '" + name +
        "', '/music/" + name + "', '" + name + "', " + std::to_string(created_at) + ")");
  }
  // Holds the connection lock just for this query, so a command called next finds it free. A null
  // value and a missing row both read as <null>.
  std::string one(const std::string& q) {
    auto c = lib->conn.lock();
    auto r = c->query_text(q);
    EXPECT_TRUE(r) << r.error();
    return r && *r ? **r : std::string("<null>");
  }
  // Needs a query that gives a number: stoll throws on the <null> text.
  std::int64_t count(const std::string& q) { return std::stoll(one(q)); }
  // The extra keys are merged last, so they can replace the basic four as well as add to them.
  Json rec(const std::string& id, std::int64_t start, std::int64_t end, Json steps, Json extra = Json::object()) {
    Json r = {{"id", id}, {"startedAt", start}, {"endedAt", end}, {"steps", std::move(steps)}};
    r.update(extra);
    return r;
  }
};

TEST_F(SessionCommandTest, RecordedSessionIsListedWithItsEventAndARepeatAddsNothing) {
  ZoneScope zone("Europe/Berlin");
  song(7, "Night Drive");
  // Active time adds the steps that count: 59,999 + 1,141,000 = 1,200,999 ms. The skipped step's
  // 500 is left out, and a spent value given as text adds nothing. Whole minutes are rounded down,
  // so the event carries 20 minutes and 20 xp.
  const Json steps = Json::array({{{"name", "a"}, {"spent", 59'999}},
                                  {{"spent", 1'141'000}, {"skipped", false}},
                                  {{"spent", 500}, {"skipped", true}},
                                  {{"spent", "9000"}}});
  const Json r = rec("t1", at(3, 4, 10, 0), at(3, 4, 10, 30), steps,
                     {{"songId", 7}, {"preset", "Deep"}, {"mode", "countdown"}, {"completed", true}, {"saves", 3}});
  // The second round sends the same id again. It has to succeed with the same empty answer while
  // both row counts stay at 1, so a client may repeat a call whose answer it lost.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(ok("lib_record_session", {{"rec", r}}), Json(nullptr));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 1);
  }
  const Json list = ok("lib_song_sessions", {{"songId", 7}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].dump(),
            Json({{"id", "t1"}, {"preset", "Deep"}, {"mode", "countdown"}, {"completed", true},
                  {"started_at", at(3, 4, 10, 0)}, {"ended_at", at(3, 4, 10, 30)}, {"active_ms", 1'200'999},
                  {"saves", 3}})
                .dump());
  EXPECT_EQ(ok("lib_song_sessions", {{"songId", 8}}), Json::array());
  // The event id is built from the session id, which ties the two rows together, and its time is
  // the end of the session rather than the start.
  EXPECT_EQ(one("SELECT type || '|' || at || '|' || song_id || '|' || xp || '|' || data FROM events "
                "WHERE id='session:t1'"),
            "session_ended|" + std::to_string(at(3, 4, 10, 30)) +
                R"(|7|20|{"completed":true,"minutes":20,"mode":"countdown","preset":"Deep","saves":3})");
  // The steps are stored as they were sent, including the skipped one and the one that did not
  // count.
  EXPECT_EQ(one("SELECT steps FROM sessions"), Json(steps).dump());
  // Twenty minutes on a song older than the day ticks the day's habit.
  EXPECT_NE(one("SELECT data FROM artist_days WHERE date='2024-03-04'").find("\"finishing\":true"),
            std::string::npos);
}

TEST_F(SessionCommandTest, SongIsResolvedByIdOrNormalizedName) {
  song(1, "Night Drive");
  // Case, runs of blanks and punctuation are ignored when names are compared, so both songs match
  // the same request and song 1 is taken.
  song(2, "night  drive!");
  struct {
    Json extra;
    const char* song_id;
  } cases[] = {
      {{{"song", " NIGHT-drive "}}, "1"},             // first row of equal normalized names wins
      {{{"songId", 99}, {"song", "Night Drive"}}, "<null>"},  // a missing id is not retried by name
      {{{"songId", 2}, {"song", "other"}}, "2"},
      {{{"song", "   "}}, "<null>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "s" + std::to_string(n++);
    // The span of 1 ms and the empty steps do not matter here; the record exists to show which
    // song it was attached to.
    ok("lib_record_session", {{"rec", rec(id, 0, 1, Json::array(), c.extra)}});
    EXPECT_EQ(one("SELECT song_id FROM sessions WHERE id='" + id + "'"), c.song_id) << c.extra.dump();
  }
}

TEST_F(SessionCommandTest, MistypedRecordIsRefusedBeforeAnythingIsStored) {
  const Json good = rec("x", 0, 1, Json::array());
  // One value is wrong per round, so the refusal can be put down to that key. Null is refused for
  // song and steps, although it is accepted for songId further down. The endedAt value is the
  // largest unsigned 64-bit number, which does not fit a signed one.
  const std::pair<const char*, Json> bad[] = {
      {"song", nullptr},     {"steps", nullptr}, {"startedAt", "5"}, {"songId", 1.5},
      {"completed", 1},      {"saves", "2"},     {"id", 3},          {"endedAt", 18446744073709551615ull},
  };
  for (const auto& [key, value] : bad) {
    Json r = good;
    r[key] = value;
    EXPECT_NE(error("lib_record_session", {{"rec", r}}).find("invalid args `rec`"), std::string::npos) << key;
  }
  for (const char* key : {"id", "startedAt", "endedAt"}) {
    Json r = good;
    r.erase(key);
    EXPECT_NE(error("lib_record_session", {{"rec", r}}).find("invalid args `rec`"), std::string::npos) << key;
  }
  EXPECT_NE(error("lib_import_history", {{"history", Json::object()}}).find("invalid args `history`"),
            std::string::npos);
  // Checked after the whole series of refusals: had one of them stored its row first, it would be
  // counted here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
  // A null song id is no song, not a mistake.
  Json r = good;
  r["songId"] = nullptr;
  EXPECT_EQ(ok("lib_record_session", {{"rec", r}}), Json(nullptr));
}

TEST_F(SessionCommandTest, FailedEventLeavesNoRowSoARetryRecordsEverything) {
  song(7, "Night Drive");
  // Lets the session insert go through and makes the event insert fail, so the command stops
  // between its writes.
  sql("CREATE TRIGGER no_events BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'events refused'); END");
  const Json r = rec("t1", at(3, 4, 10, 0), at(3, 4, 10, 30), steps_of_minutes(25), {{"songId", 7}});
  EXPECT_NE(error("lib_record_session", {{"rec", r}}).find("events refused"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artist_days"), 0);
  sql("DROP TRIGGER no_events");
  // Succeeds in full because the failed call left no session row. A row left behind would make
  // this look like a repeat, and the event and the day's entry would be missing for good.
  EXPECT_EQ(ok("lib_record_session", {{"rec", r}}), Json(nullptr));
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE id='session:t1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artist_days"), 1);
}

TEST_F(SessionCommandTest, ImportSkipsUnreadableRecordsAndIsUndoneWhole) {
  Json history = Json::array();
  for (int i = 0; i < 5; ++i) history.push_back(rec("h" + std::to_string(i), 0, 60'000, steps_of_minutes(1)));
  // Of the six entries, h2 now lacks its start and the last is not an object. h0 is recorded
  // beforehand, so the import has three new ones to count: h1, h3 and h4. With h0 that makes four
  // sessions.
  history[2].erase("startedAt");
  history.push_back("not a record");
  ok("lib_record_session", {{"rec", history[0]}});
  EXPECT_EQ(ok("lib_import_history", {{"history", history}}), Json(3));
  EXPECT_EQ(ok("lib_import_history", {{"history", history}}), Json(0));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 4);

  Json more = Json::array();
  for (int i = 0; i < 4; ++i) more.push_back(rec("m" + std::to_string(i), 0, 60'000, steps_of_minutes(1)));
  // m0 and m1 are written before m2 fails. The counts must still be 4 afterwards, so an import is
  // undone as a whole, while an unreadable record is merely skipped.
  sql("CREATE TRIGGER no_m2 BEFORE INSERT ON events WHEN NEW.id='session:m2' BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_EQ(error("lib_import_history", {{"history", more}}), "no");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 4);
}

TEST_F(SessionCommandTest, ImpossibleStepTimesAreRefusedOrBoundAndNoRowFailsTheLists) {
  song(7, "Night Drive");
  // Negative and infinite values are refused outright, whereas a finite value that is too large is
  // accepted and cut down below.
  const Json bad[] = {Json(-1), Json(std::numeric_limits<double>::infinity()), Json(-1e19)};
  for (const auto& spent : bad)
    EXPECT_EQ(
        error("lib_record_session", {{"rec", rec("bad", 0, 60'000, Json::array({{{"spent", spent}}}))}}),
        "invalid args `rec` for command `lib_record_session`: a session step's spent time is a number "
              "of milliseconds, zero or more")
        << spent;
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);

  // A count beyond the session's own span is held to the span, by either way in.
  const Json huge = Json::array({{{"spent", 1e19}}, {{"spent", 1e19}}});
  // Each step claims 1e19 ms, more than a signed 64-bit number can hold. The result is the span of
  // the session: 1,800,000 for s1 and 600,000 for the imported s2.
  ok("lib_record_session", {{"rec", rec("s1", 0, 1'800'000, huge, {{"songId", 7}})}});
  ok("lib_import_history", {{"history", Json::array({rec("s2", 0, 600'000, huge, {{"songId", 7}})})}});
  EXPECT_EQ(one("SELECT group_concat(active_ms) FROM (SELECT active_ms FROM sessions ORDER BY id)"),
            "1800000,600000");

  // Rows stored before this held saturated sums; the lists still answer, the total held in range.
  for (int i = 0; i < 3; ++i)
    sql("INSERT INTO sessions(id, song_id, song_name, preset, mode, completed, started_at, ended_at, "
        "active_ms, "
        "saves, steps) VALUES('old" +
        std::to_string(i) + "', 7, '', '', '', 0, 0, 1, 9223372036854775807, 0, '[]')");
  sql("INSERT INTO sets(song_id, path, file_name, folder, group_key, mtime, ctime, size, first_seen) "
      "VALUES(7, '/music/a.als', 'a.als', '/music', 'a', 1, 1, 1, 0)");
  const Json list = ok("lib_list");
  ASSERT_EQ(list.size(), 1u);
  // Three old rows at the largest 64-bit value plus 2,400,000 ms from s1 and s2 would overflow an
  // ordinary sum, so the total stops at that largest value.
  EXPECT_EQ(list[0]["time_ms"], Json(std::numeric_limits<std::int64_t>::max()));
  EXPECT_TRUE(call("game_state")) << call("game_state").error();
}

TEST_F(SessionCommandTest, SessionOverMidnightCarriesItsSplit) {
  ZoneScope zone("Europe/Berlin");
  ok("lib_record_session", {{"rec", rec("late", at(1, 15, 23, 29), at(1, 16, 0, 30), steps_of_minutes(61))}});
  // From 23:29 to midnight is 31 minutes and from there to 00:30 is 30, which together make up the
  // 61 recorded.
  EXPECT_EQ(one("SELECT json_extract(data, '$.by_day') FROM events"), R"({"2024-01-15":31,"2024-01-16":30})");
}

TEST_F(SessionCommandTest, LinkMovesSessionAndEventTogether) {
  song(1, "A");
  song(2, "B");
  ok("lib_record_session", {{"rec", rec("t", 0, 1, steps_of_minutes(2), {{"songId", 1}})}});
  EXPECT_EQ(ok("lib_link_session", {{"id", "t"}, {"songId", 2}}), Json(nullptr));
  EXPECT_EQ(ok("lib_song_sessions", {{"songId", 1}}).size(), 0u);
  EXPECT_EQ(ok("lib_song_sessions", {{"songId", 2}}).size(), 1u);
  // The event takes over the new song id but keeps the song name it was recorded with.
  EXPECT_EQ(one("SELECT song_id || '|' || song FROM events"), "2|A");
  EXPECT_EQ(ok("lib_link_session", {{"id", "t"}, {"songId", nullptr}}), Json(nullptr));
  EXPECT_EQ(one("SELECT song_id FROM events"), "<null>");
  // An unknown session id is answered like a success and changes nothing.
  EXPECT_EQ(ok("lib_link_session", {{"id", "nope"}, {"songId", 1}}), Json(nullptr));
  // The relink is one step: when the event cannot follow, the session stays where it was.
  sql("CREATE TRIGGER stuck BEFORE UPDATE ON events BEGIN SELECT RAISE(ABORT, 'stuck'); END");
  // The update of the event fails after a relink to song 1 was asked for. The session must keep
  // its null song, or the two rows would name different songs.
  EXPECT_EQ(error("lib_link_session", {{"id", "t"}, {"songId", 1}}), "stuck");
  EXPECT_EQ(one("SELECT song_id FROM sessions"), "<null>");
}

class SplitTest : public LibraryTest {
 protected:
  // Turns a missing split into the word none, so that the cases can be written as plain text.
  std::string split(std::int64_t start, std::int64_t end, std::int64_t minutes) {
    auto c = lib->conn.lock();
    auto s = sessions::split_by_day(*c, start, end, minutes);
    return s ? s->dump() : "none";
  }
};

TEST_F(SplitTest, MinutesFollowWallClockOrLiveTimeWithLargestRemainders) {
  ZoneScope zone("Europe/Berlin");
  struct {
    const char* name;
    std::int64_t start, end, minutes;
    // When live_time has rows within the session, they replace the wall clock as the measure. In
    // the live case they lie after midnight alone, so that day gets the full 120; in the edges
    // case two half hours give 50 each and the middle day gets no entry. The song of a row makes
    // no difference.
    const char* live;  // rows of live_time to add first
    const char* want;
  } cases[] = {
      {"equal halves", at(1, 15, 23, 30), at(1, 16, 0, 30), 61, "", R"({"2024-01-15":31,"2024-01-16":30})"},
      {"larger remainder later", at(1, 15, 23, 40), at(1, 16, 0, 50), 61, "",
       R"({"2024-01-15":17,"2024-01-16":44})"},
      {"one day", at(1, 15, 0, 10), at(1, 15, 23, 50), 600, "", "none"},
      {"ends at midnight", at(1, 15, 22, 0), at(1, 16, 0, 0), 90, "", R"({"2024-01-15":90})"},
      {"no minutes", at(1, 15, 23, 0), at(1, 16, 1, 0), 0, "", "none"},
      {"end before start", at(1, 16, 1, 0), at(1, 15, 23, 0), 60, "", "none"},
      {"live after midnight only", at(1, 15, 22, 0), at(1, 16, 2, 0), 120, "live",
       R"({"2024-01-16":120})"},
      {"three days, idle middle", at(1, 14, 23, 0), at(1, 16, 1, 0), 100, "edges",
       R"({"2024-01-14":50,"2024-01-16":50})"},
  };
  for (const auto& c : cases) {
    // Rows from the case before would change the measure for the next one.
    exec("DELETE FROM live_time");
    if (std::string(c.live) == "live")
      exec("INSERT INTO live_time(song_id, started_at, ended_at) VALUES(NULL, " + std::to_string(at(1, 16, 0, 30)) +
           ", " + std::to_string(at(1, 16, 1, 0)) + ")");
    if (std::string(c.live) == "edges")
      exec("INSERT INTO live_time(song_id, started_at, ended_at) VALUES(1, " + std::to_string(at(1, 14, 23, 0)) +
           ", " + std::to_string(at(1, 14, 23, 30)) + "), (2, " + std::to_string(at(1, 16, 0, 0)) + ", " +
           std::to_string(at(1, 16, 0, 30)) + ")");
    EXPECT_EQ(split(c.start, c.end, c.minutes), c.want) << c.name;
  }
}

TEST_F(SplitTest, AbsurdSpansAreBoundedInsteadOfWalkedOrOverflowed) {
  ZoneScope zone("Europe/Berlin");
  const std::int64_t year = 365LL * 86'400'000;
  // The largest minute count whose milliseconds still fit 64 bits, 153,722,867,280,912.
  // Multiplying it by a day's share of milliseconds would overflow, yet each day must get exactly
  // half, 76,861,433,640,456.
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 60'000;
  EXPECT_EQ(split(at(1, 15, 0, 0) - 1000 * year, at(1, 15, 1, 0), 90), "none");
  // The difference between these two ends does not fit 64 bits either, so the span cannot be found
  // by plain subtraction.
  EXPECT_EQ(split(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), huge), "none");
  // Minutes far beyond any day's milliseconds still split exactly.
  EXPECT_EQ(split(at(1, 15, 23, 30), at(1, 16, 0, 30), huge),
            Json({{"2024-01-15", huge - huge / 2}, {"2024-01-16", huge / 2}}).dump());
}

TEST_F(SplitTest, LongSessionsWithoutSplitGetOneAtTheNextOpen) {
  ZoneScope zone("Europe/Berlin");
  auto add = [&](const std::string& id, std::int64_t start, std::int64_t end, const std::string& data) {
    exec("INSERT INTO sessions(id, started_at, ended_at) VALUES('" + id + "', " + std::to_string(start) + ", " +
         std::to_string(end) + ")");
    exec("INSERT INTO events(id, type, at, xp, data) VALUES('session:" + id + "', 'session_ended', " +
         std::to_string(end) + ", 0, '" + data + "')");
  };
  // Four sessions around the limit. The one of 61 minutes gets a split of 30 and 31, while the one
  // of exactly 60 stays as it is. A split that already exists is kept, even though it puts its 5
  // minutes on one day, and an event without minutes has nothing to share out.
  add("long", at(1, 15, 23, 30), at(1, 16, 0, 31), R"({"minutes":61})");
  add("hour", at(1, 15, 23, 30), at(1, 16, 0, 30), R"({"minutes":60})");
  add("done", at(1, 15, 23, 0), at(1, 16, 1, 0), R"({"by_day":{"2024-01-16":5},"minutes":5})");
  add("bare", at(1, 15, 23, 0), at(1, 16, 1, 0), R"({})");
  // Lets go of the fixture's library so that the next open is a real one, as after a restart. The
  // fixture is then given the new library, because its helpers work through that pointer.
  lib.reset();
  auto again = Library::open(dir.path() / "data");
  ASSERT_TRUE(again) << again.error();
  lib = *again;
  EXPECT_EQ(text("SELECT group_concat(id || '=' || data, ' ') FROM (SELECT id, data FROM events ORDER BY id)"),
            R"(session:bare={} session:done={"by_day":{"2024-01-16":5},"minutes":5} )"
            R"(session:hour={"minutes":60} session:long={"minutes":61,"by_day":{"2024-01-15":30,"2024-01-16":31}})");
}

TEST(SessionWebTest, RecordedSessionsAnswerThroughTheLoopbackHost) {
  ZoneScope zone("Europe/Berlin");
  TempDir home;
  // The child process is given the same zone through its environment, so both sides place midnight
  // at the same instant.
  testing::WebProcess web(home, {{"TZ", "Europe/Berlin"}});
  ASSERT_NE(web.port(), 0) << web.stderr_text();
  const Json timed = {{"id", "a"},
                      {"startedAt", at(5, 2, 9, 0)},
                      {"endedAt", at(5, 2, 9, 30)},
                      {"steps", Json::array({{{"spent", 59'999}}, {{"spent", 1'141'000}},
                                             {{"spent", 500}, {"skipped", true}}})}};
  const Json late = {{"id", "b"},
                     {"startedAt", at(1, 15, 23, 30)},
                     {"endedAt", at(1, 16, 0, 30)},
                     {"steps", Json::array({{{"spent", 61 * 60'000}}})}};
  // The second round must add nothing, which the line count of the event log shows further down.
  for (int round = 0; round < 2; ++round)
    for (const auto& r : {timed, late})
      EXPECT_EQ(web.ipc("lib_record_session", {{"rec", r}}), (std::pair<int, Json>{200, nullptr}));
  EXPECT_EQ(web.ipc("lib_link_session", {{"id", "a"}, {"songId", 5}}), (std::pair<int, Json>{200, nullptr}));
  auto [status, list] = web.ipc("lib_song_sessions", {{"songId", 5}});
  EXPECT_EQ(status, 200);
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["active_ms"], 1'200'999);

  // The log is searched for by file name below the home folder, so the test does not depend on
  // where the program keeps it.
  std::vector<Json> lines;
  for (const auto& f : std::filesystem::recursive_directory_iterator(home.path()))
    if (f.path().filename() == "events.jsonl") {
      std::ifstream in(f.path());
      for (std::string l; std::getline(in, l);) lines.push_back(*parse_json(l));
    }
  // Four record calls and one link leave two lines, one for each distinct session, in the order
  // they were first sent.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["xp"], 20);
  EXPECT_EQ(lines[0]["data"]["minutes"], 20);
  // The step claims 61 minutes of a 60-minute session: active time never exceeds the span.
  EXPECT_EQ(lines[1]["data"]["by_day"], Json({{"2024-01-15", 30}, {"2024-01-16", 30}}));
  EXPECT_EQ(web.stop(), 0) << web.stderr_text();
}

}  // namespace
}  // namespace keldrin

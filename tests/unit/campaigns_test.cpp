// Release dates, campaigns with their completion, and finishing speedruns through the command
// table; the campaign object itself under a fixed instant and zone.
#include <gtest/gtest.h>

#include <functional>

#include "command_fixture.h"
#include "core/clock.h"
#include "core/local_time.h"
#include "library/library.h"
#include "progress/campaigns.h"
#include "zone_scope.h"

namespace keldrin {
namespace {

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kNow = 1'741'608'000'000;  // 2025-03-10 12:00 UTC, 13:00 in Berlin

// Each test starts with five songs in the library and drives the commands through ok() and error()
// of the base fixture. Results are read back by SQL, or from the events the app has recorded.
class CampaignTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The names mix upper and lower case on purpose: sorted by bytes, "dusk" would come last, but
    // the campaign is expected to list it second.
    sql("INSERT INTO songs(id, name, folder, group_key, created_at) VALUES (1, 'Halo', '/m/1', '1', 0), "
        "(2, 'dusk', '/m/2', '2', 0), (3, 'Fog', '/m/3', '3', 0), (4, 'Echo', '/m/4', '4', 0), "
        "(5, 'Blue', '/m/5', '5', 0)");
  }
  // Gives the first value of a query as text. SQL NULL comes back as the word NULL, so that a
  // cleared column can be compared like other values; a failed query does too, after failing the
  // test.
  std::string text(const std::string& q) {
    auto c = lib->conn.lock();
    auto r = c->query_text(q);
    EXPECT_TRUE(r) << q;
    return r && *r ? **r : "NULL";
  }
  // Counts over all events recorded so far, so a test compares with an earlier count or expects
  // the sum of its calls.
  std::size_t seen(std::string_view event) {
    std::size_t n = 0;
    for (auto& e : app.events()) n += e.event == event;
    return n;
  }
};

TEST_F(CampaignTest, ReleaseDates) {
  struct Case {
    const char* date;
    bool pub;
    const char* error;  // null: stored
    const char* stored;
    const char* flag;
  };
  // Blanks around a date are dropped, and month and day may have one digit, which is stored
  // padded. A two-digit year, a three-digit month and days the month doesn't have are refused. An
  // empty date clears the column but still sets the flag.
  const Case cases[] = {
      {"next friday", false, "That date isn't valid.", "2030-01-01", "1"},
      {"2025-02-30", true, "That date isn't valid.", "2030-01-01", "1"},
      {"  2025-06-01\t", false, nullptr, "2025-06-01", "0"},
      {"2027-1-5", false, nullptr, "2027-01-05", "0"},
      {"2027-12-5 ", true, nullptr, "2027-12-05", "1"},
      {"2027-2-30", true, "That date isn't valid.", "2030-01-01", "1"},
      {"2027-001-05", true, "That date isn't valid.", "2030-01-01", "1"},
      {"27-01-05", true, "That date isn't valid.", "2030-01-01", "1"},
      {"2027-01-", true, "That date isn't valid.", "2030-01-01", "1"},
      {"", true, nullptr, "NULL", "1"},
      {"   ", false, nullptr, "NULL", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    // Every case starts from the same stored date and flag. A refused date must leave both alone,
    // so those rows expect 2030-01-01 and 1 even where the call asked for public to be false.
    sql("UPDATE songs SET release_date='2030-01-01', release_public=1 WHERE id=1");
    const auto before = seen("progress-changed");
    Json args = {{"songId", 1}, {"date", c.date}, {"public", c.pub}};
    if (c.error) {
      EXPECT_EQ(error("song_set_release", args), c.error);
      EXPECT_EQ(seen("progress-changed"), before);
    } else {
      EXPECT_TRUE(ok("song_set_release", args).is_null());
      EXPECT_EQ(app.events().back().payload, (Json{{"song_id", 1}}));
    }
    EXPECT_EQ(text("SELECT release_date FROM songs WHERE id=1"), c.stored);
    EXPECT_EQ(text("SELECT release_public FROM songs WHERE id=1"), c.flag);
  }
  // A due date stands for the last second of its day in the local zone, so the zone has to be
  // fixed before an instant can be compared.
  testing::ZoneScope tz("Europe/Berlin");
  EXPECT_EQ(campaigns::ymd_ms("2025-06-01"), 1'748'815'199'000);  // 23:59:59 +02:00
  EXPECT_EQ(campaigns::ymd_ms("2025/06/01"), std::nullopt);
}

TEST_F(CampaignTest, TheCampaignObject) {
  testing::ZoneScope tz("Europe/Berlin");
  // A song as the campaign sees it: its present stage, its `mark`, which goes into stage_max, and
  // when it was added. Without `reached` it has no history line.
  struct Song {
    std::int64_t id;
    const char* stage;
    std::int64_t mark;
    std::int64_t added;                  // ms
    const char* reached = nullptr;       // a history line to this stage ...
    std::int64_t reached_at = 0;         // ... at this instant
  };
  struct Case {
    const char* name;
    std::int64_t created;
    const char* due;
    std::int64_t target;
    const char* goal;
    std::vector<Song> songs;
    std::int64_t now;
    std::function<void(const Json&)> check;
  };
  // Collects the open count of each chart point, nulls included, so a check can tell a point
  // without a value from one at zero.
  auto left_values = [](const Json& c) {
    std::vector<Json> out;
    for (auto& p : c["burndown"]) out.push_back(p["left"]);
    return out;
  };
  // Walks the chart from its end to the newest point that has a value; gives null if there is
  // none.
  auto last_left = [](const Json& c) {
    for (auto it = c["burndown"].rbegin(); it != c["burndown"].rend(); ++it)
      if (!(*it)["left"].is_null()) return (*it)["left"];
    return Json();
  };
  // Must come after the zone is set, since it is the end of 10 March in Berlin. The checks hold
  // references to it and to the helpers above, all of which live until the loop is done.
  const std::int64_t due_day = *campaigns::ymd_ms("2025-03-10");
  const Case cases[] = {
      {"empty", kNow - 5 * kDay, "2025-03-20", 0, "Ready", {}, kNow,
       [&](const Json& c) {
         // With no songs and a target of 0 nothing is left to do: the campaign is on track and has
         // no pace.
         EXPECT_EQ(c["target"], 0);
         EXPECT_EQ(c["remaining"], 0);
         EXPECT_TRUE(c["pace_days"].is_null());
         EXPECT_TRUE(c["on_track"]);
         for (auto& l : left_values(c)) EXPECT_TRUE(l.is_null() || l == 0);
         EXPECT_EQ(c["per_stage"], Json::object());
       }},
      {"over target",
       kNow - 10 * kDay,
       "2025-03-20",
       3,
       "Ready",
       {{1, "Ready", 6, kNow - 9 * kDay, "Ready", kNow - 2 * kDay},
        {2, "Ready", 6, kNow - 9 * kDay, "Ready", kNow - 2 * kDay},
        {3, "Released", 7, kNow - 9 * kDay, "Released", kNow - 3 * kDay},
        {4, "Mixdown", 6, kNow - 9 * kDay, "Ready", kNow - 4 * kDay},
        {5, "", -1, kNow - 9 * kDay}},
       kNow,
       [&](const Json& c) {
         // Done are the two at Ready, the one at Released, and Echo, which is back at Mixdown but
         // whose mark is still 6. Blue has no stage and a mark of -1.
         EXPECT_EQ(c["done"], 4);
         EXPECT_EQ(c["remaining"], 0);
         // `remaining` stops at 0, while the chart goes on below it: 3 wanted minus 4 done is -1.
         EXPECT_EQ(last_left(c), -1);
         EXPECT_TRUE(c["pace_days"].is_null());
         // Counts go by the present stage, so Echo stands under Mixdown here although it is done;
         // an empty stage is listed as "No stage".
         EXPECT_EQ(c["per_stage"], (Json{{"Mixdown", 1}, {"No stage", 1}, {"Ready", 2}, {"Released", 1}}));
         // Songs by name ignoring case, the one that fell back still done at its first arrival.
         std::vector<std::string> names;
         for (auto& s : c["songs"]) names.push_back(s["name"]);
         EXPECT_EQ(names, (std::vector<std::string>{"Blue", "dusk", "Echo", "Fog", "Halo"}));
         EXPECT_EQ(c["songs"][2]["done_at"], kNow - 4 * kDay);
       }},
      {"done before it was added", kNow - 2 * kDay, "2025-03-20", 0, "Ready",
       {{1, "Ready", 6, kNow - kDay, "Ready", kNow - 30 * kDay}}, kNow,
       [&](const Json& c) {
         // The arrival is reported as it happened, 28 days before the campaign existed, and the
         // chart therefore starts with nothing left.
         EXPECT_EQ(c["songs"][0]["done_at"], kNow - 30 * kDay);
         EXPECT_EQ(c["burndown"][0]["left"], 0);
       }},
      {"renamed goal stage", kNow - 2 * kDay, "2025-03-20", 0, "Finished",
       {{1, "Ready", 6, kNow - kDay}, {2, "Mixdown", 4, kNow - kDay, "Finished", kNow - kDay}}, kNow,
       [&](const Json& c) {
         // The mark decides and the history only dates: dusk has a line to "Finished" but a mark
         // of 4, so it isn't done, while Halo is done by its mark of 6 without any line.
         EXPECT_EQ(c["done"], 1);
         EXPECT_EQ(c["songs"][1]["done_at"], kNow - kDay);  // Halo, by its mark, from when it joined
         EXPECT_TRUE(c["songs"][0]["done_at"].is_null());
       }},
      {"due before creation", kNow - kDay, "2025-03-01", 1, "Ready", {}, kNow,
       [&](const Json& c) {
         EXPECT_EQ(c["burndown"].size(), 3u);
         // A due date before the creation leaves no span to spread the work over, so the ideal
         // line is flat at zero.
         for (auto& p : c["burndown"]) EXPECT_EQ(p["ideal"], 0.0);
         EXPECT_EQ(c["days_left"], 0.0);
         EXPECT_FALSE(c["on_track"]);
       }},
      {"a 500-day span", kNow, "2026-07-23", 1, "Ready", {}, kNow,
       [&](const Json& c) {
         // The chart is capped at 400 points, so a longer campaign's chart ends before the due
         // date.
         EXPECT_EQ(c["burndown"].size(), 400u);
         EXPECT_LT(c["burndown"].back()["t"].get<std::int64_t>(), c["due_ms"].get<std::int64_t>());
         // From noon UTC on 10 March 2025 to the end of 23 July 2026 in Berlin it is 500 days and
         // nearly ten hours, which rounds up to 501. With one song to go the pace is the same
         // number.
         EXPECT_EQ(c["days_left"], 501.0);  // the due instant is late in its day
         EXPECT_EQ(c["pace_days"], 501.0);
       }},
      {"40 days past due", kNow - 60 * kDay, "2025-01-29", 1, "Ready", {}, kNow,
       [&](const Json& c) {
         const std::int64_t due = c["due_ms"];
         // Points lie on UTC midnights. The due instant is 29 January 22:59:59 UTC; 31 days on is
         // 1 March, cut down to its midnight. The chart ends there although it is already 10
         // March.
         EXPECT_EQ(c["burndown"].back()["t"], (due + 31 * kDay) / kDay * kDay);
         // No nulls are allowed here, as the whole chart lies in the past.
         for (auto& l : left_values(c)) EXPECT_EQ(l, 1);
         EXPECT_EQ(c["days_left"], 0.0);
         EXPECT_FALSE(c["on_track"]);
       }},
      {"the due day itself", kNow - 5 * kDay, "2025-03-10", 2, "Ready", {{1, "Idea", 0, kNow}}, kNow,
       [&](const Json& c) {
         EXPECT_EQ(c["due_ms"], due_day);
         // Eleven hours remain until the day ends, and a started day counts as a whole one. One
         // day for two open songs gives a pace of 0.5 days each.
         EXPECT_EQ(c["days_left"], 1.0);
         EXPECT_EQ(c["pace_days"], 0.5);
         EXPECT_EQ(c["burndown"].back()["ideal"], 0.0);
       }},
      {"the day after", kNow - 5 * kDay, "2025-03-10", 2, "Ready", {{1, "Idea", 0, kNow}}, kNow + kDay,
       [&](const Json& c) {
         EXPECT_EQ(c["days_left"], 0.0);
         // Once the due instant has passed there is no time to share out, so the pace is null and
         // not zero.
         EXPECT_TRUE(c["pace_days"].is_null());
         EXPECT_FALSE(c["on_track"]);
       }},
      {"on pace", kNow - 4 * kDay, "2025-03-15", 2, "Ready",
       {{1, "Ready", 6, kNow - 4 * kDay, "Ready", kNow - 2 * kDay}, {2, "Idea", 0, kNow - 4 * kDay}}, kNow,
       [&](const Json& c) {
         // Four of about nine and a half days are gone. A straight line asks for 2 * 4 / 9.5, or
         // some 0.84 songs, by now, and one is done.
         EXPECT_TRUE(c["on_track"]);
         EXPECT_EQ(c["remaining"], 1);
         EXPECT_EQ(c["per_stage"], (Json{{"Idea", 1}, {"Ready", 1}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share campaign id 7 and the same five songs, so the traces of the previous case
    // have to go first, including stages of songs the next one doesn't set.
    sql("DELETE FROM campaign_songs; DELETE FROM campaigns; DELETE FROM stage_history; "
        "UPDATE songs SET stage='', stage_max=-1");
    // Written by SQL and not by camp_save, because the case chooses the creation time.
    sql(fmt::format("INSERT INTO campaigns(id, name, due, target, goal_stage, created_at) VALUES(7, 'C', '{}', {}, "
                    "'{}', {})",
                    c.due, c.target, c.goal, c.created));
    for (const auto& s : c.songs) {
      sql(fmt::format("UPDATE songs SET stage='{}', stage_max={} WHERE id={}", s.stage, s.mark, s.id));
      sql(fmt::format("INSERT INTO campaign_songs VALUES(7, {}, {})", s.id, s.added));
      if (s.reached)
        sql(fmt::format("INSERT INTO stage_history(song_id, from_stage, to_stage, at) VALUES({}, 'Idea', '{}', {})",
                        s.id, s.reached, s.reached_at));
    }
    auto conn = lib->conn.lock();
    // The current instant is an argument, so the result depends on the case and the zone, not on
    // the day the test runs.
    auto got = campaigns::campaign_json(*conn, 7, c.now);
    ASSERT_TRUE(got) << got.error();
    c.check(*got);
  }
}

TEST_F(CampaignTest, ADueDateOfOneDigitNumbersIsStoredPadded) {
  // A null id creates a campaign and the answer is its new id; the second call passes that id and
  // so addresses the same row.
  const Json id = ok("camp_save", {{"id", nullptr},
                                   {"name", "Demo"},
                                   {"due", "2027-1-5"},
                                   {"target", 1},
                                   {"goalStage", "Ready"},
                                   {"public", false}});
  EXPECT_EQ(text("SELECT due FROM campaigns WHERE id=" + id.dump()), "2027-01-05");
  EXPECT_EQ(error("camp_save", {{"id", id},
                                {"name", "Demo"},
                                {"due", "2027-02-30"},
                                {"target", 1},
                                {"goalStage", "Ready"},
                                {"public", false}}),
            "Pick a due date.");
  EXPECT_EQ(text("SELECT due FROM campaigns WHERE id=" + id.dump()), "2027-01-05");
}

TEST_F(CampaignTest, ACampaignCompletesWhenItsSongReachesTheGoal) {
  // The due date is missing as well, so this also shows that the name is checked first; a name of
  // blanks counts as none.
  EXPECT_EQ(error("camp_save", {{"id", nullptr}, {"name", "   "}, {"due", ""}, {"target", 1}, {"goalStage", "Ready"},
                                {"public", false}}),
            "Give the campaign a name.");
  EXPECT_EQ(error("camp_save", {{"id", nullptr}, {"name", "Demo"}, {"due", "soon"}, {"target", 1},
                                {"goalStage", "Ready"}, {"public", false}}),
            "Pick a due date.");
  // Due tomorrow by the local calendar, so a completion during the test is on time, as the
  // milestone below expects.
  const std::string tomorrow = local::key(local::today() + date::days(1));
  const Json id = ok("camp_save", {{"id", nullptr}, {"name", " Demo "}, {"due", tomorrow}, {"target", 1},
                                   {"goalStage", "Ready"}, {"public", true}});
  // Song 2 is in both lists and ends up outside: removal wins, and the campaign is listed with one
  // song further down.
  ok("camp_set_songs", {{"id", id}, {"add", {1, 2}}, {"remove", {2}}});
  ok("prog_set_stage", {{"songId", 1}, {"stage", "Master"}});
  EXPECT_EQ(text("SELECT completed_at FROM campaigns"), "NULL");
  const auto before = now_ms();
  ok("prog_set_stage", {{"songId", 1}, {"stage", "Ready"}});
  EXPECT_GE(std::stoll(text("SELECT completed_at FROM campaigns")), before);
  // The milestone's id is built from the campaign's id. It earns no xp, belongs to no song, and
  // carries the name with its blanks trimmed.
  EXPECT_EQ(text(fmt::format("SELECT id || ' ' || type || ' ' || xp || ' ' || coalesce(song_id, '-') || ' ' || data "
                             "FROM events WHERE type='campaign_completed'")),
            fmt::format(R"(campaign:{} campaign_completed 0 - {{"name":"Demo","on_time":true}})", id.get<int>()));

  const Json list = ok("camp_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Demo");
  EXPECT_EQ(list[0]["done"], 1);
  EXPECT_EQ(list[0]["public"], true);
  EXPECT_EQ(list[0]["songs"].size(), 1u);
  // Falling back below the goal changes nothing: completed is for good.
  ok("prog_set_stage", {{"songId", 1}, {"stage", "Idea"}});
  EXPECT_FALSE(ok("camp_list")[0]["completed_at"].is_null());
}

TEST_F(CampaignTest, CompletionAndItsMilestoneGoTogetherAndIdsAreNotReused) {
  auto make = [&] {
    return ok("camp_save", {{"id", nullptr}, {"name", "Run"}, {"due", "2999-01-01"}, {"target", 0},
                            {"goalStage", "Idea"}, {"public", false}})
        .get<std::int64_t>();
  };
  const auto first = make();
  // Fog is at the goal before it joins, so adding it is enough to make the campaign complete, with
  // no change of stage.
  sql("UPDATE songs SET stage='Idea', stage_max=0 WHERE id=3");
  // The log refuses the milestone: the campaign stays open and completes at a later check.
  sql("CREATE TEMP TRIGGER no_log BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'log is down'); END");
  // The command itself succeeds although the milestone was refused. The completion is not kept
  // without it, or the later check would take the campaign as finished and never log it.
  ok("camp_set_songs", {{"id", first}, {"add", {3}}, {"remove", Json::array()}});
  EXPECT_EQ(text("SELECT completed_at IS NULL FROM campaigns"), "1");
  sql("DROP TRIGGER no_log");
  // Reading the list also checks for completion, and this is where the open campaign catches up.
  ok("camp_list");
  EXPECT_EQ(text("SELECT completed_at IS NULL FROM campaigns"), "0");
  EXPECT_EQ(text("SELECT count(*) FROM events WHERE type='campaign_completed'"), "1");

  // Deleted, its milestone stays in the log; the next campaign takes a new id and earns its own.
  ok("camp_archive", {{"id", first}, {"archived", false}, {"delete", true}});
  EXPECT_EQ(text("SELECT count(*) FROM campaign_songs"), "0");
  const auto second = make();
  EXPECT_GT(second, first);
  ok("camp_set_songs", {{"id", second}, {"add", {3}}, {"remove", Json::array()}});
  // The milestone's id contains the campaign's, so a reused campaign id would repeat the one
  // already in the log; a second entry shows that it didn't.
  EXPECT_EQ(text("SELECT count(*) FROM events WHERE type='campaign_completed'"), "2");
}

TEST_F(CampaignTest, SongsArchiveAndTheirAnnouncements) {
  // A negative target is stored as 0, not refused.
  const auto id = ok("camp_save", {{"id", nullptr}, {"name", "EP"}, {"due", "2999-01-01"}, {"target", -4},
                                   {"goalStage", "Ready"}, {"public", false}});
  EXPECT_EQ(text("SELECT target FROM campaigns"), "0");
  ok("camp_set_songs", {{"id", id}, {"add", {1}}, {"remove", Json::array()}});
  // A recognisable time on song 1 shows whether adding it again rewrites the row: it keeps its 5,
  // while song 2 gets a time of its own.
  sql("UPDATE campaign_songs SET added_at=5");
  ok("camp_set_songs", {{"id", id}, {"add", {1, 2}}, {"remove", Json::array()}});
  EXPECT_EQ(text("SELECT group_concat(song_id || ':' || (added_at = 5)) FROM campaign_songs"), "1:1,2:0");
  ok("camp_archive", {{"id", id}, {"archived", true}});
  EXPECT_EQ(ok("camp_list")[0]["archived"], true);
  // An unknown campaign changes nothing and still succeeds.
  ok("camp_archive", {{"id", 99}, {"archived", true}});
  // One save, two song changes and two archive calls, the one for the unknown campaign included;
  // reading the list announces nothing.
  EXPECT_EQ(seen("campaigns-changed"), 5u);
}

TEST_F(CampaignTest, SpeedrunsKeepTheBestAndTheGoldSplits) {
  auto save = [&](Json splits, bool completed, std::int64_t started, Json song = 1) {
    return ok("speed_save", {{"songId", song}, {"category", "Idea → Ready"}, {"startedAt", started},
                             {"endedAt", started + 1000}, {"splits", splits}, {"completed", completed}});
  };
  // Split times run from the start of the run, so the last one is the total and a segment is the
  // difference of two neighbours.
  auto split = [](std::int64_t a, std::int64_t b) {
    return Json::array({{{"stage", "Mixdown"}, {"ms", a}}, {{"stage", "Ready"}, {"ms", b}}});
  };
  EXPECT_EQ(save(split(70000, 140000), true, 100), (Json{{"pb", true}, {"previous", nullptr}}));
  EXPECT_EQ(save(split(60000, 150000), true, 200), (Json{{"pb", false}, {"previous", 140000}}));
  Json pb = ok("speed_pb", {{"category", "Idea → Ready"}});
  // The first segment is best in the second run, 60000 against 70000. The second is best in the
  // first run: 140000 - 70000 = 70000 against 150000 - 60000 = 90000.
  EXPECT_EQ(pb["gold"], Json::array({60000, 70000}));
  EXPECT_EQ(pb["best"]["total_ms"], 140000);
  EXPECT_EQ(pb["best"]["at"], 100);
  EXPECT_EQ(pb["best"]["splits"], split(70000, 140000));
  EXPECT_EQ(text("SELECT count(*) || ' ' || min(id) || ' ' || min(data) FROM events WHERE type='speedrun_pb'"),
            R"(1 speedrun_pb:1 {"category":"Idea → Ready","ms":140000})");
  EXPECT_EQ(seen("speedrun-saved"), 2u);

  // Equal is no new best; a reset can still set a gold segment; runs without a final time count.
  EXPECT_EQ(save(split(80000, 140000), true, 300)["pb"], false);
  EXPECT_EQ(save(Json::array({{{"ms", 50000}}}), false, 400)["pb"], false);
  // The last split has no number, so this run has no final time and can't be a best. Its first
  // split of 30000 is still used for the gold segments.
  EXPECT_EQ(save(Json::array({{{"ms", 30000}}, {{"ms", "late"}}}), true, 500, nullptr)["pb"], false);
  EXPECT_EQ(save(Json::array(), true, 600)["pb"], false);
  pb = ok("speed_pb", {{"category", "Idea → Ready"}});
  EXPECT_EQ(pb["attempts"], 6);
  EXPECT_EQ(pb["completed"], 5);
  // 30000 comes from the run without a song, 60000 from the third run, 140000 - 80000. The reset's
  // 50000 was beaten in between.
  EXPECT_EQ(pb["gold"], Json::array({30000, 60000}));
  EXPECT_EQ(pb["best"]["id"], 1);
  EXPECT_EQ(ok("speed_pb", {{"category", "none"}}),
            (Json{{"attempts", 0}, {"best", nullptr}, {"completed", 0}, {"gold", Json::array()}}));

  // History has to outlive both a deleted song and unreadable splits: the run keeps its song_id,
  // the song reads as null and the splits as an empty list. Newest runs come first.
  sql("DELETE FROM songs WHERE id=1; UPDATE speedruns SET splits='not json' WHERE id=6");
  const Json history = ok("speed_history", {{"limit", 2}});
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0], (Json{{"category", "Idea → Ready"},
                              {"completed", true},
                              {"id", 6},
                              {"song", nullptr},
                              {"song_id", 1},
                              {"splits", Json::array()},
                              {"started_at", 600},
                              {"total_ms", nullptr}}));
  EXPECT_TRUE(history[1]["song_id"].is_null());
  EXPECT_EQ(ok("speed_history").size(), 6u);
}

}  // namespace
}  // namespace keldrin

// Quests, statistics, achievements, the game state and the two summaries, on a real library.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "command_fixture.h"
#include "core/clock.h"
#include "game/achievements.h"
#include "game/quests.h"
#include "game/state.h"
#include "game/stats.h"
#include "library_fixture.h"
#include "web_process.h"
#include "zone_scope.h"

namespace keldrin {
namespace {

using testing::ZoneScope;
// A fixed 24 hours in milliseconds, so day offsets in these tests are plain arithmetic on
// timestamps. Where the calendar day matters, the tests subtract date::days from a local::Date and
// take local::midnight of the result instead.
constexpr std::int64_t kDay = 86'400'000;

// Dereferences the parse result without a check, so it may only be given a well-formed date such
// as "2026-03-02".
local::Date d(const char* key) { return *local::parse_key(key); }

class GameTest : public LibraryTest {
 protected:
  // Writes straight to the log table, so a test can place an event at whatever time it likes. It
  // takes the connection lock itself, so it is called while the test is not holding that lock. The
  // ASSERT leaves only this helper: a failed insert marks the test as failed, but the test body
  // runs on.
  void event(const std::string& id, const std::string& type, std::int64_t at, std::optional<std::int64_t> song,
             const Json& data) {
    auto c = lib->conn.lock();
    ASSERT_TRUE(c->execute("INSERT INTO events(id, type, at, song_id, data) VALUES(?1,?2,?3,?4,?5)", id, type, at,
                           song, dump(data)));
  }
  // Replaces the whole 'xp' setting, so a second call drops the overrides of the first. Sources
  // that are not named keep their default worth: with only "revive" overridden, a finish still
  // gives 500 and an achievement 100.
  void points(const Json& overrides) {
    auto c = lib->conn.lock();
    ASSERT_TRUE(c->execute("INSERT OR REPLACE INTO settings(key, value) VALUES('xp', ?1)", dump(overrides)));
  }
  // Runs the evaluation that also writes awards to the log, so calling it changes what the next
  // call reports as "newly". On an error it records a failure and returns a null value, which the
  // caller's own checks then trip over.
  Json evaluate() {
    auto c = lib->conn.lock();
    auto r = game::evaluate(*c, lib->events_path);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
};

// The draw over a small library: Alpha (Mixdown, idle 40 days), Bravo (no ladder stage, worked on
// yesterday, 2.5 h logged) and Charlie (Idea, idle 200 days, 400,000 ms logged), two open notes.
class QuestDrawTest : public GameTest {
 protected:
  // Noon of a fixed day, handed to generate() as the current time, so the idle days in the quest
  // texts do not depend on when the tests run.
  const std::int64_t now = local::midnight(d("2026-03-02")) + 12 * 3'600'000;
  void SetUp() override {
    GameTest::SetUp();
    song(1, "Alpha", ", stage", ", 'Mixdown'");
    song(2, "Bravo");
    song(3, "Charlie", ", stage", ", 'Idea'");
    set("/m/a.als", 1, now - 40 * kDay);
    set("/m/b.als", 2, now - 2 * kDay);
    set("/m/c.als", 3, now - 200 * kDay);
    // Bravo's session ended one day ago, later than its two-day-old set, which is what makes it
    // worked on yesterday. Charlie's session ends at 0, so it adds logged time without making the
    // song look recent. The 9,000,000 ms are 2.5 hours; the 400,000 ms are 0.11 hours and appear
    // as "0.1h".
    exec("INSERT INTO sessions(id, song_id, started_at, ended_at, active_ms) VALUES"
         "('b', 2, 0, " + std::to_string(now - kDay) + ", 9000000), ('c', 3, 0, 0, 400000)");
    exec("INSERT INTO notes(song_id, text, created_at) VALUES(1, 'kick', 0), (1, 'hats', 0)");
  }
  // Draws for one period key without going through an evaluation. The period's bounds stay 0, and
  // the weekly flag comes from the key's first letter: "w:2026-03-02" is a week, "d:2026-03-02" a
  // day. The lock is released on return, so the tests can call exec() between draws.
  std::vector<Json> draw(const char* key) {
    auto c = lib->conn.lock();
    game::Period p{key, 0, 0, key[0] == 'w'};
    auto r = game::generate(*c, p, now);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<Json>{};
  }
  // Flattens quests to "key" or "key/song", so one comparison covers which quests were drawn, for
  // which song and in which order.
  static std::vector<std::string> keys(const std::vector<Json>& qs) {
    std::vector<std::string> out;
    for (const auto& q : qs) out.push_back(q["key"].get<std::string>() + (q["song"].is_string() ? "/" + q["song"].get<std::string>() : ""));
    return out;
  }
};

// The period key steers the draw: over one unchanged library, different days give different
// quests, while the same key has to give the same ones again. A change to the catalogue, its order
// or the way of picking shows up here.
TEST_F(QuestDrawTest, FixedKeysDrawFixedQuests) {
  struct {
    const char* period;
    std::vector<std::string> want;
  } cases[] = {
      {"d:2026-03-02", {"focus", "bounce_song/Alpha", "notes"}},
      {"d:2026-03-03", {"focus", "notes", "song_session/Alpha"}},
      {"d:2026-03-05", {"focus", "bounce_song/Alpha", "song_session/Charlie"}},
      {"w:2026-03-02", {"hours", "stages3", "revive"}},
      {"w:2026-03-09", {"hours", "stages3", "finish"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keys(draw(c.period)), c.want) << c.period;
    // The second draw of the same key would differ if the choice depended on anything that moves
    // between two calls.
    EXPECT_EQ(keys(draw(c.period)), c.want) << c.period << " drawn again";
  }
  // Comparing serialized text pins the field names, the nulls and the number format of a quest as
  // well as its values.
  auto day = draw("d:2026-03-05");
  EXPECT_EQ(dump(day[0]),
            R"({"detail":"Any song. Timer minutes and time counted from saves both count.","goal":60,"key":"focus",)"
            R"("kind":"minutes","song":null,"song_id":null,"title":"Put in 60 focused minutes"})");
  EXPECT_EQ(dump(day[1]),
            R"({"detail":"Export it, then A/B it against the last bounce in the Library.","goal":1,)"
            R"("key":"bounce_song","kind":"bounce_song","song":"Alpha","song_id":1,)"
            R"("title":"Bounce a new version of Alpha"})");
  EXPECT_EQ(dump(day[2]),
            R"({"detail":"0.1h logged so far. Starts a 45-minute countdown on it.","goal":45,"key":"song_session",)"
            R"("kind":"song_session","song":"Charlie","song_id":3,"title":"45-minute session on Charlie"})");
  // With two open notes the goal is 2, below the ceiling of 3 that the catalogue test reaches with
  // 5 and 10 notes.
  auto first = draw("d:2026-03-02");
  EXPECT_EQ(first[2]["title"], "Clear 2 open notes");
  EXPECT_EQ(first[2]["detail"], "2 open across your songs.");
  EXPECT_EQ(first[2]["goal"], 2);
  auto week = draw("w:2026-03-02");
  EXPECT_EQ(week[0]["detail"], "Timer and save minutes this week, Monday to Sunday.");
  EXPECT_EQ(week[2]["title"], "Revive a song untouched 60+ days");
}

TEST_F(QuestDrawTest, CatalogueTextsFollowTheLibrary) {
  // Only Charlie is left for the revisit, with its idle days in the detail.
  exec("UPDATE songs SET hidden=1 WHERE id IN (1, 2)");
  // Returns null when that day's draw has no revisit quest, since being eligible does not mean
  // being drawn on a given day.
  auto revisit = [&](const char* key) -> Json {
    for (const auto& q : draw(key))
      if (q["key"] == "revisit") return q;
    return nullptr;
  };
  // Tries the days in turn and keeps the first hit. The text comes from the library and the fixed
  // time, so it does not matter which day supplies it.
  Json r = nullptr;
  for (const char* k : {"d:2026-03-02", "d:2026-03-03", "d:2026-03-04", "d:2026-03-05", "d:2026-03-06"})
    if (r.is_null()) r = revisit(k);
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["title"], "Open Charlie and save a new version");
  EXPECT_EQ(r["detail"], "Untouched for 200 days.");

  // The boundary is a tenth of an hour: 360,000 ms show as "0.1h", while one millisecond less
  // counts as no time logged, so the text does not read "0.0h". 5,400,000 ms are 1.5 hours.
  struct {
    std::int64_t studio_ms;
    const char* detail;
  } times[] = {{359'999, "No time logged on it yet. Starts a 45-minute countdown on it."},
               {360'000, "0.1h logged so far. Starts a 45-minute countdown on it."},
               {5'400'000, "1.5h logged so far. Starts a 45-minute countdown on it."}};
  // Bravo becomes the only visible song, so a session quest drawn below can only be about it.
  exec("UPDATE songs SET hidden=1 WHERE id=3");
  exec("UPDATE songs SET hidden=0 WHERE id=2");
  for (const auto& t : times) {
    exec("UPDATE sessions SET active_ms=" + std::to_string(t.studio_ms) + " WHERE id='b'");
    // The fixture leaves Bravo without a stage. Each row runs with it at Idea, so the logged time
    // is the only thing that differs between rows.
    exec("UPDATE songs SET stage='Idea' WHERE id=2");
    // Looks through five days because one day may not draw the session quest. A later hit
    // overwrites an earlier one, which is harmless as the detail is the same on each day.
    Json s = nullptr;
    for (const char* k : {"d:2026-03-02", "d:2026-03-03", "d:2026-03-04", "d:2026-03-05", "d:2026-03-06"})
      for (const auto& q : draw(k))
        if (q["key"] == "song_session") s = q;
    ASSERT_FALSE(s.is_null()) << t.studio_ms;
    EXPECT_EQ(s["detail"], t.detail);
  }

  // The goal is the number of open notes up to 3, while the detail states the full number: 5 open
  // notes give "Clear 3 open notes" and "5 open across your songs." The weekly notes10 quest
  // appears with 10 open notes and with neither of the smaller amounts.
  struct {
    int open;
    const char* title;
    std::int64_t goal;
    bool notes10;
  } notes[] = {{1, "Clear 1 open note", 1, false}, {5, "Clear 3 open notes", 3, false}, {10, "Clear 3 open notes", 3, true}};
  for (const auto& n : notes) {
    // Clears the two notes of the fixture, and those of the previous row, so n.open is the exact
    // number of open notes.
    exec("DELETE FROM notes");
    for (int i = 0; i < n.open; ++i) exec("INSERT INTO notes(song_id, text, created_at) VALUES(2, 'n', 0)");
    Json q = nullptr;
    bool ten = false;
    for (const char* k : {"d:2026-03-02", "d:2026-03-03", "d:2026-03-04", "d:2026-03-05", "d:2026-03-06"})
      for (const auto& x : draw(k))
        if (x["key"] == "notes") q = x;
    // For 1 and 5 notes this has to find nothing in five different weeks, so a single draw that
    // happened to leave notes10 out cannot pass for the rule.
    for (const char* k : {"w:2026-03-02", "w:2026-03-09", "w:2026-03-16", "w:2026-03-23", "w:2026-03-30"})
      for (const auto& x : draw(k))
        if (x["key"] == "notes10") {
          ten = true;
          EXPECT_EQ(x["detail"], "10 open right now.");
        }
    ASSERT_FALSE(q.is_null()) << n.open;
    EXPECT_EQ(q["title"], n.title);
    EXPECT_EQ(q["goal"], n.goal);
    EXPECT_EQ(q["detail"], std::to_string(n.open) + " open across your songs.");
    EXPECT_EQ(ten, n.notes10) << n.open;
  }
}

// A song whose current set cannot be read (an empty file, junk) is never the one a quest sends
// the user to; a readable current set chosen by hand makes it a candidate again.
TEST_F(QuestDrawTest, SongsWhoseSetCannotBeReadAreNeverPicked) {
  // Charlie's only set becomes unreadable. Alpha keeps the readable /m/a.als from 40 days ago but
  // also gets an unreadable one from 39 days ago, and the newer one is its current set as long as
  // none is chosen by hand.
  exec("UPDATE sets SET parse_error='the file is empty' WHERE path='/m/c.als'");
  set("/m/a2.als", 1, now - 39 * kDay, "NULL", "'xml: the document has no root element'");
  // Gathers the songs named over 28 daily draws, because one draw names only a few and could miss
  // a song by chance.
  auto named = [&] {
    std::set<std::int64_t> ids;
    for (int day = 1; day <= 28; ++day)
      for (const auto& q : draw(fmt::format("d:2026-02-{:02}", day).c_str()))
        if (q["song_id"].is_number()) ids.insert(q["song_id"].get<std::int64_t>());
    return ids;
  };
  // Equality proves two things: Alpha and Charlie are not named on any of the days, and Bravo is
  // named on at least one, so the empty places are not due to draws that name no songs.
  EXPECT_EQ(named(), std::set<std::int64_t>{2});
  // A set in current_set wins over the newest one, so Alpha is judged by its readable file again.
  exec("UPDATE songs SET current_set='/m/a.als' WHERE id=1");
  EXPECT_TRUE(named().contains(1));
}

// Without songs or notes, the daily quests that need one drop out and only "focus" is left. The
// weekly draw still fills three places, because bounces3 and stages3 can be offered without any
// candidate song.
TEST_F(GameTest, EmptyLibraryOffersTheFixedQuestsAndTwoOfThePool) {
  auto c = lib->conn.lock();
  auto day = game::generate(*c, {"d:2026-03-02", 0, 0, false}, 0);
  ASSERT_TRUE(day);
  ASSERT_EQ(day->size(), 1u);
  EXPECT_EQ((*day)[0]["key"], "focus");
  auto week = game::generate(*c, {"w:2026-03-02", 0, 0, true}, 0);
  ASSERT_TRUE(week);
  std::vector<std::string> keys;
  for (const auto& q : *week) keys.push_back(q["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"hours", "bounces3", "stages3"}));
}

// Calls progress_of on hand-made events without a library. The window is half open, from 100 up to
// but not including 200: the event at 100 counts, those at 99 and 200 do not.
TEST(QuestProgress, EachKindCountsItsEventsInsideTheWindow) {
  // The date is left at its default, so counting has to go by the timestamp alone.
  auto ev = [](const char* type, std::int64_t at, std::optional<std::int64_t> song, Json data) {
    return game::Ev{"e", type, at, song, std::move(data), local::Date{}};
  };
  const std::vector<game::Ev> evs = {
      ev("session_ended", 99, 1, {{"minutes", 500}}),  // before the window
      ev("session_ended", 100, 1, {{"minutes", 30}}),
      ev("save_time", 110, 1, {{"minutes", 30}}),
      ev("session_ended", 120, 2, {{"minutes", 40}}),
      ev("save_time", 125, std::nullopt, {{"minutes", 12.5}}),
      ev("song_finished", 130, 1, Json::object()),
      ev("song_finished", 131, 1, {{"catchup", true}}),
      ev("stage_advanced", 140, 1, {{"catchup", true}}),
      ev("stage_advanced", 141, 2, nullptr),
      ev("bounce_added", 150, 1, {{"history", true}}),
      ev("bounce_added", 151, 1, Json::object()),
      ev("song_revived", 160, 2, Json::object()),
      ev("note_cleared", 170, 2, "odd"),
      ev("set_saved", 180, 1, Json::object()),
      ev("set_saved", 181, std::nullopt, Json::object()),
      ev("session_ended", 200, 1, {{"minutes", 900}}),  // at the window's end: the next period's
  };
  // "minutes" is 30 + 30 + 40 = 100: sessions and the save_time at 110 count, the 12.5 at 125 adds
  // nothing. "song_session" leaves save time out, so song 1 has 30. Events flagged as catch-up or
  // history are skipped, while null or non-object data counts as having no flags. For save_song an
  // empty song matches only the save without a song, giving 1 rather than 2. An unknown kind gives
  // 0.
  struct {
    const char* kind;
    std::optional<std::int64_t> song;
    std::int64_t want;
  } cases[] = {
      {"minutes", std::nullopt, 100}, {"finish", std::nullopt, 1}, {"stages", std::nullopt, 1},
      {"bounces", std::nullopt, 1},   {"revive", std::nullopt, 1}, {"notes", std::nullopt, 1},
      {"song_session", 1, 30},        {"song_session", 2, 40},     {"song_session", 3, 0},
      {"save_song", 1, 1},            {"save_song", std::nullopt, 1}, {"bounce_song", 1, 1},
      {"nonsense", 1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(game::progress_of(evs, 100, 200, c.kind, c.song), c.want) << c.kind << " " << c.song.value_or(-1);
}

TEST_F(GameTest, StatisticsFromTheLogAndTheTables) {
  // Must come before the first local date is taken, as the days and hours below are all worked out
  // in this zone rather than the machine's.
  ZoneScope zone("Europe/Berlin");
  const local::Date today = local::today();
  const std::int64_t t0 = local::midnight(today - date::days(30));
  song(1, "A", ", stage", ", 'Mixdown'");
  song(2, "B");
  // Finishing time runs from the song's creation, so both songs start at t0 and finish after 3 and
  // 4 days, an average of 3.5. The finish of song 9, which has no row, stays out of the average
  // but still counts towards the total and its XP.
  exec("UPDATE songs SET created_at=" + std::to_string(t0) + " WHERE id IN (1, 2)");
  // Finishes of 3 and 4 days (each earned by a save), one of a deleted song, one catch-up.
  for (auto [id, song, days] : {std::tuple{"f1", 1, 3}, {"f2", 2, 4}, {"f3", 9, 1}}) {
    event(std::string("w") + id, "set_saved", t0 + days * kDay, song, {{"new_version", true}});
    event(id, "song_finished", t0 + days * kDay, song, Json::object());
  }
  // The skipped stage marks this as a catch-up, so the total stays at 3 finishes and their XP at 3
  // × 500 = 1500.
  event("f4", "song_finished", t0, 2, {{"skipped", 1}});
  // Only this session reaches the totals: one session, 25 minutes and 25 XP. The 12.5 minutes of
  // save time on the next line add to none of them.
  event("s1", "session_ended", local::midnight(today) + 60'000, std::nullopt, {{"minutes", 25}});
  event("s2", "save_time", local::midnight(today) + 120'000, std::nullopt, {{"minutes", 12.5}});
  // Song 1 spends two days in Idea and song 2 one day, which gives the average of 1.5 over 2
  // songs.
  exec("INSERT INTO stage_history(song_id, from_stage, to_stage, at) VALUES"
       "(1, '', 'Idea', " + std::to_string(t0) + "), (1, 'Idea', 'Mixdown', " + std::to_string(t0 + 2 * kDay) +
       "), (2, '', 'Idea', " + std::to_string(t0) + "), (2, 'Idea', 'Mixdown', " + std::to_string(t0 + kDay) + ")");
  // Both sessions start at 23:30. The 5,400,000 ms of the first are 90 minutes, all booked to the
  // starting hour although they run past midnight. The second is a millisecond short of a minute
  // and leaves hour 23 at 90.
  const std::int64_t at2330 = local::midnight(today - date::days(2)) + 23 * 3'600'000 + 30 * 60'000;
  exec("INSERT INTO sessions(id, started_at, ended_at, active_ms) VALUES('a', " + std::to_string(at2330) +
       ", 0, 5400000), ('b', " + std::to_string(at2330) + ", 0, 59999)");

  // Taken only now, because the helpers above lock the connection for themselves. From here the
  // same connection serves loading, scoring and the statistics, in that order, as each step needs
  // the result before it.
  auto c = lib->conn.lock();
  auto events = game::load_events(*c);
  ASSERT_TRUE(events);
  auto scored = game::score(*c, *events, {});
  auto s = game::stats(*c, *events, scored, today);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)["avgDaysToFinish"], 3.5);
  EXPECT_EQ((*s)["finishedTotal"], 3);
  EXPECT_EQ((*s)["sessions"], 1);
  EXPECT_EQ((*s)["totalMinutes"], 25);
  EXPECT_EQ((*s)["byHour"][23], 90);
  EXPECT_EQ((*s)["stageTime"][0], (Json{{"avg_days", 1.5}, {"songs", 2}, {"stage", "Idea"}}));
  // B left Mixdown (it has no stage now): only A's stretch until now counts, shared by two songs.
  EXPECT_EQ((*s)["stageTime"][1]["songs"], 2);
  EXPECT_EQ((*s)["stageTime"][1]["stage"], "Mixdown");
  EXPECT_EQ((*s)["xpBySource"], (Json{{"Songs finished", 1500}, {"Studio time", 25}}));
  // The list has an entry for each of the 14 days and ends with today, so index 13 is today's.
  ASSERT_EQ((*s)["xpLast14"].size(), 14u);
  EXPECT_EQ((*s)["xpLast14"][13], (Json{{"date", local::key(today)}, {"xp", 25}}));
}

TEST_F(GameTest, FirstFinishLiftingToLevelTenUnlocksDoubleDigitsInTheSameAnswer) {
  const std::int64_t t = local::midnight(d("2025-01-15"));
  song(1, "Halo");
  // Chosen so the level hangs on the first award. Level starts of 150 × (level − 1)² fit the
  // values these tests pin, which puts level 10 at 12,150. Revival and finish give 11,600 + 500 =
  // 12,100, just short; the 100 for "Boss Defeated" lifts it to 12,200.
  points({{"revive", 11600}});
  event("r", "song_revived", t, 1, {{"days", 10}});
  event("w", "set_saved", t, 1, {{"new_version", true}});
  event("f", "song_finished", t + 1, 1, Json::object());
  Json state = evaluate();
  // Both awards have to arrive together, so the rules must be checked again after the first award
  // has raised the total. A single pass would hold "Double Digits" back until the next call.
  EXPECT_EQ(state["newly"], Json::parse(R"([{"icon":"🐉","kind":"achievement","title":"Boss Defeated","xp":100},
      {"icon":"🔟","kind":"achievement","title":"Double Digits","xp":100}])"));
  EXPECT_EQ(state["xp"]["level"], 10);
  EXPECT_EQ(state["xp"]["title"], "Loop Digger");
  EXPECT_EQ(state["xp"]["nextTitleLevel"], 20);
  EXPECT_EQ(state["xp"]["total"], 11600 + 500 + 200);
  // A second evaluation announces nothing and leaves the achievements as they were, unlock times
  // included. The log still holds exactly the two awards.
  Json again = evaluate();
  EXPECT_EQ(again["newly"], Json::array());
  EXPECT_EQ(again["achievements"], state["achievements"]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE type='achievement_unlocked'"), 2);
}

// The kept state (log, other tables and last answer kept between calls) against a fresh evaluation
// after every kind of change: this connection's events, awards, a setting, a song's stage and habit
// day, and another connection's habit day and event.
TEST_F(GameTest, TheKeptStateAnswersAsAFreshEvaluation) {
  // The evaluations take no time argument, so the events are placed relative to the real clock.
  const std::int64_t now = keldrin::now_ms();
  song(1, "Halo", ", stage", ", 'Mixdown'");
  song(2, "Dusk");
  exec("INSERT INTO stage_history(song_id, from_stage, to_stage, at) VALUES(1, 'Idea', 'Mixdown', " +
       std::to_string(now - 3 * kDay) + ")");
  // A second connection to the same file stands for a change made behind the kept state's back.
  // The busy timeout lets its writes wait up to five seconds for a lock instead of failing at
  // once.
  auto other = db::Connection::open(dir.path() / "data" / "library.db");
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(other->exec("PRAGMA busy_timeout = 5000"));

  std::unique_ptr<game::KeptState> kept;
  // The steps build on one another in a single database, so their order matters. The empty ones
  // check the answer when nothing has changed, including right after a step in which the kept
  // state itself wrote an award to the log.
  const std::function<void()> steps[] = {
      [] {},
      [] {},  // unchanged
      [&] { event("s1", "session_ended", now - kDay, 1, {{"minutes", 45}}); },
      [&] {
        event("w1", "set_saved", now - 2 * kDay, 2, {{"new_version", true}});
        event("f1", "song_finished", now - 2 * kDay + 1, 2, Json::object());  // earns an achievement
      },
      [] {},
      [&] { points({{"minute", 7}}); },
      [&] { exec("UPDATE songs SET stage = 'Master' WHERE id = 1"); },
      [&] {
        ASSERT_TRUE(other->exec("INSERT INTO artist_days(date, data) VALUES('" + local::key(local::today()) +
                                "', '{\"reels\":3,\"finishing\":true}')"));
      },
      // A table besides the log, changed through this connection: no data version moves.
      [&] { exec("UPDATE artist_days SET data = '{\"reels\":5,\"finishing\":false}'"); },
      [&] {
        ASSERT_TRUE(other->exec("INSERT INTO events(id, type, at, song_id, data) VALUES('o1', 'save_time', " +
                                std::to_string(now - 3600'000) + ", 1, '{\"minutes\":30}')"));
      },
      [&] { exec("DELETE FROM events WHERE id = 's1'"); },
      [] {},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(n++);
    // Runs before the lock is taken, because the steps use helpers that take it themselves.
    step();
    auto c = lib->conn.lock();
    // Created once, after the first step, and then carried through all later ones; a new object
    // per step would have nothing kept to go stale.
    if (!kept) kept = std::make_unique<game::KeptState>(*c, *lib);
    // The form the command uses, which keeps the other tables' reading between calls.
    auto a = kept->evaluate(c, lib->events_path);
    ASSERT_TRUE(a) << a.error();
    // The fresh evaluation comes second: what the kept one awarded is in the log by then.
    auto fresh = game::evaluate(*c, lib->events_path);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ((*fresh)["newly"], Json::array());
    // Only the kept state's first answer can carry new awards, so "newly" is blanked before
    // comparing. XP, quests, achievements and the rest must match in full.
    Json got = *a;
    got["newly"] = Json::array();
    EXPECT_EQ(got, *fresh);
    // And again, awarding nothing: whole, "newly" included.
    auto b = kept->evaluate(lib->events_path);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(*b, *fresh);
  }
}

// The kept state lets the library's lock go while it works the state out: another command takes
// it meanwhile, and the answer is still the one a fresh evaluation gives, whether that command
// only read or wrote something the state counts.
TEST_F(GameTest, AnotherCommandTakesTheLockWhileTheStateIsWorkedOut) {
  const std::int64_t now = keldrin::now_ms();
  song(1, "Halo", ", stage", ", 'Mixdown'");
  // Gives the state something to award in the first evaluation, so the runs in the loop have only
  // their own changes to deal with.
  event("s1", "session_ended", now - kDay, 1, {{"minutes", 45}});
  game::KeptState* kept = nullptr;
  std::unique_ptr<game::KeptState> owned;
  {
    // The day's quests are drawn and the first award written, under the lock throughout.
    auto c = lib->conn.lock();
    owned = std::make_unique<game::KeptState>(*c, *lib);
    kept = owned.get();
    ASSERT_TRUE(kept->evaluate(c, lib->events_path));
  }
  struct Case {
    const char* name;
    std::function<void(db::Connection&)> meanwhile;
  };
  const Case cases[] = {
      {"reads", [](db::Connection& c) { ASSERT_TRUE(c.query_int("SELECT COUNT(*) FROM events")); }},
      {"writes", [&](db::Connection& c) {
         // A session the state counts, written while the state is being worked out. An answer
         // built only from what was read beforehand would lack its 5 minutes and differ from the
         // fresh one.
         ASSERT_TRUE(c.execute("INSERT INTO events(id, type, at, song_id, data) VALUES('s2', 'session_ended', ?1, 1, "
                               "'{\"minutes\":5}')",
                               now - 2 * kDay));
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Changes the log before each run, so the kept answer is out of date and has to be worked out
    // again. The id carries the case name to keep the two rows apart.
    event(std::string("b-") + k.name, "bounce_added", now - 3 * kDay, 1, {{"history", true}});
    std::vector<game::KeptState::Phase> phases;
    // The evaluation calls this as it enters a phase and waits for it to return. Holding it up in
    // the compute phase gives the other thread a definite moment at which the lock has to be free.
    kept->on_phase([&](game::KeptState::Phase phase) {
      phases.push_back(phase);
      if (phase != game::KeptState::Phase::compute) return;
      // Shared with the thread, because a thread that is detached after a timeout may still set
      // the value when this callback has already returned.
      auto taken = std::make_shared<std::promise<void>>();
      auto done = taken->get_future();
      std::thread other([this, taken, &k] {
        auto c = lib->conn.lock();
        k.meanwhile(*c);
        taken->set_value();
      });
      // If the evaluation still held the lock, the other thread could not finish while this one
      // waits for it. The time limit turns that deadlock into a failed test.
      if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
        other.join();
      } else {
        ADD_FAILURE() << "the lock stayed held while the state was worked out";
        // Joining here would wait for a thread that is itself waiting for a lock held further up
        // this call, so it is let go and the evaluation can finish.
        other.detach();
      }
    });
    // Handed to evaluate(), which gives it up for the compute phase and has it again on return;
    // the calls through c below rely on that.
    auto c = lib->conn.lock();
    auto a = kept->evaluate(c, lib->events_path);
    // The callback refers to locals of this loop pass, so it is removed before they go out of
    // scope and before the second evaluation could add phases to the list.
    kept->on_phase(nullptr);
    ASSERT_TRUE(a) << a.error();
    // One compute and one write in both cases: a write by the other command does not lead to a
    // second compute phase.
    EXPECT_EQ(phases, (std::vector{game::KeptState::Phase::compute, game::KeptState::Phase::write}));
    auto fresh = game::evaluate(*c, lib->events_path);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(*a, *fresh);
    // Asks once more without a change, to show that the state kept after the interruption also
    // includes what the other command wrote.
    auto again = kept->evaluate(c, lib->events_path);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *fresh);
  }
  auto c = lib->conn.lock();
  // Confirms that the interrupting write really happened, and once; otherwise the "writes" case
  // would prove no more than "reads".
  EXPECT_EQ(c->query_int("SELECT COUNT(*) FROM events WHERE id='s2'")->value_or(0), 1);
}


TEST_F(GameTest, AchievementRules) {
  ZoneScope zone("Europe/Berlin");
  // "finisher" takes the best single calendar month: 2 finishes in May and 3 in June give 3, not
  // 5. "centurion" counts whole hours, so 5,999 minutes are 99 and 6,000 are 100. The stage name
  // is matched whatever its case. "on_a_roll" takes the best run of days, even one long over.
  struct Case {
    const char* name;
    std::vector<std::tuple<const char*, const char*, Json>> events;  // type, local date, data
    const char* key;
    std::int64_t progress;
    bool unlocked;
  } cases[] = {
      {"five finishes in one month", {{"song_finished", "2025-05-01", {}}, {"song_finished", "2025-05-01", {}},
        {"song_finished", "2025-05-31", {}}, {"song_finished", "2025-05-31", {}}, {"song_finished", "2025-05-31", {}}},
       "finisher", 5, true},
      {"five over two months", {{"song_finished", "2025-05-31", {}}, {"song_finished", "2025-05-31", {}},
        {"song_finished", "2025-06-01", {}}, {"song_finished", "2025-06-01", {}}, {"song_finished", "2025-06-01", {}}},
       "finisher", 3, false},
      {"save minutes without a session", {{"save_time", "2025-05-01", {{"minutes", 30}}}}, "first_session", 0, false},
      {"a session with minutes", {{"session_ended", "2025-05-01", {{"minutes", 1}}}}, "first_session", 1, true},
      {"5,999 minutes", {{"session_ended", "2025-05-01", {{"minutes", 5999}}}}, "centurion", 99, false},
      {"6,000 minutes", {{"session_ended", "2025-05-01", {{"minutes", 6000}}}}, "centurion", 100, true},
      {"released stage", {{"stage_advanced", "2025-05-01", {{"to", "RELEASED"}}}}, "out_there", 1, true},
      {"catch-up release", {{"stage_advanced", "2025-05-01", {{"to", "Released"}, {"skipped_ahead", true}}}},
       "out_there", 0, false},
      {"campaign late", {{"campaign_completed", "2025-05-01", {{"on_time", false}}}}, "campaign_victor", 0, false},
      {"a past week-long run", {{"session_ended", "2025-05-01", {{"minutes", 20}}},
        {"session_ended", "2025-05-02", {{"minutes", 20}}}, {"session_ended", "2025-05-03", {{"minutes", 20}}},
        {"session_ended", "2025-05-04", {{"minutes", 20}}}, {"session_ended", "2025-05-05", {{"minutes", 20}}},
        {"session_ended", "2025-05-06", {{"minutes", 20}}}, {"session_ended", "2025-05-07", {{"minutes", 20}}}},
       "on_a_roll", 7, true},
  };
  song(1, "Halo");
  for (const auto& c : cases) {
    // Also removes the unlock events written for the previous case, so no achievement carries
    // over.
    exec("DELETE FROM events");
    int i = 0;
    for (const auto& [type, day, data] : c.events) {
      // Noon keeps each event well inside its local day, so "2025-05-31" cannot slip into June.
      const std::int64_t at = local::midnight(d(day)) + 12 * 3'600'000;
      // Each event is paired with a new version saved at the same moment, so that the finishes
      // among them count as earned.
      event("w" + std::to_string(i), "set_saved", at, 1, {{"new_version", true}});
      // A case written with {} holds null here and is stored as an empty object, the usual form of
      // an event without details.
      event("e" + std::to_string(i++), type, at, 1, data.is_null() ? Json::object() : data);
    }
    Json state = evaluate();
    Json got;
    for (const auto& a : state["achievements"])
      if (a["key"] == c.key) got = a;
    ASSERT_TRUE(got.is_object()) << c.name;
    EXPECT_EQ(got["progress"], c.progress) << c.name;
    EXPECT_EQ(!got["unlocked_at"].is_null(), c.unlocked) << c.name;
  }
}

TEST_F(GameTest, CommunitySummaryCapsDaysButNotTotals) {
  // The posts below name variant 1, for which this test adds no row.
  exec("PRAGMA foreign_keys=OFF");
  const local::Date today = local::today();
  const std::int64_t noon = local::midnight(today) + 12 * 3'600'000;
  song(1, "Halo");
  // Makes the XP easy to follow: minutes give nothing, 25 finishes give 6,000, and the habit day
  // adds 100.
  points({{"finished", 240}, {"minute", 0}});
  event("s", "session_ended", noon, 1, {{"minutes", 1500}});
  for (int i = 0; i < 25; ++i) event("f" + std::to_string(i), "song_finished", noon, 1, Json::object());
  event("cu", "song_finished", noon - 3 * kDay, std::nullopt, Json::object());  // catch-up only: not listed
  for (int i = 0; i < 60; ++i)
    exec("INSERT INTO c_posts(variant_id, platform, post_type, status, published_at_utc) VALUES(1,'tt','reel',"
         "'published'," + std::to_string(noon) + ")");
  // A post that is only scheduled must not count, so the total stays at 60.
  exec("INSERT INTO c_posts(variant_id, platform, post_type, status, scheduled_at_utc) VALUES(1,'tt','reel',"
       "'scheduled'," + std::to_string(noon) + ")");
  exec("INSERT INTO artist_days(date, data) VALUES('" + local::key(today - date::days(5)) +
       "', '{\"released\":true}')");
  auto c = lib->conn.lock();
  Json s = game::community_summary(*c, 371);
  // Only days with activity are listed: today and the habit day five days ago. The day with just
  // the catch-up finish is left out.
  ASSERT_EQ(s["daily"].size(), 2u) << s.dump();
  EXPECT_EQ(s["daily"][0], (Json{{"day", local::key(today - date::days(5))}, {"posts", 0}, {"songs_finished", 0},
                                 {"songs_released", 1}, {"studio_minutes", 0}, {"xp", 100}}));
  // Today exceeds every limit: 60 posts become 50, 25 finishes 20, 1,500 minutes 1,440 and 6,000
  // XP 5,000. The totals below keep the full amounts, 25 × 240 + 100 = 6,100 XP among them.
  EXPECT_EQ(s["daily"][1], (Json{{"day", local::key(today)}, {"posts", 50}, {"songs_finished", 20},
                                 {"songs_released", 0}, {"studio_minutes", 1440}, {"xp", 5000}}));
  EXPECT_EQ(s["total_xp"], 6100);
  EXPECT_EQ(s["studio_minutes"], 1500);
  EXPECT_EQ(s["songs_finished"], 25);
  EXPECT_EQ(s["songs_released"], 1);
  EXPECT_EQ(s["posts"], 60);
  EXPECT_EQ(s["last_active"], local::key(today));
  // A range of 0 days still includes today and drops the older habit day.
  EXPECT_EQ(game::community_summary(*c, 0)["daily"].size(), 1u);

  // Level 1000 starts at 150 × 999² = 149,700,150, so one XP less is still level 999. The last row
  // shows that the level stops at 1000 however large the total, while the total itself is not cut.
  struct {
    std::int64_t total;
    std::int64_t level;
  } levels[] = {{149'700'149, 999}, {149'700'150, 1000}, {4'000'000'000'000, 1000}};
  for (const auto& l : levels) {
    ASSERT_TRUE(c->exec("DELETE FROM events; DELETE FROM artist_days; DELETE FROM c_posts"));
    // One achievement is made worth the whole amount, so a single unlock event gives exactly that
    // total. Replacing the setting also removes the overrides from above.
    ASSERT_TRUE(c->execute("INSERT OR REPLACE INTO settings(key, value) VALUES('xp', ?1)",
                           dump(Json{{"achievement", l.total}})));
    ASSERT_TRUE(c->execute("INSERT INTO events(id, type, at, data) VALUES('a','achievement_unlocked',?1,'{}')", noon));
    Json t = game::community_summary(*c, 1);
    EXPECT_EQ(t["total_xp"], l.total);
    EXPECT_EQ(t["level"], l.level) << l.total;
    EXPECT_EQ(t["title"], "Legend ★★★★★★★★★★");
  }
}

// Both summaries must give complete answers from empty tables: level 1 rather than 0, null for the
// last active day, and no quests, since reading does not draw any.
TEST_F(GameTest, EmptyLibrarySummaries) {
  auto c = lib->conn.lock();
  EXPECT_EQ(game::community_summary(*c, 371),
            Json::parse(R"({"best_streak":0,"daily":[],"last_active":null,"level":1,"posts":0,"songs_finished":0,
              "songs_released":0,"streak":0,"studio_minutes":0,"title":"Bedroom Producer","total_xp":0})"));
  EXPECT_EQ(game::phone_fields(*c),
            Json::parse(R"({"achievements":0,"freezes":1,"level":1,"quests":[],"streak":0,"streakMinutes":20,
              "studioDays":[],"studioXp":0})"));
}

TEST_F(GameTest, StudioSummaryFieldsReadWithoutAwarding) {
  const local::Date today = local::today();
  event("s", "session_ended", local::midnight(today) + 60'000, std::nullopt, {{"minutes", 60}});
  // One day beyond the 400 that studioDays reaches back, while the next event lies exactly on the
  // edge. The older day is missing from the list, yet its minutes stay in studioXp: 60 + 60 + 20 =
  // 140.
  event("old", "session_ended", local::midnight(today - date::days(401)) + 60'000, std::nullopt, {{"minutes", 60}});
  event("edge", "session_ended", local::midnight(today - date::days(400)) + 60'000, std::nullopt, {{"minutes", 20}});
  exec("INSERT INTO artist_days(date, data) VALUES('" + local::key(today) + "', '{\"released\":true}')");
  {
    auto c = lib->conn.lock();
    Json f = game::phone_fields(*c);
    EXPECT_EQ(f["quests"], Json::array());
    EXPECT_EQ(f["studioDays"], (Json{local::key(today - date::days(400)), local::key(today)}));
    EXPECT_EQ(f["studioXp"], 140);
    // The 140 studio XP alone stay below the 150 that level 2 needs; the 100 for the release bring
    // the sum to 240.
    EXPECT_EQ(f["level"], 2) << "habit points count for the level";
  }
  // Reading the summary must not draw quests, so the table is still empty until evaluate() runs.
  EXPECT_EQ(count("SELECT COUNT(*) FROM quests"), 0);
  evaluate();  // draws and completes "focus"
  // Takes this week's time from 60 to 360 minutes, past the goal of 5 hours, but only after the
  // evaluation. The summary reports completion as last recorded, so the weekly quest stays open.
  exec("INSERT INTO events(id, type, at, data) VALUES('late','session_ended'," +
       std::to_string(local::midnight(today) + 120'000) + ", '{\"minutes\":300}')");
  auto c = lib->conn.lock();
  Json f = game::phone_fields(*c);
  // One daily and three weekly quests, with the daily one first.
  ASSERT_EQ(f["quests"].size(), 4u);
  EXPECT_EQ(f["quests"][0], (Json{{"done", true}, {"title", "Put in 60 focused minutes"}, {"weekly", false}}));
  EXPECT_EQ(f["quests"][1], (Json{{"done", false}, {"title", "Spend 5 hours in the studio"}, {"weekly", true}}))
      << "reached since the last evaluation, not yet done";
  EXPECT_EQ(f["achievements"], 2) << "the first session and the release";
}

class GameCommandTest : public testing::CommandTest {};

TEST_F(GameCommandTest, NewAwardsAnnouncedOnce) {
  Json first = ok("game_state");
  EXPECT_EQ(first["newly"], Json::array());
  // A timeout of zero only looks at what has already been sent: a call without new awards must not
  // announce a change.
  EXPECT_FALSE(app.wait_for_event("artist-changed", std::chrono::milliseconds(0)));
  const std::int64_t now = keldrin::now_ms();
  // 3,600,000 ms are 60 minutes, enough for both the daily focus quest and the first-session
  // achievement.
  ok("lib_record_session", {{"rec", {{"id", "t1"}, {"startedAt", now - 3'600'000}, {"endedAt", now},
                                     {"steps", Json::array({{{"spent", 3'600'000}}})}}}});
  Json second = ok("game_state");
  EXPECT_EQ(second["newly"].size(), 2u);
  auto e = app.wait_for_event("artist-changed");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload, (Json{{"local", true}}));
  EXPECT_EQ(ok("game_state")["newly"], Json::array());
  // Counts over all three calls: two awards in one evaluation share one event, and the last call
  // adds none.
  int announced = 0;
  for (const auto& ev : app.events()) announced += ev.event == "artist-changed";
  EXPECT_EQ(announced, 1);
}

// Runs the same path through a real process and its web interface, then opens the database file
// beside it to check what was stored.
TEST(GameWeb, FreshLibraryThenOneHourOfStudioTime) {
  TempDir home;
  testing::WebProcess web(home);
  ASSERT_NE(web.port(), 0) << web.stderr_text();
  auto [status, state] = web.ipc("game_state");
  ASSERT_EQ(status, 200) << state.dump();
  EXPECT_EQ(state["xp"], Json::parse(R"({"artist":0,"base":0,"level":1,"next":150,"nextTitle":"Loop Digger",
      "nextTitleLevel":10,"studio":0,"title":"Bedroom Producer","today":0,"total":0})"));
  ASSERT_EQ(state["achievements"].size(), 17u);
  for (const auto& a : state["achievements"]) {
    EXPECT_TRUE(a["unlocked_at"].is_null()) << a["key"];
    // The level counts towards "double_digits" from level 1 on.
    EXPECT_EQ(a["progress"], a["key"] == "double_digits" ? 1 : 0) << a["key"];
  }
  EXPECT_EQ(state["newly"], Json::array());
  EXPECT_EQ(state["streak"]["needMinutes"], 20);
  EXPECT_EQ(state["streak"]["todayShorts"], 0);
  ASSERT_EQ(state["quests"]["daily"].size(), 1u);
  EXPECT_EQ(state["quests"]["daily"][0], Json::parse(R"({"detail":"Any song. Timer minutes and time counted from saves both count.",
      "done":false,"goal":60,"key":"focus","kind":"minutes","progress":0,"song":null,"song_id":null,
      "title":"Put in 60 focused minutes","xp":50})"));
  std::vector<std::string> weekly;
  for (const auto& q : state["quests"]["weekly"]) weekly.push_back(q["key"]);
  // Only the first weekly quest is named, as "hours" is fixed; the other two depend on the week in
  // which the test runs.
  ASSERT_EQ(weekly.size(), 3u);
  EXPECT_EQ(weekly[0], "hours");
  ASSERT_EQ(state["values"].size(), 12u);
  const Json minute{{"default", 1}, {"key", "minute"}, {"label", "Each focused session minute"}, {"value", 1}};
  EXPECT_EQ(state["values"][0], minute);
  EXPECT_EQ(state["habitXp"], Json::parse(R"({"comments":10,"finished":60,"finishing":25,"released":100,"reel":10,
      "youtube":75})"));

  auto db = db::Connection::open(home.path() / "data" / "com.varnel.keldrin" / "library.db");
  ASSERT_TRUE(db) << db.error();
  // The first dereference takes the value out of the result, the second out of the optional that
  // query_int gives for a row.
  auto rows = [&] { return **db->query_int("SELECT COUNT(*) FROM quests"); };
  // One daily and three weekly quests, stored by the first call. The next call has to read these
  // rows back rather than draw again.
  EXPECT_EQ(rows(), 4);
  EXPECT_EQ(web.ipc("game_state").second["quests"], state["quests"]);
  EXPECT_EQ(rows(), 4) << "drawn once per period";

  const std::int64_t now = keldrin::now_ms();
  ASSERT_EQ(web.ipc("lib_record_session", {{"rec", {{"id", "t1"}, {"startedAt", now - 3'600'000}, {"endedAt", now},
                                                    {"steps", Json::array({{{"spent", 3'600'000}}})}}}})
                .first,
            200);
  Json after = web.ipc("game_state").second;
  // One hour of studio time completes the quest and opens the first achievement, reported in that
  // order. The total is 60 for the minutes, 50 for the quest and 100 for the achievement, 210 in
  // all, which is past the 150 for level 2.
  EXPECT_EQ(after["newly"], Json::parse(R"([{"kind":"quest","title":"Put in 60 focused minutes","xp":50},
      {"icon":"⏱","kind":"achievement","title":"Doors Open","xp":100}])"));
  EXPECT_EQ(after["xp"]["total"], 210);
  EXPECT_EQ(after["xp"]["level"], 2);
  EXPECT_EQ(after["quests"]["daily"][0]["done"], true);
  EXPECT_EQ(after["quests"]["daily"][0]["progress"], 60);
  // Repeated calls must not award again: "newly" stays empty, and the log keeps one event for the
  // quest and one for the achievement.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(web.ipc("game_state").second["newly"], Json::array());
  EXPECT_EQ(**db->query_int("SELECT COUNT(*) FROM events WHERE type IN ('quest_completed','achievement_unlocked')"),
            2);
}

}  // namespace
}  // namespace keldrin

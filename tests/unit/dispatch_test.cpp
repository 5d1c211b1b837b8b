/*
 * Drives the command dispatcher from end to end: small handler functions are registered under
 * names in a table, a test app sends calls to them by name, and the tests compare the answers or
 * exact error texts. The handlers cover the shapes a command can have, with arguments read from
 * JSON, parameters injected by the host, and answers that are records, lists, kept texts or
 * failures. A second group of handlers is held back or counted through globals to show which
 * thread a command runs on and in what order. Those globals outlive a single test, so a test that
 * relies on them sets them first.
 */
#include "host/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>

#include "test_app.h"

using namespace keldrin;
using namespace keldrin::shell;
using keldrin::testing::TestApp;

namespace {

// Counts entries into set_stage, so a test can tell a call refused during argument checking from
// one that reached the handler.
std::atomic<int> stage_runs{0};

Status set_stage(std::int64_t song_id, std::string stage) {
  (void)song_id, (void)stage;
  ++stage_runs;
  return {};
}
// Fails only for a non-empty key with the flag off; the accepted call uses "k" with true and so
// answers null.
Status set_flag(std::string key, bool on) { return key.empty() || on ? Status{} : fail("off"); }
// An absent optional answers null, which lets a test see whether the argument was read: 12 comes
// back as 12, nothing as null.
Json open_notes(std::optional<std::int64_t> song_id) { return song_id ? Json(*song_id) : Json(); }
Json two_ints(std::int64_t a, double b) { return Json::array({a, b}); }
Json lists(std::vector<std::int64_t> ids, std::vector<std::string> names) {
  return Json{{"ids", ids}, {"names", names}};
}
Json patch(std::int64_t id, JsonObject patch) { return Json{{"id", id}, {"patch", patch.value}}; }
Json any_value(Json value) { return Json{{"value", value}}; }
// An empty songs table answers 0, so -1 stays distinct as the mark of a query without a value.
std::int64_t count_songs(Library& lib) {
  return lib.conn.lock()->query_int("SELECT count(*) FROM songs")->value_or(-1);
}
// Mixes two injected parameters with one from the call. Only the path has a name in the table, so
// this also checks that names are matched to the JSON parameters and skip the injected ones.
Json with_app(host::App& app, std::shared_ptr<Library> lib, std::string path) {
  return Json{{"dir", app.data_dir().string()}, {"lib", lib != nullptr}, {"path", path}};
}
std::string calling_window(host::Window& w) { return w.label(); }

struct Detected {
  // This is the name the error text uses when the state isn't registered: `det` for this type, but
  // `state` for Tray, which declares no field_name.
  static constexpr std::string_view field_name = "det";
  std::string song;
};
struct Tray {
  std::string title;
};
// The temporary lock lives until the full return expression is done, so the song is copied while
// the mutex is still held.
std::string det_song(Mutex<Detected>& det) { return det.lock()->song; }
void tray_title(Mutex<Tray>& state, std::string title) { state.lock()->title = std::move(title); }

// A record answer keeps its declared field order; a dynamic map comes out sorted.
struct Out {
  std::string zeta;
  std::int64_t alpha;
};
// Writes to the ordered JSON type, so zeta stays ahead of alpha. A sorted map would turn them
// round, as map_answer shows.
void to_json(OJson& j, const Out& o) { j = OJson{{"zeta", o.zeta}, {"alpha", o.alpha}}; }
Out record_answer() { return {"z", 1}; }
std::vector<Out> record_list() { return {{"a", 1}, {"b", 2}}; }
// A record that writes its own text answers that text, alone, in a list or failing.
struct Written {
  std::string text;
};
// Appends to the given text and doesn't clear it, which is what allows several records to be
// written one after another into a single list.
void write_json(std::string& out, const Written& w) { JsonFields(out).text("text", w.text).close(); }
Written written() { return {"a \"quoted\" line\n"}; }
std::vector<Written> written_list() { return {{"a"}, {"b"}}; }
std::vector<Written> written_none() { return {}; }
Result<std::vector<Written>> written_failing() { return fail("database is locked"); }
// A record that keeps its text answers with that very text.
struct Kept {
  std::shared_ptr<const std::string> text;
};
// Hands out the shared pointer itself, so the test can compare pointers and notice a copy that has
// equal text.
std::shared_ptr<const std::string> shared_json(const Kept& k) { return k.text; }
const auto kept_text = std::make_shared<const std::string>(R"({"kept":true})");
Result<Kept> kept() { return Kept{kept_text}; }
Json map_answer() { return Json{{"zeta", 1}, {"alpha", 2}}; }
void nothing() {}
Result<std::string> failing() { return fail("disk full"); }
std::optional<std::string> maybe(bool some) { return some ? std::optional<std::string>("x") : std::nullopt; }

bool on_main(host::App& app) { return app.on_main_thread(); }
Json blocking_fault(std::string what) { throw std::runtime_error(what); }
Json blocking_ok() { return "fine"; }

// Commands whose progress a test controls.
std::unique_ptr<std::latch> release;
// running is the number of step bodies active now and max_running the highest number seen. order
// lists the arguments in the order the bodies ran and is guarded by order_mu while they run.
std::atomic<int> running{0}, max_running{0};
std::mutex order_mu;
std::vector<std::int64_t> order;
// Blocks its thread until the test counts the latch down. The latch must exist before this command
// is sent, since the pointer is used unchecked.
std::string hold() {
  release->wait();
  return "held";
}
void step(std::int64_t n) {
  int now = ++running;
  // Raises the maximum without a lock. A failed exchange reloads m with the current value, so the
  // loop ends once this thread has stored its count or another has stored one at least as high.
  for (int m = max_running; now > m && !max_running.compare_exchange_weak(m, now);) {
  }
  {
    std::lock_guard l(order_mu);
    order.push_back(n);
  }
  // Stretches the time in which running is raised, so that bodies running side by side would
  // overlap and push max_running above 1.
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  --running;
}
std::string quick() { return "quick"; }

// Ties each name to a handler, the kind that decides where it runs, and the JSON keys of its
// parameters in declaration order. Injected parameters get no key. on_main and quick are
// registered once for each kind, so that only the thread differs between their entries.
std::vector<Command> table() {
  return {
      command<&set_stage>("prog_set_stage", Kind::main, "songId", "stage"),
      command<&set_flag>("setup_set_flag", Kind::main, "key", "on"),
      command<&open_notes>("open_notes_window", Kind::main, "songId"),
      command<&two_ints>("two_numbers", Kind::main, "count", "ratio"),
      command<&lists>("lists", Kind::main, "ids", "names"),
      command<&patch>("patch", Kind::main, "id", "patch"),
      command<&any_value>("any_value", Kind::main, "value"),
      command<&count_songs>("count_songs", Kind::main),
      command<&with_app>("with_app", Kind::main, "path"),
      command<&calling_window>("calling_window", Kind::main),
      command<&det_song>("det_song", Kind::main),
      command<&tray_title>("tray_title", Kind::main, "title"),
      command<&record_answer>("record_answer", Kind::main),
      command<&record_list>("record_list", Kind::main),
      command<&written>("written", Kind::main),
      command<&written_list>("written_list", Kind::async),
      command<&written_none>("written_none", Kind::main),
      command<&written_failing>("written_failing", Kind::main),
      command<&kept>("kept", Kind::main),
      command<&map_answer>("map_answer", Kind::main),
      command<&nothing>("nothing", Kind::main),
      command<&failing>("failing", Kind::main),
      command<&maybe>("maybe", Kind::main, "some"),
      command<&on_main>("on_main", Kind::main),
      command<&on_main>("on_main_async", Kind::async),
      command<&on_main>("on_main_blocking", Kind::blocking),
      command<&blocking_fault>("blocking_fault", Kind::blocking, "what"),
      command<&blocking_ok>("blocking_ok", Kind::blocking),
      command<&hold>("hold", Kind::main),
      command<&step>("step", Kind::main, "n"),
      command<&quick>("quick_main", Kind::main),
      command<&quick>("quick_async", Kind::async),
      command<&quick>("quick_blocking", Kind::blocking),
  };
}

class DispatchTest : public ::testing::Test {
 protected:
  // The test framework builds a new fixture for every test, so states and windows added in one
  // test are absent in the next.
  TestApp app{table()};
};

TEST_F(DispatchTest, RefusesIllTypedArgumentsBeforeTheHandlerRuns) {
  // Other tests may have run the handler in this process, so the count starts from zero here to
  // give the final check a meaning.
  stage_runs = 0;
  // Each case breaks one rule of conversion: nothing is coerced, so "12" is no integer, 1 no
  // boolean and "1.5" no float. The value 9223372036854775808 is one above the largest signed
  // 64-bit integer, so it is reported as an invalid value and not as an invalid type.
  struct Case {
    const char* command;
    Json args;
    std::string error;
  } cases[] = {
      {"prog_set_stage",
       {{"songId", "12"}, {"stage", "Mixdown"}},
       "invalid args `songId` for command `prog_set_stage`: invalid type: string \"12\", expected i64"},
      {"prog_set_stage",
       {{"songId", 12.5}, {"stage", "Mixdown"}},
       "invalid args `songId` for command `prog_set_stage`: invalid type: floating point `12.5`, expected "
       "i64"},
      {"prog_set_stage",
       {{"songId", 9223372036854775808ull}, {"stage", "Mixdown"}},
       "invalid args `songId` for command `prog_set_stage`: invalid value: integer `9223372036854775808`, "
       "expected i64"},
      {"prog_set_stage",
       {{"songId", nullptr}, {"stage", "Mixdown"}},
       "invalid args `songId` for command `prog_set_stage`: invalid type: null, expected i64"},
      {"prog_set_stage",
       {{"songId", 1}, {"stage", true}},
       "invalid args `stage` for command `prog_set_stage`: invalid type: boolean `true`, expected a string"},
      // Of two bad arguments only the first in parameter order is named.
      {"prog_set_stage",
       {{"songId", "x"}, {"stage", 3}},
       "invalid args `songId` for command `prog_set_stage`: invalid type: string \"x\", expected i64"},
      {"setup_set_flag",
       {{"key", "phone_on"}, {"on", 1}},
       "invalid args `on` for command `setup_set_flag`: invalid type: integer `1`, expected a boolean"},
      {"lists",
       {{"ids", {1, "2"}}, {"names", Json::array()}},
       "invalid args `ids` for command `lists`: invalid type: string \"2\", expected i64"},
      {"lists",
       {{"ids", Json::array()}, {"names", "a"}},
       "invalid args `names` for command `lists`: invalid type: string \"a\", expected a sequence"},
      {"patch",
       {{"id", 1}, {"patch", Json::array()}},
       "invalid args `patch` for command `patch`: invalid type: sequence, expected a map"},
      {"two_numbers",
       {{"count", 1}, {"ratio", "1.5"}},
       "invalid args `ratio` for command `two_numbers`: invalid type: string \"1.5\", expected f64"},
  };
  for (const auto& c : cases) {
    auto r = app.call(c.command, c.args);
    ASSERT_FALSE(r) << c.command << " " << c.args;
    EXPECT_EQ(r.error(), c.error);
  }
  // No refused call may have entered set_stage, not even the one whose songId was valid and whose
  // stage was wrong.
  EXPECT_EQ(stage_runs, 0);
}

TEST_F(DispatchTest, MissingKeysNameTheFirstMissingOneAndSnakeCaseIsNotRead) {
  struct Case {
    const char* command;
    Json args;
    std::string error;
  } cases[] = {
      {"setup_set_flag",
       {{"key", "phone_on"}},
       "invalid args `on` for command `setup_set_flag`: command setup_set_flag missing required key on"},
      {"prog_set_stage", Json::object(),
       "invalid args `songId` for command `prog_set_stage`: command prog_set_stage missing required key "
       "songId"},
      {"prog_set_stage",
       {{"song_id", 12}, {"stage", "Mixdown"}},
       "invalid args `songId` for command `prog_set_stage`: command prog_set_stage missing required key "
       "songId"},
      {"any_value", Json::object(),
       "invalid args `value` for command `any_value`: command any_value missing required key value"},
      // An argument object that is not an object has no keys at all.
      {"setup_set_flag", Json::array({"phone_on", true}),
       "invalid args `key` for command `setup_set_flag`: command setup_set_flag missing required key key"},
  };
  for (const auto& c : cases) {
    auto r = app.call(c.command, c.args);
    ASSERT_FALSE(r) << c.command << " " << c.args;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(DispatchTest, AcceptsWhatFitsAndIgnoresKeysNoParameterNames) {
  // Optional parameters accept a missing key as well as null. With song_id the misspelt key is
  // ignored and songId counts as missing, so the answer is null and not 12. A float parameter also
  // takes an integer: ratio 12 arrives as 12.0.
  struct Case {
    const char* command;
    Json args;
    Json result;
  } cases[] = {
      {"open_notes_window", Json::object(), nullptr},
      {"open_notes_window", {{"songId", nullptr}}, nullptr},
      {"open_notes_window", {{"song_id", 12}}, nullptr},
      {"open_notes_window", {{"songId", 12}}, 12},
      {"two_numbers", {{"count", -3}, {"ratio", 12}}, Json::array({-3, 12.0})},
      {"two_numbers",
       {{"count", 9223372036854775807ll}, {"ratio", 0.25}, {"extra", {1, 2}}},
       Json::array({9223372036854775807ll, 0.25})},
      {"lists",
       {{"ids", Json::array()}, {"names", {"a", "b"}}},
       {{"ids", Json::array()}, {"names", {"a", "b"}}}},
      {"patch",
       {{"id", 4}, {"patch", {{"b", 1}, {"a", {1}}}}},
       {{"id", 4}, {"patch", {{"a", {1}}, {"b", 1}}}}},
      {"any_value", {{"value", nullptr}}, {{"value", nullptr}}},
      {"any_value", {{"value", {{"x", "y"}}}}, {{"value", {{"x", "y"}}}}},
      {"setup_set_flag", {{"key", "k"}, {"on", true}, {"x", 1}}, nullptr},
      // Injected parameters never come from the argument object.
      {"calling_window", {{"window", "notes"}}, "main"},
  };
  for (const auto& c : cases) {
    auto r = app.call(c.command, c.args);
    ASSERT_TRUE(r) << c.command << " " << c.args << ": " << r.error();
    EXPECT_EQ(*r, c.result) << c.command << " " << c.args;
  }
}

TEST_F(DispatchTest, NamesMatchExactly) {
  for (const char* name : {"Prog_set_stage", "PROG_SET_STAGE", "prog_set_stage ", "progSetStage", ""}) {
    bool answered = false;
    // An unknown name is reported by the false return alone and the callback isn't called, so a
    // caller that waits on the callback must check the return value. The "not found" text below is
    // what app.call gives in that case.
    EXPECT_FALSE(app.dispatcher().dispatch(Call{.name = name}, [&](Answer) { answered = true; })) << name;
    EXPECT_FALSE(answered);
    EXPECT_EQ(app.call(name).error(), fmt::format("Command {} not found", name));
  }
}

TEST_F(DispatchTest, BytesPayloadFailsForEveryArgument) {
  // The answer arrives through a callback, so the promise carries it back and get() waits for it.
  // Checking the dispatch result first matters, because a refused call would never fill the
  // promise.
  std::promise<Answer> done;
  ASSERT_TRUE(app.dispatcher().dispatch(Call{.name = "setup_set_flag", .args = nullptr, .bytes = true},
                                        [&](Answer a) { done.set_value(std::move(a)); }));
  EXPECT_EQ(
      done.get_future().get().error(),
      "invalid args `key` for command `setup_set_flag`: command setup_set_flag expected a value for key key "
      "but the IPC call used a bytes payload");
  // A command without arguments does not care how they came.
  std::promise<Answer> none;
  app.dispatcher().dispatch(Call{.name = "nothing", .args = nullptr, .bytes = true},
                            [&](Answer a) { none.set_value(std::move(a)); });
  EXPECT_TRUE(none.get_future().get().has_value());
}

TEST_F(DispatchTest, InjectedStateMustBeRegistered) {
  EXPECT_EQ(
      app.call("count_songs").error(),
      "state not managed for field `lib` on command `count_songs`. You must call `.manage()` before using "
      "this command");
  // The path is supplied and still the call fails, so a valid argument doesn't make up for missing
  // state.
  EXPECT_EQ(app.call("with_app", {{"path", "p"}}).error(),
            "state not managed for field `lib` on command `with_app`. You must call `.manage()` before using "
            "this command");
  EXPECT_EQ(app.call("det_song").error(),
            "state not managed for field `det` on command `det_song`. You must call `.manage()` before using "
            "this command");
  EXPECT_EQ(
      app.call("tray_title", {{"title", "t"}}).error(),
      "state not managed for field `state` on command `tray_title`. You must call `.manage()` before using "
      "this command");

  app.open_library();
  app.manage(std::make_shared<Mutex<Detected>>(Detected{"Song A"}));
  // The test keeps its own pointer to the registered state, so it can read below what the handler
  // wrote.
  auto tray = std::make_shared<Mutex<Tray>>();
  app.manage(tray);
  // The lib key in the arguments has no effect: the injected library is used, and its songs table
  // is empty.
  EXPECT_EQ(app.call("count_songs", {{"lib", 5}}).value(), 0);
  EXPECT_EQ(app.call("with_app", {{"path", "p"}}).value(),
            (Json{{"dir", app.data_dir().string()}, {"lib", true}, {"path", "p"}}));
  EXPECT_EQ(app.call("det_song").value(), "Song A");
  EXPECT_TRUE(app.call("tray_title", {{"title", "⏱ 12:00"}}));
  EXPECT_EQ(tray->lock()->title, "⏱ 12:00");
}

TEST_F(DispatchTest, CallingWindowIsInjected) {
  EXPECT_EQ(app.call("calling_window", Json::object(), "main").value(), "main");
  // A label without a window fails before the handler can answer. Once the window has been
  // created, the same call succeeds.
  EXPECT_EQ(app.call("calling_window", Json::object(), "notes").error(), "window `notes` not found");
  host::WindowSpec notes;
  notes.label = "notes";
  ASSERT_TRUE(app.create_window(notes));
  EXPECT_EQ(app.call("calling_window", Json::object(), "notes").value(), "notes");
}

TEST_F(DispatchTest, AnswersKeepRecordOrderAndSortDynamicMaps) {
  // Turns an answer into its final text, because comparing JSON values wouldn't reveal the order
  // of the keys. Errors get a prefix, so they can't pass for a normal answer.
  auto text = [&](const char* name, Json args = Json::object()) {
    auto f = app.send(name, std::move(args)).get();
    return f ? dump(*f) : "error: " + f.error();
  };
  EXPECT_EQ(text("record_answer"), R"({"zeta":"z","alpha":1})");
  EXPECT_EQ(text("record_list"), R"([{"zeta":"a","alpha":1},{"zeta":"b","alpha":2}])");
  EXPECT_EQ(text("map_answer"), R"({"alpha":2,"zeta":1})");
  EXPECT_EQ(text("nothing"), "null");
  EXPECT_EQ(text("failing"), "error: disk full");
  EXPECT_EQ(text("maybe", {{"some", true}}), R"("x")");
  EXPECT_EQ(text("maybe", {{"some", false}}), "null");
  EXPECT_EQ(text("written"), R"({"text":"a \"quoted\" line\n"})");
  EXPECT_EQ(text("written_list"), R"([{"text":"a"},{"text":"b"}])");
  EXPECT_EQ(text("written_none"), "[]");
  EXPECT_EQ(text("written_failing"), "error: database is locked");
  EXPECT_EQ(text("kept"), R"({"kept":true})");
  auto k = app.send("kept", Json::object()).get();
  ASSERT_TRUE(k) << k.error();
  // Compares shared pointers, not characters, so an equal text in another allocation would fail.
  EXPECT_EQ(std::move(*k).shared(), kept_text) << "the kept text itself, not a copy";
}

TEST_F(DispatchTest, EachKindRunsOnItsThread) {
  EXPECT_EQ(app.call("on_main").value(), true);
  // The same function answers here as in the line above, so the false comes from the kind alone:
  // async and blocking commands run off the main thread.
  EXPECT_EQ(app.call("on_main_async").value(), false);
  EXPECT_EQ(app.call("on_main_blocking").value(), false);
}

TEST_F(DispatchTest, FaultInBlockingBodyBecomesAnErrorAndTheProgramGoesOn) {
  auto r = app.call("blocking_fault", {{"what", "bad index"}});
  ASSERT_FALSE(r);
  // The error must name both the command and the exception's own text. The calls that follow show
  // that blocking and main commands still get answers after the throw.
  EXPECT_NE(r.error().find("blocking_fault"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("bad index"), std::string::npos) << r.error();
  EXPECT_EQ(app.call("blocking_ok").value(), "fine");
  EXPECT_EQ(app.call("quick_main").value(), "quick");
}

TEST_F(DispatchTest, LongMainCommandHoldsLaterMainCommandsButNotAsyncOnes) {
  // A new latch for this test, set before hold is sent because the handler waits on it at once.
  release = std::make_unique<std::latch>(1);
  auto held = app.send("hold");
  auto later_main = app.send("quick_main");
  auto async = app.send("quick_async");
  auto blocking = app.send("quick_blocking");
  // The limit of ten seconds turns a dispatcher that queues these behind hold into a failed test,
  // where a plain get() would wait forever.
  ASSERT_EQ(async.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(blocking.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(dump(async.get().value()), "\"quick\"");
  EXPECT_EQ(dump(blocking.get().value()), "\"quick\"");
  // Still waiting after 200 ms shows that quick_main is stuck behind hold, as it would otherwise
  // answer at once.
  EXPECT_EQ(later_main.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Must come before either get() below: both answers depend on the main thread being released.
  release->count_down();
  EXPECT_EQ(dump(held.get().value()), "\"held\"");
  EXPECT_EQ(dump(later_main.get().value()), "\"quick\"");
}

TEST_F(DispatchTest, MainCommandsRunOneAtATimeInArrivalOrder) {
  order.clear();
  max_running = 0;
  std::vector<std::future<Answer>> answers;
  // The calls are sent without waiting for answers in between, so they can pile up and would show
  // any reordering or overlap.
  for (int i = 0; i < 50; ++i) answers.push_back(app.send("step", {{"n", i}}));
  // Waiting for every answer first means the handlers have made their entries, so order can then
  // be read without its mutex.
  for (auto& a : answers) ASSERT_TRUE(a.get());
  std::vector<std::int64_t> want(50);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(order, want);
  // Exactly 1 means that the bodies ran and that no two of them were active together.
  EXPECT_EQ(max_running, 1);
}

}  // namespace

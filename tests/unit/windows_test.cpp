/*
 * Drives the tray, shortcuts, notes window, mini mode and data commands against a test
 * application, then reads back its tray, windows, emitted events and exit code. Most tests begin
 * from a fixture with the shared state, shortcuts and tray in place; those about a missing tray, a
 * taken shortcut or the data commands build a plain application instead. Tray clicks, key presses
 * and commands reach the shell by separate ways, so the tests mix them and compare the results.
 * The shared state has to be managed before the tray or its commands use it.
 */
#include "shell/windows.h"

#include "core/fileio.h"
#include "shell/commands.h"
#include "test_app.h"

using namespace keldrin;
using keldrin::testing::TestApp;
using shell::Kind;

namespace {
std::vector<shell::Command> table() { return shell::commands(); }

// An application as start-up leaves it: shared state, shortcuts and the tray in place.
struct Started : TestApp {
  Started() : TestApp(table()) {
    manage(std::make_shared<Mutex<shell::TrayState>>());
    manage(std::make_shared<Mutex<shell::DetectItem>>());
    on_main([this] {
      // Registration comes before the tray is built because the menu texts name the shortcuts that
      // could not be taken.
      shell::register_shortcuts(*this);
      // The assertion sits in the lambda since it returns on failure, which a constructor can't do
      // with a value. It leaves only the lambda, so a test still starts after a failed build.
      ASSERT_TRUE(shell::build_tray(*this));
    });
  }
  // Lists shortcut events in order, adding "@" and the window's name when one window was
  // addressed: "done" sent to every window stays "done", sent to "notes" it becomes "done@notes".
  // Comparing with bare names therefore also checks that the events went to every window.
  std::vector<std::string> shortcut_events() {
    std::vector<std::string> out;
    for (auto& e : events())
      if (e.event == "shortcut")
        out.push_back(e.payload.get<std::string>() + (e.window.empty() ? "" : "@" + e.window));
    return out;
  }
  // Captures `id` by reference, so it relies on the main-thread call finishing before it returns.
  void click(const std::string& id) {
    on_main([&] { tray()->on_click(id); });
  }
};
}  // namespace

TEST(Tray, BuiltWithTitleTooltipAndTheNineItems) {
  Started app;
  auto t = app.tray();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->spec.id, "keldrin");
  EXPECT_EQ(t->title, "⏱ Varnel");
  EXPECT_EQ(t->spec.tooltip, "Varnel OS");
  struct {
    std::string id, text;
    bool enabled;
  } want[] = {{"start_detected", "No song detected in Ableton", false},
              {"", "", true},
              {"show", "Show Varnel", true},
              {"done", "Done  Ctrl+Alt+Enter", true},
              {"pause", "Pause / Resume  Ctrl+Alt+Space", true},
              {"mini", "Toggle Mini Mode  Ctrl+Alt+M", true},
              {"notes", "Notes Window  Ctrl+Alt+N", true},
              {"", "", true},
              {"quit", "Quit", true}};
  // A wrong count ends the test here, before the loop can index past the end of the menu.
  ASSERT_EQ(t->spec.menu.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(t->spec.menu[i].id, want[i].id) << i;
    EXPECT_EQ(t->spec.menu[i].text, want[i].text) << i;
    // Entries without an id have only their empty id and text compared; the `enabled` value in
    // their rows is a filler.
    if (!want[i].id.empty()) {
      EXPECT_EQ(t->spec.menu[i].enabled, want[i].enabled) << i;
    }
  }
}

TEST(Tray, TitleAndDetectedItemFollowTheCommands) {
  Started app;
  ASSERT_TRUE(app.call("set_tray_title", {{"title", "⏱ 12:04 · Mix"}}));
  EXPECT_EQ(app.tray()->title, "⏱ 12:04 · Mix");

  // Held across all the cases below, so the commands must change this very item rather than put a
  // new one in its place.
  auto item = app.tray()->items.at("start_detected");
  // The rows run in order: the null row has to undo what the first one set. An empty string still
  // counts as a song and enables the item, with nothing between the quotes; only null brings back
  // the idle text.
  struct {
    Json label;
    std::string text;
    bool enabled;
  } cases[] = {{"Night Drive", "▶ Start session on “Night Drive”", true},
               {nullptr, "No song detected in Ableton", false},
               {"", "▶ Start session on “”", true}};
  for (auto& c : cases) {
    ASSERT_EQ(*app.call("set_tray_detected", {{"label", c.label}}), nullptr);
    EXPECT_EQ(item->text, c.text);
    EXPECT_EQ(item->enabled, c.enabled);
  }
  // The last row left the item enabled, so the check below sees a real change.
  ASSERT_TRUE(app.call("set_tray_detected", Json::object()));  // a missing key is null
  EXPECT_FALSE(item->enabled);
}

TEST(Tray, CommandsBeforeTheTrayExistsChangeNothingAndSucceed) {
  TestApp app(table());
  app.manage(std::make_shared<Mutex<shell::TrayState>>());
  app.manage(std::make_shared<Mutex<shell::DetectItem>>());
  EXPECT_EQ(*app.call("set_tray_title", {{"title", "x"}}), nullptr);
  EXPECT_EQ(*app.call("set_tray_detected", {{"label", "x"}}), nullptr);
}

TEST(Tray, ClicksAndShortcutsEmitTheSameEventsToEveryWindow) {
  Started app;
  // "bogus" has no counterpart in the expected list: an unknown id must emit nothing.
  for (auto id : {"done", "pause", "mini", "start_detected", "bogus"}) app.click(id);
  // The notes shortcut is left out because it opens or closes a window instead of emitting an
  // event. The other three follow the four clicks, and the extra Return makes eight events in all.
  for (auto& s : shell::shortcuts)
    if (s.action != "notes") {
      ASSERT_TRUE(app.press(std::string(s.accelerator)));
    }
  ASSERT_TRUE(app.press("<Control><Alt>Return"));  // twice: no state between presses
  EXPECT_EQ(app.shortcut_events(), (std::vector<std::string>{"done", "pause", "mini", "start_detected",
                                                             "done", "pause", "mini", "done"}));

  EXPECT_EQ(app.shortcuts().size(), 4u);
  // Checked before the click so that the exit code can only come from "quit".
  EXPECT_FALSE(app.exit_code());
  app.click("quit");
  EXPECT_EQ(app.exit_code(), 0);
}

TEST(Tray, ShowBringsBackTheHiddenMainWindow) {
  Started app;
  auto main = app.test_window("main");
  main->hide();
  app.click("show");
  EXPECT_TRUE(main->visible);
  auto calls = main->calls();
  // Only the last three calls count, in this order; whatever the window recorded earlier is
  // ignored.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"show", "unminimize", "focus"}));
}

TEST(Shortcuts, OneTakenElsewhereIsReportedAndTheRestFollow) {
  TestApp app(table());
  app.manage(std::make_shared<Mutex<shell::TrayState>>());
  app.manage(std::make_shared<Mutex<shell::DetectItem>>());
  // Taking the key through the same application first makes the shell's own registration of it
  // fail.
  ASSERT_TRUE(app.register_shortcut("<Control><Alt>space", [] {}));  // held by "another program"
  ::testing::internal::CaptureStderr();
  app.on_main([&] { shell::register_shortcuts(app); });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("could not register shortcut <Control><Alt>space: ")) << err;
  // One line feed means one message, so the other three shortcuts reported nothing.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  auto keys = app.shortcuts();
  for (auto k : {"<Control><Alt>Return", "<Control><Alt>m", "<Control><Alt>n"})
    EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k;

  // The tray menu says which key does nothing here, and only that one.
  app.on_main([&] { ASSERT_TRUE(shell::build_tray(app)); });
  std::vector<std::string> texts;
  for (const auto& e : app.tray()->spec.menu) texts.push_back(e.text);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Pause / Resume  Ctrl+Alt+Space (taken by another program)"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Done  Ctrl+Alt+Enter"), texts.end());
}

TEST(NotesWindow, OpensOnceThenSendsTheSongToItOnly) {
  Started app;
  ASSERT_EQ(*app.call("open_notes_window", {{"songId", 12}}), nullptr);
  auto notes = app.test_window("notes");
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->spec.page, "notes.html?song=12");
  EXPECT_EQ(notes->spec.title, "Notes");
  EXPECT_EQ(std::tie(notes->spec.width, notes->spec.height, notes->spec.min_width, notes->spec.min_height),
            std::make_tuple(360, 480, 280, 220));
  EXPECT_TRUE(notes->spec.always_on_top);
  EXPECT_TRUE(notes->floating);
  // The first opening carries the song in the page address, so no event is needed.
  EXPECT_TRUE(app.events().empty());

  // Three more calls on the open window: only the one with a number sends an event, while null and
  // a missing key just focus it. That gives one event and three focus calls below.
  ASSERT_TRUE(app.call("open_notes_window", {{"songId", 15}}));
  ASSERT_TRUE(app.call("open_notes_window", {{"songId", nullptr}}));
  ASSERT_TRUE(app.call("open_notes_window", Json::object()));
  EXPECT_EQ(app.test_window("notes"), notes) << "no second window";
  auto ev = app.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].window, "notes");
  EXPECT_EQ(ev[0].event, "notes-song");
  EXPECT_EQ(ev[0].payload, 15);
  auto calls = notes->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "focus"), 3);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "unminimize"), 0);

  // A fraction is refused with an error naming the argument, not rounded to a song.
  auto r = app.call("open_notes_window", {{"songId", 12.5}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("invalid args `songId` for command `open_notes_window`: ")) << r.error();
}

TEST(NotesWindow, ToggleClosesAVisibleWindowAndOpensAFreshOne) {
  Started app;
  app.click("notes");
  auto first = app.test_window("notes");
  ASSERT_TRUE(first);
  // Opened from the tray there is no song, so the page has no query.
  EXPECT_EQ(first->spec.page, "notes.html");
  app.click("notes");
  EXPECT_TRUE(first->closed);
  ASSERT_TRUE(app.press("<Control><Alt>n"));
  auto second = app.test_window("notes");
  // The key must open a new window, not bring back the closed one.
  ASSERT_NE(second, first);
  EXPECT_EQ(second->spec.page, "notes.html");
  EXPECT_EQ(second->width, 360);

  // A notes window that is open but hidden is shown rather than closed.
  second->visible = false;
  ASSERT_TRUE(app.press("<Control><Alt>n"));
  EXPECT_FALSE(second->closed);
  EXPECT_TRUE(second->visible);
  // Neither the clicks nor the presses on notes may reach the pages as shortcut events.
  EXPECT_TRUE(app.shortcut_events().empty());
}

TEST(MiniMode, SizesTheCallingWindowAndFloatsIt) {
  Started app;
  auto main = app.test_window("main");
  // With no window named, the call counts as coming from "main".
  ASSERT_TRUE(app.call("set_mini", {{"on", true}}));
  EXPECT_EQ(std::tie(main->width, main->height, main->on_top, main->floating),
            std::make_tuple(360, 190, true, true));
  ASSERT_TRUE(app.call("set_mini", {{"on", false}}));
  EXPECT_EQ(std::tie(main->width, main->height, main->on_top, main->floating),
            std::make_tuple(1200, 780, false, false));

  ASSERT_TRUE(app.call("open_notes_window"));
  // The third argument names the calling window, and the command acts on that one.
  ASSERT_TRUE(app.call("set_always_on_top", {{"on", false}}, "notes"));
  EXPECT_FALSE(app.test_window("notes")->on_top);
  EXPECT_EQ(main->on_top, false);
  EXPECT_TRUE(app.test_window("notes")->floating) << "set_always_on_top changes nothing else";
}

TEST(DataCommands, RoundTripThroughTheTable) {
  TestApp app(table());
  // Before anything is saved, loading succeeds with an empty string rather than an error.
  EXPECT_EQ(*app.call("load_data"), "");
  ASSERT_EQ(*app.call("save_data", {{"json", "{\"a\":\"ü\"}"}}), nullptr);
  EXPECT_EQ(*app.call("load_data"), "{\"a\":\"ü\"}");
  ASSERT_EQ(*app.call("ui_log", {{"line", "hello"}}), nullptr);
  auto log = read_file(app.data_dir() / "ui-debug.log");
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->ends_with(" hello\n"));
  // The time varies, so only the length is compared: 12 characters of time, a space, "hello" and
  // the line feed make 19. It also shows that the log holds this one line.
  EXPECT_EQ(log->size(), std::string("00:00:00.000 hello\n").size());
  auto idle = app.call("idle_secs");
  // The value depends on the machine, so only its type is checked.
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->is_number());
}

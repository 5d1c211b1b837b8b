// The tray, shortcuts and windows as keldrin-web records them, through its real HTTP interface.
#include <gtest/gtest.h>

#include <future>

#include "core/json.h"
#include "web_process.h"

using namespace keldrin;
using keldrin::testing::WebProcess;

namespace {
// Fetches the program's recorded calls afresh each time and keeps those of one kind, or all of
// them when `kind` is empty. Order is kept, so `back()` is the latest call. A body that doesn't
// parse gives an empty array; the program must be running to answer.
Json calls_of(const WebProcess& web, std::string_view kind = {}) {
  auto all = parse_json(web.client().Get("/test/calls")->body);
  Json out = Json::array();
  if (all)
    for (auto& c : *all)
      if (kind.empty() || c["call"] == kind) out.push_back(c);
  return out;
}
}  // namespace

TEST(WindowsWeb, StartUpBuildsTheTrayAndRegistersTheShortcuts) {
  TempDir home;
  WebProcess web(home, {{"KELDRIN_TEST_DIALOGS", "1"}});  // also opens /test/calls
  // The port stays 0 when the announce line is missing or has another form; the program's stderr
  // then says why.
  ASSERT_NE(web.port(), 0) << web.stderr_text();
  // No command has been sent yet, so these calls come from start-up alone.
  auto trays = calls_of(web, "create_tray");
  ASSERT_EQ(trays.size(), 1u);
  EXPECT_EQ(trays[0]["id"], "keldrin");
  EXPECT_EQ(trays[0]["title"], "⏱ Varnel");
  EXPECT_EQ(trays[0]["tooltip"], "Varnel OS");
  ASSERT_EQ(trays[0]["menu"].size(), 9u);
  EXPECT_EQ(trays[0]["menu"][0],
            (Json{{"id", "start_detected"}, {"text", "No song detected in Ableton"}, {"enabled", false}}));
  EXPECT_EQ(trays[0]["menu"][8]["id"], "quit");

  Json keys = Json::array();
  for (auto& c : calls_of(web, "register_shortcut")) keys.push_back(c["accelerator"]);
  // Arrays compare in order, so this fixes the order of registration too.
  EXPECT_EQ(keys,
            (Json{"<Control><Alt>Return", "<Control><Alt>space", "<Control><Alt>m", "<Control><Alt>n"}));

  EXPECT_EQ(web.ipc("set_tray_title", {{"title", "⏱ 00:25 · Mix"}}), (std::pair<int, Json>{200, nullptr}));
  EXPECT_EQ(web.ipc("set_tray_detected", {{"label", "Night Drive"}}).first, 200);
  EXPECT_EQ(calls_of(web, "set_tray_title").back()["title"], "⏱ 00:25 · Mix");
  // One command makes two calls on the menu item, one for its text and one to enable it.
  EXPECT_EQ(calls_of(web, "set_menu_text").back()["text"], "▶ Start session on “Night Drive”");
  EXPECT_EQ(calls_of(web, "set_menu_enabled").back()["on"], true);
}

TEST(WindowsWeb, NotesWindowMiniModeAndTheDataFile) {
  TempDir home;
  WebProcess web(home, {{"KELDRIN_TEST_COMMANDS", "1"}, {"KELDRIN_TEST_DIALOGS", "1"}});
  ASSERT_NE(web.port(), 0) << web.stderr_text();
  EXPECT_EQ(web.client().Get("/notes.html")->status, 200);

  ASSERT_EQ(web.ipc("open_notes_window", {{"songId", 12}}).first, 200);
  auto created = calls_of(web, "create_window");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["window"], "notes");
  EXPECT_EQ(created[0]["page"], "notes.html?song=12");
  // The numbers are wrapped in Json so that both tuples hold the same types.
  EXPECT_EQ(std::make_tuple(created[0]["width"], created[0]["height"], created[0]["alwaysOnTop"]),
            std::make_tuple(Json(360), Json(480), Json(true)));

  // The second opening sends the song to the notes window alone.
  std::promise<void> main_ready, notes_ready;
  auto listen = [&](std::string query, std::promise<void>& ready) {
    // Takes `query` by value because the thread outlives this call; `web` and `ready` live until
    // the test ends.
    return std::async(std::launch::async, [&web, query, &ready] {
      auto c = web.client();
      std::string got;
      bool signalled = false;
      c.Get(("/events" + query).c_str(), [&](const char* d, std::size_t n) {
        // Chunks may split a marker, so the searches run over all the text so far.
        got.append(d, n);
        // A promise can be set only once; a second `set_value` would throw.
        if (!signalled && got.find(": connected") != std::string::npos) signalled = true, ready.set_value();
        // Returning false ends the otherwise open stream and lets the thread finish.
        return got.find("event: last") == std::string::npos;
      });
      return got;
    });
  };
  auto main_events = listen("", main_ready), notes_events = listen("?window=notes", notes_ready);
  // Both streams must be connected before the song is sent, or a listener could miss it.
  main_ready.get_future().wait();
  notes_ready.get_future().wait();
  ASSERT_EQ(web.ipc("open_notes_window", {{"songId", 15}}).first, 200);
  // Sent after the song and to both streams, it marks the point by which a song event would have
  // arrived. Its absence from the main stream is then a real result, not a matter of timing.
  ASSERT_EQ(web.ipc("test_emit", {{"event", "last"}, {"payload", nullptr}}).first, 200);
  auto m = main_events.get(), n = notes_events.get();
  EXPECT_EQ(m.find("notes-song"), std::string::npos) << m;
  EXPECT_NE(n.find("event: notes-song\ndata: 15\n\n"), std::string::npos) << n;
  EXPECT_EQ(calls_of(web, "create_window").size(), 1u);

  ASSERT_EQ(web.ipc("set_mini", {{"on", true}}).first, 200);
  auto sizes = calls_of(web, "set_inner_size");
  ASSERT_FALSE(sizes.empty());
  // Without a window header the command acts on "main"; the header below makes it act on "notes".
  EXPECT_EQ(sizes.back(),
            (Json{{"call", "set_inner_size"}, {"window", "main"}, {"width", 360}, {"height", 190}}));
  ASSERT_EQ(web.ipc("set_mini", {{"on", false}}, {{"X-Keldrin-Window", "notes"}}).first, 200);
  EXPECT_EQ(calls_of(web, "set_inner_size").back()["window"], "notes");

  // Holds accented and four-byte characters, which must survive JSON, HTTP and the file unchanged.
  const std::string doc = R"({"settings":{"artistName":"Zoë 🎛"},"presets":[]})";
  EXPECT_EQ(web.ipc("load_data"), (std::pair<int, Json>{200, ""}));
  EXPECT_EQ(web.ipc("save_data", {{"json", doc}}).first, 200);
  EXPECT_EQ(web.ipc("load_data"), (std::pair<int, Json>{200, doc}));
  EXPECT_EQ(web.ipc("idle_secs").second.is_number(), true);
}

// Rendering hook versions in the real web program with the real ffmpeg: the files as ffprobe and
// tesseract read them back, the stored versions, and the description worker that follows a render
// when an AI key is stored (against the messages stand-in); a render killed half way.
#include <gtest/gtest.h>
#include <signal.h>

#include <date/date.h>
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "content/secrets.h"
#include "content/text_keys.h"
#include "core/base64.h"
#include "core/db.h"
#include "core/fileio.h"
#include "core/local_time.h"
#include "core/process.h"
#include "core/text.h"
#include "fakes/ai_messages.h"
#include "keyring.h"
#include "platform/keychain.h"
#include "platform/ocr.h"
#include "sh.h"
#include "test_util.h"
#include "web_events.h"
#include "web_process.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using fakes::AiMessages;
using Reply = AiMessages::Reply;
using namespace std::chrono_literals;

// Shared by the commands this file runs through sh: five minutes leave room for encodes on a
// loaded machine.
process::Options long_wait() {
  process::Options o;
  o.timeout = std::chrono::minutes(5);
  return o;
}

std::string sh(const std::string& cmd) { return testing::sh(cmd, long_wait()); }
// The quotes keep spaces in a path together as one shell argument. A path that itself holds a
// single quote would end the quoting early.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// A hook as the page draws it: white letters with a black outline on a transparent full frame.
std::string hook_png(const fs::path& file, const std::string& text, int width) {
  // drawtext needs a font file rather than a family name, so fontconfig resolves the bold
  // sans-serif first.
  const std::string font = text::trim(sh("fc-match -f '%{file}' 'sans-serif:bold'"));
  // Sizes follow from the width by integer division, so the hook looks alike at each scale: 1440
  // gives a 1440x2560 frame, 120 px letters and an 8 px border; 720 gives 1280 high, 60 px and 4
  // px. The text sits inside quotes within the filter, so hooks here must avoid quotes and other
  // filter syntax.
  sh(fmt::format("ffmpeg -v error -y -f lavfi -i color=c=black@0:s={0}x{1},format=rgba -vf "
                 "\"drawtext=fontfile='{2}':text='{3}':fontcolor=white:borderw={4}:bordercolor=black:"
                 "fontsize={5}:x=(w-tw)/2:y=h*0.3\" -frames:v 1 {6}",
                 width, width * 16 / 9, font, text, width / 180, width / 12, q(file)));
  // An unreadable file gives a data URL with an empty payload, so a failure surfaces later, in the
  // render.
  auto bytes = read_file(file);
  return "data:image/png;base64," + base64::encode(bytes ? *bytes : std::string());
}

// What the program's own reader finds on the frame at 1 s. The command-line reader lays out the
// whole page first and, on some gradients, finds no text at all where the hook stands clear.
std::string read_frame(ocr::Reader& reader, const fs::path& video, const fs::path& png) {
  // Placing -ss before -i seeks in the input, so the video has to be longer than one second.
  sh(fmt::format("ffmpeg -v error -y -ss 1 -i {} -frames:v 1 {}", q(video), q(png)));
  // A failed reading becomes ordinary text, which scores low against a hook and shows up in the
  // failure message.
  return reader.read(png.string()).value_or("(no reading)");
}

std::string probe(const fs::path& f) {
  // nw=1 drops the section wrappers and leaves plain key=value lines, so tests can search for
  // "width=1440". Duration is requested for the format only, which keeps "duration=" unambiguous.
  return sh("ffprobe -v error -show_entries stream=codec_name,width,height,r_frame_rate -show_entries "
            "format=duration -of default=nw=1 " + q(f));
}

// A render can take minutes on a busy machine: the same call as `ipc` with a long wait.
std::pair<int, Json> render(const testing::WebProcess& web, const Json& args) {
  auto c = web.client();
  c.set_read_timeout(600, 0);
  auto r = c.Post("/ipc/content_render", dump(args), "application/json");
  // A broken connection gives status 0 and null, which the kill test runs into on purpose. A body
  // that is not JSON comes back as a JSON string, so a failed status check can still print it.
  if (!r) return {0, nullptr};
  auto body = parse_json(r->body);
  return {r->status, body ? *body : Json(r->body)};
}

class RenderProgram : public ::testing::Test {
 protected:
  // The keyring must be ready before the key is removed. The removal matters because one test
  // stores a key, and the other must not start with it.
  void SetUp() override {
    ASSERT_TRUE(testing::PrivateKeyring::get().ok());
    ASSERT_TRUE(keychain::remove(std::string(content::kAiKeyService) + " (test)", "api-token"));
  }
};

// Renders the same video and hooks three times against one database: with no key, with a key and a
// good reply, and with a key and a failing service. Each stage builds on the rows and settings
// left by the one before.
TEST_F(RenderProgram, HooksAreBurnedAndStoredAndDescriptionsFollow) {
  TempDir home;
  const fs::path source = home / "cut.mp4";
  // The source is 1080x1920 at 30 frames a second, while the checks below expect 1440x2560 at 60,
  // so a plain copy of the input cannot pass. The sine track is there for the audio check.
  sh(fmt::format("ffmpeg -v error -y -f lavfi -i gradients=s=1080x1920:r=30:d=6:c0=0x203048:c1=0x486078:x0=0:y0=0:x1=1080:y1=1920:speed=0.002 "
                 "-f lavfi -i sine=f=330:d=6 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest {}",
                 q(source)));
  const std::vector<std::string> hooks = {"Wait for the drop", "Made this at 3am"};
  std::vector<std::string> pngs;
  for (std::size_t i = 0; i < hooks.size(); ++i)
    pngs.push_back(hook_png(home / fmt::format("hook{}.png", i + 1), hooks[i], 1440));

  testing::WebProcess web(home, {{"KELDRIN_TEST_COMMANDS", "1"}});
  ASSERT_GT(web.port(), 0) << web.stderr_text();
  // Starts as a failure so that a missing database reports a readable error. The search comes
  // after the port check, once the program is up.
  Result<db::Connection> db = fail("no library.db");
  for (auto& e : fs::recursive_directory_iterator(home / "data"))
    if (e.path().filename() == "library.db") db = db::Connection::open(e.path());
  ASSERT_TRUE(db) << db.error();
  const fs::path renders = home / "renders";
  ASSERT_EQ(web.ipc("content_set_settings", {{"patch", {{"render_dir", renders.string()}}}}).first, 200);
  ASSERT_TRUE(db->exec(fmt::format(
      "INSERT INTO c_songs(id, title, created_at) VALUES (1, 'Night Drive', 1);"
      "INSERT INTO c_videos(id, source_path, song_id, status, length_sec, created_at) VALUES (1, '{}', 1, 'planned', 6.0, 1);",
      source.string())));
  // Opened before the render so that its events are captured, and after the settings call so that
  // the count below starts from here.
  testing::EventLog events(web);

  auto [status, answer] = render(web, {{"videoId", 1}, {"hooks", hooks}, {"pngs", pngs}});
  ASSERT_EQ(status, 200) << answer.dump();
  const std::string today = date::format("%Y%m%d", local::today());
  // The title "Night Drive" becomes "night-drive", followed by the local date and the version
  // number, one file for each hook in order.
  const std::vector<fs::path> files = {renders / ("night-drive-" + today + "-v1.mp4"),
                                       renders / ("night-drive-" + today + "-v2.mp4")};
  EXPECT_EQ(answer["files"], Json({files[0].string(), files[1].string()}));
  EXPECT_EQ(answer["appended"], false);
  auto reader = ocr::tesseract();
  ASSERT_TRUE(reader->load());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string p = probe(files[i]);
    for (const char* want : {"codec_name=h264", "width=1440", "height=2560", "r_frame_rate=60/1", "codec_name=aac"})
      EXPECT_NE(p.find(want), std::string::npos) << want << "\n" << p;
    const auto at = p.find("duration=");
    ASSERT_NE(at, std::string::npos);
    // "duration=" is nine characters long; stod then stops at the end of the line.
    EXPECT_NEAR(std::stod(p.substr(at + 9)), 6.0, 0.05) << p;
    const std::string seen = read_frame(*reader, files[i], home / fmt::format("frame{}.png", i + 1));
    // 0.6 tolerates misread letters. The low score against the other hook catches swapped
    // overlays; 1 - i finds that other hook because there are exactly two.
    EXPECT_GE(content::hook_sim(seen, hooks[i]), 0.6) << seen;
    EXPECT_LT(content::hook_sim(seen, hooks[1 - i]), 0.3) << seen;
  }
  {
    // Sorting by variant_no lines row i up with hooks[i] and files[i].
    auto st = db->prepare("SELECT x.variant_no, h.text, x.render_path, x.rendered_at IS NOT NULL, x.caption "
                          "FROM c_variants x JOIN c_hooks h ON h.id=x.hook_id WHERE x.video_id=1 ORDER BY 1");
    ASSERT_TRUE(st);
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(*st->step());
      EXPECT_EQ(st->int64(0), static_cast<std::int64_t>(i + 1));
      EXPECT_EQ(st->text(1), hooks[i]);
      EXPECT_EQ(st->text(2), files[i].string());
      EXPECT_EQ(st->int64(3), 1);
      EXPECT_EQ(st->text(4), "");
    }
    EXPECT_FALSE(*st->step());
  }
  EXPECT_EQ(**db->query_text("SELECT status FROM c_videos WHERE id=1"), "inbox");

  // No key: no worker, so no request and no toast.
  AiMessages ai;
  // Setting values are stored as JSON, so the address goes in as a quoted JSON string.
  ASSERT_TRUE(db->execute("INSERT OR REPLACE INTO settings(key, value) VALUES('ai_api_base', ?1)", dump(Json(ai.url()))));
  // An absence cannot be waited for, so a fixed pause gives a worker time to show itself.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(ai.seen().empty());
  auto names = events.since_mark();
  EXPECT_EQ(std::count(names.begin(), names.end(), "content-changed"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "content-toast"), 0);

  // With a key, the worker writes the new versions' descriptions.
  ASSERT_EQ(web.ipc("content_set_ai_key", {{"key", "sk-render-1"}}).first, 200);
  ASSERT_EQ(web.ipc("content_set_settings", {{"patch", {{"render_width", "720"}, {"hashtags", "#nightdrive"}}}}).first,
            200);
  // One reply per render: the first covers both hooks in a single request, the second is kept for
  // the failing render further down.
  ai.script({Reply::text(dump(Json{{"descriptions", {"First line here", "Second line here"}}})),
             Reply::error(500, "api_error", "boom")});
  std::tie(status, answer) = render(web, {{"videoId", 1}, {"hooks", hooks}, {"pngs", pngs}});
  ASSERT_EQ(status, 200) << answer.dump();
  std::string first;
  // The descriptions arrive after the render has answered, so this polls for up to 20 seconds (200
  // times 100 ms). Version 2 is read without another wait, so both captions must be visible
  // together.
  for (int i = 0; i < 200 && first.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    first = **db->query_text("SELECT caption FROM c_variants WHERE video_id=1 AND variant_no=1");
  }
  EXPECT_EQ(first, "First line here\n\n#nightdrive");
  EXPECT_EQ(**db->query_text("SELECT caption FROM c_variants WHERE video_id=1 AND variant_no=2"),
            "Second line here\n\n#nightdrive");

  // The service fails: one toast with its text. A first caption with no opening line leaves the
  // new versions blank, so the worker asks again.
  ASSERT_TRUE(db->exec("UPDATE c_variants SET caption='#nightdrive' WHERE video_id=1"));
  std::tie(status, answer) = render(web, {{"videoId", 1}, {"hooks", hooks}, {"pngs", pngs}});
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_TRUE(events.wait_text("event: content-toast\n", 20s));
  // Leaves time for a second toast, which the search below would then find.
  std::this_thread::sleep_for(500ms);
  const std::string raw = events.raw();
  const auto toast = raw.find("event: content-toast\ndata: ");
  ASSERT_NE(toast, std::string::npos);
  EXPECT_EQ(raw.find("event: content-toast", toast + 1), std::string::npos) << raw;
  // 27 is the length of "event: content-toast\ndata: ", so the slice is the rest of the data line,
  // a JSON string with its quotes.
  EXPECT_EQ(raw.substr(toast + 27, raw.find('\n', toast + 27) - toast - 27), dump(Json("Claude error 500: boom")));
  // One request for each render made with a key: the keyless render sent none, and the error was
  // not retried.
  EXPECT_EQ(ai.seen().size(), 2u);
}

// Whether any process but this one names `needle` on its command line.
bool running_with(const std::string& needle) {
  // With the error code, a /proc that cannot be opened gives an empty loop and the answer false
  // instead of an exception.
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    // Process folders have numeric names. The test's own process is skipped so that it cannot
    // match itself.
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0])) || pid == std::to_string(::getpid())) continue;
    // Arguments are separated by NUL bytes, so the needle has to lie within one argument. A
    // process that ends between the listing and this read is passed over.
    auto cmd = read_file(e.path() / "cmdline");
    if (cmd && cmd->find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST_F(RenderProgram, AKilledRenderLeavesNothingThatLooksFinished) {
  TempDir home;
  const fs::path source = home / "long.mp4", short_source = home / "short.mp4";
  // Twenty seconds of full-size video keep the encoder busy well past the two-second pause before
  // the kill.
  sh(fmt::format("ffmpeg -v error -y -f lavfi -i gradients=s=1080x1920:r=30:d=20:speed=0.002 -f lavfi -i sine=d=20 "
                 "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest {}",
                 q(source)));
  sh(fmt::format("ffmpeg -v error -y -f lavfi -i color=c=gray:s=108x192:r=24:d=1 -c:v libx264 -preset ultrafast {}",
                 q(short_source)));
  const std::string png = hook_png(home / "hook.png", "Wait for the drop", 720);
  const fs::path renders = home / "renders";
  fs::create_directories(renders);
  // Each start uses the same home, so the second program finds the data and the partial file the
  // first one left.
  auto start = [&] {
    return std::make_unique<testing::WebProcess>(home, std::map<std::string, std::string>{{"KELDRIN_TEST_COMMANDS", "1"}});
  };
  auto web = start();
  ASSERT_GT(web->port(), 0) << web->stderr_text();
  Result<db::Connection> db = fail("no library.db");
  for (auto& e : fs::recursive_directory_iterator(home / "data"))
    if (e.path().filename() == "library.db") db = db::Connection::open(e.path());
  ASSERT_TRUE(db) << db.error();
  // The watched folder is the render folder itself, so the later scan looks exactly where the
  // partial file lies.
  ASSERT_TRUE(db->execute("INSERT OR REPLACE INTO settings(key, value) VALUES('content', ?1)",
                          dump(Json{{"render_dir", renders.string()}, {"watch_dir", renders.string()}, {"watch_since", 0}})));
  ASSERT_TRUE(db->exec(fmt::format(
      "INSERT INTO c_songs(id, title, created_at) VALUES (1, 'Night Drive', 1);"
      "INSERT INTO c_videos(id, source_path, song_id, length_sec, created_at) VALUES (1, '{}', 1, 20.0, 1), "
      "(2, '{}', 1, 1.0, 1);",
      source.string(), short_source.string())));

  // The call blocks until the program answers, so it runs on its own thread. Its result is dropped
  // because the kill breaks the connection.
  std::thread call([&] { (void)render(*web, {{"videoId", 1}, {"hooks", Json::array({"Wait for the drop"})}, {"pngs", Json::array({png})}}); });
  std::this_thread::sleep_for(2s);
  // Shows that the kill lands in the middle of a render; without this the checks below could pass
  // with nothing ever started.
  ASSERT_TRUE(running_with(renders.string())) << "ffmpeg is not rendering";
  ::kill(web->pid(), SIGKILL);
  // SIGKILL cannot be caught, so the program gets no chance to clean up. The thread still uses the
  // old process object and must be joined before web is replaced.
  web->wait();
  call.join();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(running_with(renders.string())) << "ffmpeg outlived the program";
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(renders)) names.push_back(e.path().filename().string());
  // The partial carries the finished name behind a leading dot, so substr(1) gives the final name
  // at the end of the test.
  const std::string partial = ".night-drive-" + date::format("%Y%m%d", local::today()) + "-v1.mp4";
  EXPECT_EQ(names, std::vector<std::string>{partial});
  EXPECT_EQ(**db->query_int("SELECT COUNT(*) FROM c_variants"), 0);

  // After a restart a scan of the renders folder takes nothing; the next render clears the partial.
  web = start();
  ASSERT_GT(web->port(), 0) << web->stderr_text();
  auto [status, answer] = web->ipc("content_scan");
  EXPECT_EQ(status, 200) << answer.dump();
  // Still the two videos inserted above; a third would mean the scan had taken the partial for a
  // new one.
  EXPECT_EQ(**db->query_int("SELECT COUNT(*) FROM c_videos"), 2);
  // Video 2 shares the song, so its render arrives at the same -v1 name, and the one-second source
  // keeps it quick. The killed render stored no version, so the number is still free.
  std::tie(status, answer) =
      render(*web, {{"videoId", 2}, {"hooks", Json::array({"Wait for the drop"})}, {"pngs", Json::array({png})}});
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_FALSE(fs::exists(renders / partial));
  EXPECT_EQ(answer["files"], Json({(renders / partial.substr(1)).string()}));
}

}  // namespace
}  // namespace keldrin

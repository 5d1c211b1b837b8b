// Frame previews through ffmpeg's standard output, the hook font handed to the page and the renders
// folder, each through the real web program.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/fileio.h"
#include "core/process.h"
#include "core/text.h"
#include "library_fixture.h"
#include "sh.h"
#include "test_util.h"
#include "web_process.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WebProcess;

// Prefix of every refusal checked below. The tests compare it with whole answers, use it as a
// prefix, and use its length to prove that a reason follows it.
const std::string kNoFrame = "Couldn't read a frame: ";

using testing::sh;

// The picture of testsrc2 changes from frame to frame, so grabs at different times give different
// JPEGs. The path stands in single quotes: spaces are fine, a single quote in it would end the
// argument early.
void make_clip(const fs::path& out, int seconds) {
  sh(fmt::format("ffmpeg -v error -y -f lavfi -i testsrc2=s=1080x1920:r=30:d={} -c:v libx264 -preset ultrafast '{}'",
                 seconds, out.string()));
}

// The JPEG of a data URL, written to `file`; its "WIDTHxHEIGHT" by ffprobe.
std::string jpeg_size(const std::string& url, const fs::path& file) {
  const std::string head = "data:image/jpeg;base64,";
  // Problems come back as text instead of a test failure, so the caller's comparison with
  // "540x960" fails and prints the reason.
  if (!url.starts_with(head)) return "not a data URL: " + url.substr(0, 80);
  auto bytes = base64::decode(std::string_view(url).substr(head.size()));
  if (!bytes) return "bad base64";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before ffprobe opens it.
  std::ofstream(file, std::ios::binary) << *bytes;
  // With `s=x` and `p=0` ffprobe prints the two numbers joined by an x, such as "540x960", and a
  // newline that the trim takes off.
  return text::trim(sh("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 '" +
                       file.string() + "'"));
}

// A listening socket on loopback that nobody is expected to reach.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname then reads back
    // which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    // In and out value: getsockname needs the buffer's size on entry and overwrites it with the
    // address's real length.
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  // The kernel completes connections into the listen queue without an accept, so a single attempt
  // makes the socket readable. The zero timeout asks about the present moment only, so call this
  // after the request that might connect has been answered.
  bool reached() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

TEST(ContentFrame, GrabsOneScaledFrameThroughMemory) {
  TempDir home;
  // The space in the name shows that the path reaches ffmpeg as one argument.
  const fs::path clip = home / "clips" / "a clip.mp4";
  fs::create_directories(clip.parent_path());
  make_clip(clip, 3);
  const fs::path tmp = home / "tmp";
  fs::create_directories(tmp);
  Listener listener;
  // The server's temporary folder is one that belongs to this test alone, so that the watch
  // further down sees files from no other program.
  WebProcess web(home, {{"TMPDIR", tmp.string()}});
  ASSERT_GT(web.port(), 0) << web.stderr_text();

  const std::string ok = "data:image/jpeg;base64,";
  // The same command run by hand: the message past the end, and the frame at 1 s.
  auto by_hand = [&](const char* at) {
    // These arguments must match the server's for the comparisons below to hold. `-ss` before `-i`
    // seeks in the input, and `scale=540:-2` keeps the aspect with an even height: 1080x1920
    // becomes 540x960.
    auto r = process::run({"/usr/bin/ffmpeg", "-v", "error", "-ss", at, "-i", clip.string(), "-frames:v", "1", "-vf",
                           "scale=540:-2", "-f", "image2pipe", "-c:v", "mjpeg", "-q:v", "4", "-"});
    EXPECT_TRUE(r);
    return r ? *r : process::Output{};
  };
  // At 999 s a clip of 3 s has no frame, so what counts is ffmpeg's own message, which the answer
  // has to repeat after the prefix.
  const std::string past_end = kNoFrame + text::trim(by_hand("999.00").err);
  const std::string at_one = "data:image/jpeg;base64," + base64::encode(by_hand("1.00").out);
  const std::string missing = (home / "nowhere.mp4").string();
  const std::string url = fmt::format("http://127.0.0.1:{}/x.mp4", listener.port);

  struct Case {
    Json args;
    int status;
    std::string answer;  // a prefix when `exact` is false
    bool exact;
  };
  // The order matters, for the checks after the loop pick answers by index: 0 has a time, 1 has
  // none, 3 is a missing file, and 4 to 6 are a URL, a concat list and standard input, none of
  // which may be opened as a clip.
  const std::vector<Case> cases = {
      {{{"path", clip.string()}, {"at", 1.5}}, 200, ok, false},
      {{{"path", clip.string()}}, 200, ok, false},
      {{{"path", clip.string()}, {"at", 999}}, 400, past_end, true},
      {{{"path", missing}}, 400, kNoFrame, false},
      {{{"path", url}}, 400, kNoFrame, false},
      {{{"path", "concat:a|b"}}, 400, kNoFrame, false},
      {{{"path", "-"}}, 400, kNoFrame, false},
  };
  std::vector<std::string> answers;
  for (const auto& c : cases) {
    auto [status, answer] = web.ipc("content_frame", c.args);
    // An answer that is not a string is dumped as JSON, so that a wrong type shows up in the
    // failure message instead of throwing.
    const std::string text = answer.is_string() ? answer.get<std::string>() : answer.dump();
    answers.push_back(text);
    EXPECT_EQ(status, c.status) << c.args.dump() << " " << text.substr(0, 200);
    if (c.exact)
      EXPECT_EQ(text, c.answer) << c.args.dump();
    else
      EXPECT_TRUE(text.starts_with(c.answer)) << c.args.dump() << " " << text.substr(0, 200);
  }
  EXPECT_EQ(jpeg_size(answers[0], home / "a.jpg"), "540x960");
  EXPECT_EQ(jpeg_size(answers[1], home / "b.jpg"), "540x960");
  // Comparing inside EXPECT_TRUE keeps a failure from printing two whole Base64 images.
  EXPECT_TRUE(answers[1] == at_one) << "without a time the grab is not the frame at 1.00 s";
  EXPECT_FALSE(answers[0] == at_one) << "the time is ignored";
  EXPECT_NE(answers[3].find("No such file or directory"), std::string::npos) << answers[3];
  for (int i = 4; i < 7; ++i) EXPECT_GT(answers[i].size(), kNoFrame.size()) << "a reason follows";
  // Has to come after the loop, since case 4 holds the URL that points at this listener.
  EXPECT_FALSE(listener.reached()) << "a preview reached out to the network";

  // 20 more previews, while the temporary folder is watched for any file.
  int in = ::inotify_init1(IN_NONBLOCK);
  ASSERT_GE(in, 0);
  // The watch is set before the requests, as inotify reports only what happens afterwards. Files
  // created in the folder and files moved into it both count.
  ASSERT_GE(::inotify_add_watch(in, tmp.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  for (int i = 0; i < 20; ++i) {
    // The times run from 0.0 to 1.9 s, all inside the 3 s clip, so each request must succeed.
    auto [status, answer] = web.ipc("content_frame", {{"path", clip.string()}, {"at", 0.1 * i}});
    EXPECT_EQ(status, 200) << answer.dump().substr(0, 200);
  }
  char buf[4096];
  // The descriptor is non-blocking: with no event queued, read returns -1 at once, while a single
  // event would give a positive length.
  EXPECT_LT(::read(in, buf, sizeof buf), 0) << "a file appeared in the temporary folder";
  ::close(in);
}

class ContentFontAndRenders : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = getenv("PATH") ? getenv("PATH") : "";
    fs::create_directories(home / "fonts");
  }
  // Gives the body as text where `web.ipc` gives a JSON value, so tests can check the exact
  // characters and the order of keys. Status 0 means that no response came.
  std::pair<int, std::string> raw(WebProcess& web, const std::string& cmd, const Json& args = Json::object()) {
    auto r = web.client().Post(("/ipc/" + cmd).c_str(), dump(args), "application/json");
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
  }
  // A failed ASSERT leaves only this helper; the calling test goes on.
  void set(WebProcess& web, const Json& patch) {
    auto [status, answer] = web.ipc("content_set_settings", {{"patch", patch}});
    ASSERT_EQ(status, 200) << answer.dump();
  }
  TempDir home;
  std::string path_;
};

TEST_F(ContentFontAndRenders, FontIsHandedOverOnlyForFontFiles) {
  const std::string dejavu = text::trim(sh("fc-match -f '%{file}' 'sans-serif:bold'"));
  ASSERT_TRUE(dejavu.ends_with(".ttf")) << dejavu;
  auto dejavu_bytes = read_file(dejavu);
  ASSERT_TRUE(dejavu_bytes);

  const fs::path text_file = home / "fonts" / "notes.txt";
  std::ofstream(text_file) << "secret notes\n";
  // Seeking to byte 41943039 and writing one byte makes a file of exactly 40 MiB (41943040 bytes)
  // without writing the rest. It has a font's extension, so its size and content are what set it
  // apart.
  const fs::path big = home / "fonts" / "big.ttf";
  { std::ofstream(big, std::ios::binary).seekp((40 << 20) - 1) << 'x'; }
  // A real font under an upper-case extension: the check of the extension must ignore case.
  const fs::path upper = home / "fonts" / "Copy.OTF";
  fs::copy_file(dejavu, upper);
  // A folder with a font's name, so the extension alone must not be enough.
  const fs::path dir_font = home / "fonts" / "folder.ttf";
  fs::create_directories(dir_font);

  WebProcess web(home);
  ASSERT_GT(web.port(), 0) << web.stderr_text();
  // Unset: the fontconfig file, whole.
  {
    auto [status, body] = raw(web, "content_font");
    ASSERT_EQ(status, 200);
    EXPECT_TRUE(body.starts_with("{\"data\":\"")) << body.substr(0, 40);
    auto j = parse_json(body);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["path"], dejavu);
    auto bytes = base64::decode((*j)["data"].get<std::string>());
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(*bytes == *dejavu_bytes) << "the font's bytes differ";
  }
  struct Case {
    std::string setting;
    bool data;
  };
  for (const auto& c : std::vector<Case>{{(home / "fonts" / "missing.ttf").string(), false},
                                         {"", false},
                                         {text_file.string(), false},
                                         {big.string(), false},
                                         {dir_font.string(), false},
                                         {"DejaVu Sans", false},
                                         {upper.string(), true}}) {
    set(web, {{"hook_font", c.setting}});
    auto [status, body] = raw(web, "content_font");
    EXPECT_EQ(status, 200) << c.setting;
    if (c.data) {
      EXPECT_TRUE(body.starts_with("{\"data\":\"")) << c.setting;
      continue;
    }
    // Compared as text, so the order of the two keys counts too. The refused setting is echoed in
    // `path` while `data` is null.
    EXPECT_EQ(body, dump(OJson{{"data", nullptr}, {"path", c.setting}})) << c.setting;
  }
}

TEST_F(ContentFontAndRenders, RendersFolderIsMadeAndOpened) {
  const auto ps_bin = process::find_on_path("ps");
  ASSERT_TRUE(ps_bin);
  FakeDesktop desk(home / "bin", false);
  // The fake's folder comes first on the server's PATH, so its xdg-open wins over a real one, and
  // the saved PATH still supplies the other programs.
  WebProcess web(home, {{"PATH", (home / "bin").string() + ":" + path_}});
  ASSERT_GT(web.port(), 0) << web.stderr_text();

  // Neither the folder nor its parents exist yet, so the whole chain has to be made.
  const fs::path dir = home / "deep" / "er" / "My Renders";
  set(web, {{"render_dir", dir.string()}});
  auto [status, answer] = web.ipc("content_open_renders");
  EXPECT_EQ(status, 200) << answer.dump();
  EXPECT_TRUE(answer.is_null()) << answer.dump();
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(desk.calls(1), (std::vector<std::vector<std::string>>{{"xdg-open", dir.string()}}));
  // Gives the opener time to end, so that a child nobody waited for would by now show as a zombie,
  // state Z, under the server's process id.
  std::this_thread::sleep_for(1s);
  auto ps = process::run({*ps_bin, "--ppid", std::to_string(web.pid()), "-o", "stat="});
  ASSERT_TRUE(ps) << ps.error();
  EXPECT_EQ(ps->out.find('Z'), std::string::npos) << ps->out;

  // A folder that can't be made: its error, and nothing opened. Root writes into a read-only
  // folder, so there only the folder under a plain file is tried.
  std::ofstream(home / "plain") << "x";
  // The expected reasons lack their first letter, so they match whether or not the message starts
  // with a capital.
  std::vector<std::pair<fs::path, std::string>> blocked = {{home / "plain" / "Renders", "ot a directory"}};
  if (::geteuid() != 0) {
    fs::create_directories(home / "locked");
    ::chmod((home / "locked").c_str(), 0555);
    blocked.push_back({home / "locked" / "Renders", "ermission denied"});
  }
  for (const auto& [where, why] : blocked) {
    set(web, {{"render_dir", where.string()}});
    auto [bad, text] = web.ipc("content_open_renders");
    EXPECT_EQ(bad, 400) << where;
    EXPECT_NE(text.dump().find(why), std::string::npos) << text.dump();
  }
  if (::geteuid() != 0) ::chmod((home / "locked").c_str(), 0755);
  // Leaves time for a late opener to be recorded; the count must still be the one call from the
  // first part.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(desk.calls(1).size(), 1u);
}

}  // namespace
}  // namespace keldrin

// The loopback host's contract, against the real keldrin-web program.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "als_fixture.h"
#include "core/json.h"
#include "raw_socket.h"
#include "web_process.h"

using namespace keldrin;
using keldrin::testing::Socket;
using keldrin::testing::WebProcess;

namespace {

// Environment that adds the test_ commands; tests that use just the pages or the program's own
// commands can start without it.
const std::map<std::string, std::string> probes = {{"KELDRIN_TEST_COMMANDS", "1"}};

// Reads an event stream until `enough` says so or the time runs out; answers what arrived.
std::string read_events(const WebProcess& web, const std::string& query,
                        std::function<bool(const std::string&)> enough,
                        std::promise<void>* connected = nullptr) {
  auto c = web.client();
  std::string got;
  bool signalled = false;
  // This limit is looked at when a chunk arrives, not while the stream is silent.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  c.Get(("/events" + query).c_str(), [&](const char* data, std::size_t n) {
    got.append(data, n);
    // The text stays in `got` for good, and a promise may be set only once, so the flag keeps
    // later chunks from setting it again.
    if (connected && !signalled && got.find(": connected") != std::string::npos) {
      signalled = true;
      connected->set_value();
    }
    // Answering false makes httplib cancel the request, which is how the endless stream is left.
    return !enough(got) && std::chrono::steady_clock::now() < until;
  });
  return got;
}

class WebHostTest : public ::testing::Test {
 protected:
  // As a fixture member it outlives the WebProcess objects local to the test bodies, so the data
  // folder is still there while they shut down.
  TempDir home;
};

TEST_F(WebHostTest, AnnouncesItselfAndRefusesRequestsWithoutTheTokenOrFromAForeignHost) {
  WebProcess web(home, probes);
  ASSERT_NE(web.port(), 0) << "announce line: '" << web.line() << "' " << web.stderr_text();

  // This client sends no token of its own, so each request below shows exactly what it carries.
  auto bare = web.client(false);
  for (const char* path : {"/", "/index.html", "/ipc", "/events", "/__keldrin/bridge.js"})
    EXPECT_EQ(bare.Get(path)->status, 403) << path;
  EXPECT_EQ(bare.Post("/ipc/test_echo", R"({"value":1})", "application/json")->status, 403);
  EXPECT_EQ(bare.Get(("/?token=" + std::string(32, '0')).c_str())->status, 403);
  // A page opened without its key says which address to use instead of a bare refusal.
  EXPECT_NE(bare.Get("/")->body.find("Open the whole address keldrin-web printed"), std::string::npos);

  // The same token under a name that is not this host's (DNS rebinding) is refused.
  for (std::string host :
       {"evil.example:" + std::to_string(web.port()), std::string("127.0.0.1:1"), std::string("localhost")}) {
    // The token is right in each round, so the refusal comes from the Host value: a foreign name,
    // the right address with another port, and a known name without its port.
    auto r = bare.Get(("/ipc?token=" + web.token()).c_str(), {{"Host", host}});
    EXPECT_EQ(r->status, 403) << host;
  }
  // The counterpart to the loop: with the real port, localhost is accepted, so the query form of
  // the token was not the reason for the refusals.
  EXPECT_EQ(
      bare.Get(("/ipc?token=" + web.token()).c_str(), {{"Host", "localhost:" + std::to_string(web.port())}})
          ->status,
      200);

  // The first page load sets the cookie that the page's own calls use; no CORS headers anywhere.
  auto page = bare.Get(("/?token=" + web.token()).c_str());
  ASSERT_EQ(page->status, 200);
  EXPECT_FALSE(page->has_header("Access-Control-Allow-Origin"));
  auto cookie = page->get_header_value("Set-Cookie");
  ASSERT_NE(cookie.find(web.token()), std::string::npos);
  // What follows the first semicolon are attributes for the browser; a client sends back just the
  // name=value pair.
  std::string pair = cookie.substr(0, cookie.find(';'));
  // No token is given in the address or a header here, so the cookie alone has to let the call
  // through, with an Origin that matches the host.
  auto with_cookie = bare.Post(
      "/ipc/test_echo", {{"Cookie", pair}, {"Origin", "http://127.0.0.1:" + std::to_string(web.port())}},
      R"({"value":7})", "application/json");
  EXPECT_EQ(with_cookie->status, 200);
  EXPECT_EQ(with_cookie->body, "7");
  // Another local page sends the cookie along too, but its calls are refused.
  auto foreign = bare.Post("/ipc/test_echo", {{"Cookie", pair}, {"Origin", "http://127.0.0.1:9"}},
                           R"({"value":7})", "application/json");
  // Cookie and body equal those of the accepted call; just the port in Origin differs, and that
  // decides.
  EXPECT_EQ(foreign->status, 403);
}

TEST_F(WebHostTest, ServesThePagesWithTheBridgeFirstAndAStrictPolicy) {
  WebProcess web(home);
  ASSERT_NE(web.port(), 0) << web.stderr_text();
  auto c = web.client();
  auto page = c.Get("/");
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  auto csp = page->get_header_value("Content-Security-Policy");
  EXPECT_NE(csp.find("script-src 'self' 'unsafe-inline'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("object-src 'none'"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << csp;
  // The first script tag in the page must be the bridge, compared as a whole tag, and it must
  // stand before the title. Without async or defer it then runs ahead of any script further down.
  auto script = page->body.find("<script");
  ASSERT_NE(script, std::string::npos);
  const std::string tag = "<script src=\"/__keldrin/bridge.js\"></script>";
  EXPECT_EQ(page->body.substr(script, tag.size()), tag);
  EXPECT_LT(script, page->body.find("<title>"));

  auto bridge = c.Get("/__keldrin/bridge.js");
  ASSERT_EQ(bridge->status, 200);
  EXPECT_EQ(bridge->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_NE(bridge->body.find("__KELDRIN__"), std::string::npos);
  // With the token an unknown page is a 404; without it the answer would be the 403 checked in the
  // test above.
  EXPECT_EQ(c.Get("/no-such-page.html")->status, 404);
}

TEST_F(WebHostTest, CommandsAnswerThroughTheTableAsThePagesCallThem) {
  WebProcess web(home, probes);
  ASSERT_NE(web.port(), 0) << web.stderr_text();

  auto list = parse_json(web.client().Get("/ipc")->body);
  ASSERT_TRUE(list && list->is_array());
  ASSERT_GE(list->size(), 2u);
  // The probes follow the program's own commands.
  bool echo = false, blocking = false;
  // The `|=` keeps a hit once found, so later entries of the list cannot clear it.
  for (auto& c : *list) {
    echo |= c == Json{{"kind", "main"}, {"name", "test_echo"}};
    blocking |= c["name"] == "test_fault" && c["kind"] == "blocking";
  }
  EXPECT_TRUE(echo);
  EXPECT_TRUE(blocking);

  const std::string cmd = "test_args";
  // Builds the expected error text, so that wrap("songId", "x") gives: invalid args `songId` for
  // command `test_args`: x.
  auto wrap = [&](const std::string& key, const std::string& text) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, text);
  };
  // The refused rows are a string for a number, no arguments, a snake_case key that does not stand
  // in for songId, and a fraction for an integer. The accepted row shows that the unknown key
  // `extra` is ignored and a null limit is kept.
  struct Case {
    Json args;
    int status;
    Json answer;
  } cases[] = {
      {{{"songId", "12"}, {"stage", "Mixdown"}, {"gain", 1}},
       400,
       wrap("songId", "invalid type: string \"12\", expected i64")},
      {Json::object(), 400, wrap("songId", "command test_args missing required key songId")},
      {{{"song_id", 12}, {"stage", "Mixdown"}, {"gain", 1}},
       400,
       wrap("songId", "command test_args missing required key songId")},
      {{{"songId", 12.5}, {"stage", "Mixdown"}, {"gain", 1}},
       400,
       wrap("songId", "invalid type: floating point `12.5`, expected i64")},
      {{{"songId", 12}, {"stage", "Mixdown"}, {"gain", 12}, {"extra", true}, {"limit", nullptr}},
       200,
       {{"gain", 12.0}, {"limit", nullptr}, {"songId", 12}, {"stage", "Mixdown"}}},
  };
  for (const auto& c : cases) {
    auto [status, answer] = web.ipc(cmd, c.args);
    EXPECT_EQ(status, c.status) << c.args;
    EXPECT_EQ(answer, c.answer) << c.args;
  }
  // Command names are case-sensitive: test_args exists, Test_args does not.
  EXPECT_EQ(web.ipc("Test_args"), (std::pair<int, Json>{404, "Command Test_args not found"}));
  EXPECT_EQ(web.ipc("no_such_command"), (std::pair<int, Json>{404, "Command no_such_command not found"}));
  // The name is looked up before the body is read.
  auto unknown = web.client().Post("/ipc/no_such_command", "{not json", "application/json");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, dump(Json("Command no_such_command not found")));
  // The same broken body as above, now sent to a command that exists, gets as far as the parser
  // and so answers 400 instead of 404.
  auto malformed = web.client().Post("/ipc/test_echo", "{not json", "application/json");
  EXPECT_EQ(malformed->status, 400);
  EXPECT_EQ(malformed->body, dump(Json("the request body is not JSON")));

  // The window header names the calling window.
  EXPECT_EQ(web.ipc("test_window").second, "main");
  // Without the header the call counts as coming from main. A window that cannot be found gives an
  // error text and does not fall back to main.
  EXPECT_EQ(web.ipc("test_window", Json::object(), {{"X-Keldrin-Window", "notes"}}).second,
            "window `notes` not found");

  // Raw bytes instead of an object.
  auto r = web.client().Post("/ipc/test_echo", std::string("\x01\x02", 2), "application/octet-stream");
  EXPECT_EQ(r->status, 400);
  // The two bytes are reported as a bytes payload without the wanted key, not as broken JSON like
  // the malformed body above.
  EXPECT_EQ(r->body,
            dump(Json("invalid args `value` for command `test_echo`: command test_echo expected a value "
                      "for key value but the IPC call used a bytes payload")));

  // A fault in a blocking body is an error answer and the program goes on.
  auto [fault_status, fault] = web.ipc("test_fault", {{"what", "boom"}});
  EXPECT_EQ(fault_status, 400);
  EXPECT_NE(fault.get<std::string>().find("boom"), std::string::npos);
  EXPECT_EQ(web.ipc("test_echo", {{"value", "still here"}}).second, "still here");
  // Exit code 0 shows that the process still shuts down in order after the fault.
  EXPECT_EQ(web.stop(), 0) << web.stderr_text();
}

// The sleep is sent at about 0 ms and ends at about 5000; the other two calls go out at about
// 2000. The async one should answer soon after that, the later main one not before 5000.
TEST_F(WebHostTest, LongMainCommandHoldsLaterMainCommandsButNotAsyncOnes) {
  WebProcess web(home, probes);
  ASSERT_NE(web.port(), 0) << web.stderr_text();
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  // All three threads measure from the same start, so their figures can be compared with each
  // other.
  auto since = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  auto long_main = std::async(std::launch::async, [&] {
    web.ipc("test_sleep", {{"ms", 5000}});
    return since();
  });
  // Generous, so that on a loaded machine the sleep has reached the server before the others.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  auto later_main = std::async(std::launch::async, [&] {
    web.ipc("test_echo", {{"value", 1}});
    return since();
  });
  auto async = std::async(std::launch::async, [&] {
    web.ipc("test_sleep_async", {{"ms", 0}});
    return since();
  });
  // The order of these get() calls does not matter, as each thread took its time before it
  // returned.
  auto async_done = async.get();
  auto long_done = long_main.get();
  auto later_done = later_main.get();
  EXPECT_LT(async_done, long_done);
  // Leaves about 2500 ms for a slow machine after the call is sent, and still lies before the end
  // of the sleep.
  EXPECT_LT(async_done, 4500);
  // Queued behind the sleep, it answers only once the sleep is over.
  EXPECT_GE(later_done, 5000);
}

TEST_F(WebHostTest, EventsReachEveryWindowOrOnlyTheNamedOne) {
  WebProcess web(home, probes);
  ASSERT_NE(web.port(), 0) << web.stderr_text();
  std::promise<void> main_ready, notes_ready;
  auto main_events = std::async(std::launch::async, [&] {
    return read_events(
        web, "", [](const std::string& s) { return s.find("event: last") != std::string::npos; },
        &main_ready);
  });
  auto notes_events = std::async(std::launch::async, [&] {
    return read_events(
        web, "?window=notes", [](const std::string& s) { return s.find("event: last") != std::string::npos; },
        &notes_ready);
  });
  // Both streams must be open before the first emit, or a reader could miss an event and wait for
  // it until its time runs out.
  main_ready.get_future().wait();
  notes_ready.get_future().wait();
  EXPECT_EQ(web.ipc("test_emit", {{"event", "notes-song"}, {"payload", 15}, {"window", "notes"}}).first, 200);
  EXPECT_EQ(web.ipc("test_emit", {{"event", "shortcut"}, {"payload", "done"}}).first, 200);
  // Sent to all windows and after the others, this event ends both readers. Once it has arrived,
  // the earlier ones have too, so a missing notes-song in the main stream means it was not sent
  // there.
  EXPECT_EQ(web.ipc("test_emit", {{"event", "last"}, {"payload", nullptr}}).first, 200);
  auto m = main_events.get(), n = notes_events.get();
  EXPECT_EQ(m.find("notes-song"), std::string::npos) << m;
  // A frame is the event line, a data line with the payload as JSON, and an empty line.
  EXPECT_NE(m.find("event: shortcut\ndata: \"done\"\n\n"), std::string::npos) << m;
  EXPECT_NE(n.find("event: notes-song\ndata: 15\n\n"), std::string::npos) << n;
  EXPECT_NE(n.find("event: shortcut\ndata: \"done\"\n\n"), std::string::npos) << n;
  EXPECT_LT(n.find("notes-song"), n.find("shortcut"));
}

TEST_F(WebHostTest, EventPayloadsKeepTheirDeclaredOrder) {
  WebProcess web(home);
  ASSERT_NE(web.port(), 0) << web.stderr_text();
  std::promise<void> ready;
  // The reader stops only when the text ends in an empty line, so the data line cut out below is
  // complete even if it came in several chunks.
  auto events = std::async(std::launch::async, [&] {
    return read_events(
        web, "", [](const std::string& s) { return s.find("event: library-changed\ndata: {") != std::string::npos &&
                                                   s.ends_with("\n\n"); },
        &ready);
  });
  ready.get_future().wait();
  // The library has no roots yet, so the scan finds nothing and the payload starts with zero
  // counts.
  EXPECT_EQ(web.ipc("lib_scan").first, 200);
  auto got = events.get();
  const std::string head = "event: library-changed\ndata: ";
  auto at = got.find(head);
  ASSERT_NE(at, std::string::npos) << got;
  // Takes the text from the end of `head` to the next line break, which is the bare JSON of the
  // payload.
  auto line = got.substr(at + head.size(), got.find('\n', at + head.size()) - at - head.size());
  // The order of the keys is the point here, so the raw text is compared rather than a parsed
  // object.
  EXPECT_TRUE(line.starts_with(R"({"sets":0,"songs":0,)")) << line;
  EXPECT_LT(line.find("\"songs\""), line.find("\"parsed\"")) << line;
  EXPECT_LT(line.find("\"errors\""), line.find("\"ms\"")) << line;
}

TEST_F(WebHostTest, KeepAliveCallsAnswerUncompressedAndWithoutAStall) {
  WebProcess web(home, probes);
  ASSERT_NE(web.port(), 0) << web.stderr_text();
  auto c = web.client();
  // Keeps one connection for all the calls below, since a delay between two writes shows up on a
  // connection in use.
  c.set_keep_alive(true);
  // Turns off the client's own delay of small packets, so that it does not add to the measured
  // time.
  c.set_tcp_nodelay(true);
  // As a browser asks; the answer must come back as it is.
  httplib::Headers browser{{"Accept-Encoding", "gzip, deflate, br, zstd"}};
  // 64 KiB of one letter shrinks extremely well, so a server willing to compress would have every
  // reason to do it here.
  const std::string big(64 * 1024, 'a');
  auto first = c.Post("/ipc/test_echo", browser, dump(Json{{"value", big}}), "application/json");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_FALSE(first->has_header("Content-Encoding")) << first->get_header_value("Content-Encoding");
  EXPECT_EQ(first->body, dump(Json(big)));
  constexpr int kCalls = 30;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    auto r = c.Post("/ipc/test_echo", browser, dump(Json{{"value", i}}), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->body, std::to_string(i));
  }
  // The 30 calls run one after another, so the limit of 25 ms allows 750 ms in all, while a stall
  // of 40 ms per call would take 1200.
  auto mean = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start) /
              kCalls;
  std::printf("mean keep-alive call: %.2f ms\n", mean.count() / 1000.0);
  // A stalled second write costs about 40 ms per call; a busy test machine costs far less.
  EXPECT_LT(mean, std::chrono::milliseconds(25));
}

// Peak resident size of a process, in MiB.
long peak_rss_mib(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  // The kernel gives the value in kB and stol stops before the unit: "VmHWM: 204800 kB" gives 200.
  while (std::getline(f, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) / 1024;
  // A negative answer stands for an unreadable file or a missing line; the caller checks for more
  // than 0, so it cannot pass as a small size.
  return -1;
}

TEST_F(WebHostTest, IdleSocketsEventStreamsAndHugeBodiesLeaveCallsAnswered) {
  WebProcess web(home, probes);
  ASSERT_NE(web.port(), 0) << web.stderr_text();
  auto host = fmt::format("Host: 127.0.0.1:{}\r\n", web.port());
  std::vector<std::unique_ptr<Socket>> idle, streams;
  // These connect and send nothing, so a server that gave each connection a worker of its own pool
  // would soon have none left.
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<Socket>(web.port()));
  for (int i = 0; i < 70; ++i) {
    streams.push_back(std::make_unique<Socket>(web.port()));
    // `host` brings its own line end, so the last one here makes the empty line that closes the
    // request head.
    streams.back()->send(fmt::format("GET /events?token={} HTTP/1.1\r\n{}\r\n", web.token(), host));
  }
  // Waits until all 70 streams are open, so that the calls are timed under the full load and the
  // ping below finds every stream listening.
  for (auto& s : streams)
    ASSERT_NE(s->read([](const std::string& t) { return t.find(": connected") != std::string::npos; })
                  .find(": connected"),
              std::string::npos);

  // The best of three, so that one hiccup of a busy machine does not decide.
  auto best = std::chrono::milliseconds::max();
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto [status, answer] = web.ipc("test_echo", {{"value", i}});
    best = std::min(best, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                start));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(answer, i);
  }
  EXPECT_LT(best, std::chrono::seconds(1));

  // Events still reach every stream.
  EXPECT_EQ(web.ipc("test_emit", {{"event", "ping"}, {"payload", 1}}).first, 200);
  for (auto& s : streams)
    EXPECT_NE(s->read([](const std::string& t) { return t.find("event: ping\ndata: 1\n") != std::string::npos; })
                  .find("event: ping"),
              std::string::npos);

  // A body far over the limit is refused from its head, while the sender is still sending it.
  Socket huge(web.port());
  // The head declares 600,000,000 bytes against a limit of 32 MiB, which is 33,554,432.
  huge.send(fmt::format(
      "POST /ipc/test_echo HTTP/1.1\r\n{}X-Keldrin-Token: {}\r\nContent-Type: application/json\r\n"
      "Content-Length: 600000000\r\n\r\n",
      host, web.token()));
  const std::string block(1 << 20, ' ');
  // At most 4 MiB of the declared body is sent. The loop ends sooner when send fails, as it can
  // once the server has closed the connection.
  for (int i = 0; i < 4 && huge.send(block); ++i) {
  }
  auto refused = huge.read_to_close();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413 ")) << refused.substr(0, 200);
  EXPECT_NE(refused.find("\"the request body is larger than the limit of 32 MiB\""), std::string::npos);
  // Without the token, the head alone is enough to refuse.
  Socket stranger(web.port());
  stranger.send(fmt::format("POST /ipc/test_echo HTTP/1.1\r\n{}Content-Length: 600000000\r\n\r\n", host));
  EXPECT_TRUE(stranger.read_to_close().starts_with("HTTP/1.1 403 "));
  // An ordinary call after both refusals shows that they did not hold up the server.
  EXPECT_EQ(web.ipc("test_echo", {{"value", "after"}}).second, "after");

  // The peak covers the whole life of the process, so it is read last, with the streams and both
  // large requests behind it.
  auto peak = peak_rss_mib(web.pid());
  std::printf("peak resident size: %ld MiB\n", peak);
  EXPECT_GT(peak, 0);
  // Far below what a buffered body of 600 MB would take, sanitizers' own share included.
  EXPECT_LT(peak, 400);
}

TEST_F(WebHostTest, DialogsAnswerFromTheTestQueueOnlyWhenSwitchedOn) {
  {
    // This process ends with the block, before the second one starts on the same data folder,
    // which admits one process at a time.
    WebProcess web(home, probes);
    ASSERT_NE(web.port(), 0) << web.stderr_text();
    // Without the switch the address does not exist at all, so the answer is 404 even with the
    // token.
    EXPECT_EQ(web.client().Post("/test/dialog", "[\"/tmp\"]", "application/json")->status, 404);
    auto [status, answer] =
        web.ipc("test_pick", {{"folder", true}, {"multiple", false}, {"title", "Choose"}});
    EXPECT_EQ(status, 400);
    // No page is open to show the host's own chooser in.
    EXPECT_EQ(answer, "The chooser needs the app open in your browser: open it and try again.");
  }
  // A copy, because `probes` is const and shared by the other tests.
  auto env = probes;
  env["KELDRIN_TEST_DIALOGS"] = "1";
  WebProcess web(home, env);
  ASSERT_NE(web.port(), 0) << web.stderr_text();
  auto c = web.client();
  // Each accepted post queues the answer for one chooser. The list stands for two chosen folders
  // and null for a cancelled chooser; the number in the third post is no path, so it is refused
  // and not queued.
  EXPECT_EQ(c.Post("/test/dialog", R"(["/music/a","/music/b"])", "application/json")->status, 200);
  EXPECT_EQ(c.Post("/test/dialog", "null", "application/json")->status, 200);
  EXPECT_EQ(c.Post("/test/dialog", R"([1])", "application/json")->status, 400);
  Json args{{"folder", true}, {"multiple", true}, {"title", "Choose folders with your Ableton projects"}};
  // The three calls use up the queue in order: two folders, then an empty list for the cancelled
  // chooser, then an error because nothing is left.
  EXPECT_EQ(web.ipc("test_pick", args), (std::pair<int, Json>{200, {"/music/a", "/music/b"}}));
  EXPECT_EQ(web.ipc("test_pick", args), (std::pair<int, Json>{200, Json::array()}));
  EXPECT_EQ(web.ipc("test_pick", args).first, 400);
  auto all = parse_json(c.Get("/test/calls")->body);
  ASSERT_TRUE(all && all->is_array());
  Json calls = Json::array();  // start-up records its tray and shortcuts too
  for (auto& call : *all)
    if (call["call"] == "dialog") calls.push_back(call);
  // The call that found the queue empty is recorded as well, hence three entries for two queued
  // answers.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["title"], "Choose folders with your Ableton projects");
  EXPECT_EQ(calls[0]["pick"], "folder");
}

TEST_F(WebHostTest, DamagedDatabaseStopsStartUpBeforeAnyServiceStarts) {
  auto dir = home.path() / "data" / "com.varnel.keldrin";
  std::filesystem::create_directories(dir);
  // A file of plain letters lacks the header SQLite looks for, so opening it fails with "file is
  // not a database".
  std::ofstream(dir / "library.db") << std::string(4096, 'x');
  WebProcess web(home, probes);
  // An empty line means that no address was announced.
  EXPECT_EQ(web.line(), "");
  EXPECT_EQ(web.wait(), 1);
  // The whole of stderr is compared, so a message from a service that had started anyway would
  // fail the test.
  EXPECT_EQ(web.stderr_text(),
            "Failed to setup app: error encountered during setup hook: file is not a database\n");
}

TEST_F(WebHostTest, OneProcessPerDataFolder) {
  WebProcess first(home);
  // The first process must be known to run before the second starts, so that it is the one holding
  // the folder.
  ASSERT_NE(first.port(), 0) << first.stderr_text();
  WebProcess second(home);
  EXPECT_EQ(second.line(), "");
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.stderr_text().find("error while building Keldrin: "), std::string::npos)
      << second.stderr_text();
  EXPECT_NE(second.stderr_text().find("in use by another instance"), std::string::npos)
      << second.stderr_text();
}

// The CPU time the process has used, from /proc.
std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold spaces or a parenthesis, so the
  // fields are counted from the last one. Skipping two characters lands on field 3.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  // Turns clock ticks into milliseconds: at 100 ticks a second, 30 ticks give 300 ms.
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// Another local process opens more idle connections than the usual limit of open files allows:
// the page still answers, the serving thread does not spin, and a scan meanwhile keeps the sets.
TEST_F(WebHostTest, AConnectionFloodUnderTheUsualFileLimitLeavesThePageAndTheSetsAlone) {
  // The test holds 1,100 client sockets itself, so its own soft limit has to go up; the old values
  // are kept to be put back at the end.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // A process may raise its soft limit only as far as the hard one, so with a lower hard limit the
  // test cannot run.
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 2048)
    GTEST_SKIP() << "the test itself needs 2,048 handles";
  rlimit raised = own;
  // Never lowers a limit that is already higher.
  raised.rlim_cur = std::max<rlim_t>(own.rlim_cur, 2048);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  const auto music = home / "music";
  for (const char* name : {"Alpha", "Beta", "Gamma"})
    write_set(music / name / (std::string(name) + ".als"),
              "<Ableton Creator=\"Ableton Live 12.1\"><LiveSet/></Ableton>");
  // The program would inherit the raised limit, so prlimit sets both its soft and hard limit to
  // 1024.
  WebProcess web(home, probes, {}, {"prlimit", "--nofile=1024:1024"});
  ASSERT_NE(web.port(), 0) << web.stderr_text();
  ASSERT_EQ(web.ipc("lib_add_root", {{"path", music.string()}}).first, 200);
  ASSERT_EQ(web.ipc("lib_scan").first, 200);
  // Polls for up to 60 s until the list has n songs and no scan runs. When time runs out it still
  // answers the last list, so that the caller's check can print it.
  auto scanned = [&](std::size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Json list;
    while (std::chrono::steady_clock::now() < until) {
      list = web.ipc("lib_list").second;
      // A state without the key counts as still scanning, so an unexpected answer cannot end the
      // wait early.
      if (list.is_array() && list.size() == n && !web.ipc("lib_state").second.value("scanning", true)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return list;
  };
  Json list = scanned(3);
  ASSERT_EQ(list.size(), 3u) << list.dump();
  std::int64_t song = 0;
  for (const auto& s : list)
    if (s["name"] == "Alpha") song = s["id"];
  const std::string chosen = (music / "Alpha" / "Alpha.als").string();
  // Records a choice made by the user, which the second scan has to leave in place.
  ASSERT_EQ(web.ipc("lib_update_song", {{"id", song}, {"patch", {{"current_set", chosen}}}}).first, 200);

  // The scan's end is told on the event stream, which showed the token and keeps its place.
  Socket events(web.port());
  events.send(
      fmt::format("GET /events?token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", web.token(), web.port()));
  ASSERT_NE(events.read([](const std::string& t) { return t.find(": connected") != std::string::npos; })
                .find(": connected"),
            std::string::npos);
  // Drops what was read so far, so that the later wait is met only by an event that arrives from
  // here on.
  events.clear();

  std::vector<std::unique_ptr<Socket>> flood;
  // 1,100 connections are more than the 1,024 descriptors the program may have open.
  for (int i = 0; i < 1100; ++i) flood.push_back(std::make_unique<Socket>(web.port()));
  // Gives the server time to deal with the new connections, so that this work stays out of the CPU
  // measurement.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto cpu0 = cpu_time(web.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Over one second of waiting, a spinning thread would use close to 1000 ms of CPU time.
  EXPECT_LT(cpu_time(web.pid()) - cpu0, std::chrono::milliseconds(500)) << "the serving thread spins";

  const auto t0 = std::chrono::steady_clock::now();
  // A new client means a new connection, which has to be served although the others are still
  // open.
  auto page = web.client().Get(("/?token=" + web.token()).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));

  ASSERT_EQ(web.ipc("lib_scan").first, 200);
  // The list is read only after this event, since before it the second scan could still be
  // changing the sets.
  EXPECT_NE(
      events
          .read([](const std::string& t) { return t.find("event: library-changed") != std::string::npos; },
                std::chrono::seconds(60))
          .find("event: library-changed"),
      std::string::npos);
  list = web.ipc("lib_list").second;
  // The scan had to read the folders while descriptors were short; sets it could not reach must
  // not vanish from the list.
  EXPECT_EQ(list.size(), 3u) << list.dump();
  for (const auto& s : list) {
    if (s["id"] == song) {
      EXPECT_EQ(s["current_set"], chosen);
    }
  }
  // The connections are closed before the limit goes back, and later tests in this process find
  // the limit as it was.
  flood.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
}

}  // namespace

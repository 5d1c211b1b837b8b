/*
 * Drives http::Client over real sockets against loopback servers that the tests set up for
 * themselves. Some tests register an echo handler that returns the request as JSON, so what the
 * client sent is checked from the server's side; others register handlers that sleep or report the
 * peer's port. The client's result has two layers: a request that got no answer is an error
 * string, while an answer with a status such as 404 is still a response. The encoding functions
 * are checked directly, without a server.
 */
#include "core/http.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/base64.h"
#include "fakes/loopback_server.h"

using namespace keldrin;
using namespace std::chrono_literals;

namespace {

// Answers every request to /echo with what arrived, as JSON.
void serve_echo(fakes::LoopbackServer& s) {
  // Captures nothing, so the same lambda can be registered for four methods and outlive this
  // function.
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    Json out;
    out["method"] = req.method;
    out["path"] = req.path;
    out["body"] = base64::encode(req.body);  // bodies may be binary
    out["content_type"] = req.get_header_value("Content-Type");
    out["user_agent"] = req.get_header_value("User-Agent");
    out["x_token"] = req.get_header_value("X-Token");
    out["params"] = Json::object();
    // Of a repeated name the last one visited stays. The fields of a urlencoded form body arrive
    // in params as well, which the form case below relies on.
    for (auto& [k, v] : req.params) out["params"][k] = v;
    out["files"] = Json::object();
    for (auto& [k, f] : req.files)
      out["files"][k] = {
          {"filename", f.filename}, {"content_type", f.content_type}, {"content", base64::encode(f.content)}};
    res.set_header("X-Answer", "yes");
    res.set_content(out.dump(), "application/json");
  };
  s.server.Get("/api/echo", echo);
  s.server.Post("/api/echo", echo);
  s.server.Put("/api/echo", echo);
  s.server.Delete("/api/echo", echo);
}

}  // namespace

TEST(Http, SendsEachBodyKindWithQueryHeadersAndUserAgent) {
  fakes::LoopbackServer s;
  serve_echo(s);
  // The base ends in /api and the calls name /echo, so a handler is reached only if the client
  // joins the two to /api/echo.
  http::Client client(s.url("/api"));

  // Sent raw, the `&` in this value would start another parameter, so the server gets the same
  // text back only if the client escapes it.
  auto got = client.get("/echo", {{"q", "a b&c=d/é"}, {"n", "1"}}, {{"X-Token", "t1"}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->ok());
  EXPECT_EQ(got->header("x-answer"), "yes");
  EXPECT_EQ(got->header("X-ANSWER"), "yes");
  auto j = *got->json();
  EXPECT_EQ(j["method"], "GET");
  EXPECT_EQ(j["user_agent"], "Varnel OS");
  EXPECT_EQ(j["x_token"], "t1");
  EXPECT_EQ(j["params"], (Json{{"q", "a b&c=d/é"}, {"n", "1"}}));

  struct Case {
    const char* what;
    http::Body body;
    const char* content_type;  // prefix
  };
  // The binary bodies hold a zero byte, so their length is spelled out: "RIFF\0\1\2" is 7 bytes,
  // but a string built without the length would end after the 4 of RIFF.
  Case cases[] = {
      {"json", Json{{"name", "Song \"1\""}, {"n", 2}}, "application/json"},
      {"form", http::Form{{{"grant_type", "code"}, {"redirect", "http://x/?a=1&b=2"}}},
       "application/x-www-form-urlencoded"},
      {"multipart",
       http::Multipart{{"title", "Demo", "", ""},
                       {"file", std::string("RIFF\0\1\2", 7), "a b.wav", "audio/wav"}},
       "multipart/form-data"},
      {"raw", http::Raw{"image/jpeg", std::string("\xff\xd8\0\xff", 4)}, "image/jpeg"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = client.post("/echo", c.body);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->json()) << r->body;
    auto e = *r->json();
    auto body = *base64::decode(e["body"].get<std::string>());
    EXPECT_EQ(e["method"], "POST");
    // Only the start is compared, because a multipart type goes on with a boundary.
    EXPECT_TRUE(e["content_type"].get<std::string>().starts_with(c.content_type)) << e["content_type"];
    std::string what = c.what;
    if (what == "json") {
      // Compared as values, so key order and spacing in the body don't matter.
      EXPECT_EQ(*parse_json(body), std::get<Json>(c.body));
    } else if (what == "form") {
      EXPECT_EQ(e["params"]["redirect"], "http://x/?a=1&b=2");
    } else if (what == "multipart") {
      // A part without a file name is listed among the files too, under its field name.
      EXPECT_EQ(e["files"]["title"]["content"], base64::encode("Demo"));
      EXPECT_EQ(e["files"]["file"]["filename"], "a b.wav");
      EXPECT_EQ(e["files"]["file"]["content_type"], "audio/wav");
      EXPECT_EQ(e["files"]["file"]["content"], base64::encode(std::string("RIFF\0\1\2", 7)));
    } else {
      EXPECT_EQ(body, std::string("\xff\xd8\0\xff", 4));
    }
  }

  // Other methods, with and without a body.
  auto put =
      client.send({.method = "PUT", .path = "/echo", .query = {}, .headers = {}, .body = Json{{"a", 1}}});
  ASSERT_TRUE(put);
  EXPECT_EQ((*put->json())["method"], "PUT");
  // Here the exact text counts: the body is compact JSON, without blanks.
  EXPECT_EQ((*put->json())["body"], base64::encode(R"({"a":1})"));
  auto del =
      client.send({.method = "DELETE", .path = "/echo", .query = {{"id", "7"}}, .headers = {}, .body = {}});
  ASSERT_TRUE(del);
  EXPECT_EQ((*del->json())["method"], "DELETE");
  EXPECT_EQ((*del->json())["params"]["id"], "7");
}

TEST(Http, FollowsRedirectsAndAnswersErrorStatusesAsResponses) {
  fakes::LoopbackServer s;
  serve_echo(s);
  s.server.Get("/old", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Hop", "1");
    // The target is a path without a host, so the client has to complete it with the server's
    // address; the url checked below is the completed one.
    res.set_redirect("/api/echo?from=old", 302);
  });
  s.server.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd", 302);
  });
  s.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"error":"no such song"})", "application/json");
  });
  // The base URL is a default that callers replace; an absolute address ignores it.
  http::Client client("https://example.invalid/base");
  // Names under .invalid never resolve, so the requests below succeed only if this replaces the
  // base.
  client.set_base_url(s.url());

  auto r = client.get("/old");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->url, s.url("/api/echo?from=old"));
  EXPECT_EQ(r->header("x-hop"), std::nullopt);  // headers of the final answer only
  EXPECT_EQ((*r->json())["params"]["from"], "old");

  auto missing = http::Client("https://example.invalid").get(s.url("/missing"));
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(missing->ok());
  EXPECT_EQ((*missing->json())["error"], "no such song");

  // Following this redirect would leave HTTP for a local file. The call has to fail, and the error
  // names the path that was asked for.
  auto file = client.get("/to-file");
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().find("/to-file"), std::string::npos) << file.error();

  auto not_json = client.get("/api/echo");
  ASSERT_TRUE(not_json);
  // The answer itself was valid JSON; json() works on the body as it stands when it is called.
  not_json->body = "<html>";
  EXPECT_FALSE(not_json->json());
}

TEST(Http, FailsOnTimeOutAndRefusedConnection) {
  fakes::LoopbackServer s;
  s.server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1s);
    res.set_content("late", "text/plain");
  });
  auto t0 = std::chrono::steady_clock::now();
  auto slow = http::Client(s.url(), 150ms).get("/slow");
  ASSERT_FALSE(slow);
  // The handler sleeps 1 s, so an end before 900 ms comes from the 150 ms limit and not from the
  // answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
  // Leaving out the first letter matches both "Timed out" and "timed out".
  EXPECT_NE(slow.error().find("imed out"), std::string::npos) << slow.error();

  int port = 0;
  {
    // Borrowed only for its port number: once the block ends, the server is gone and nothing
    // should listen there.
    fakes::LoopbackServer gone;
    port = gone.port();
  }
  auto refused = http::Client("http://127.0.0.1:" + std::to_string(port)).get("/x");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("127.0.0.1"), std::string::npos) << refused.error();
}

TEST(Http, OnlyGetsAskedToTakeUpAKeptConnection) {
  fakes::LoopbackServer s;
  // Idle connections are dropped after 1 s. The steps below follow each other faster than that,
  // and the 1500 ms pause at the end outlasts it.
  s.server.set_keep_alive_timeout(1);
  // Each answer names the client's port: one port, one connection.
  auto port = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), "text/plain");
  };
  s.server.Get("/port", port);
  s.server.Post("/port", port);
  http::Client client(s.url());
  auto send = [&](const char* method, bool reuse) {
    http::Request req{.method = method, .path = "/port"};
    req.reuse_connection = reuse;
    auto r = client.send(req);
    // An error comes back as text in place of a port, so it counts as "not the kept connection";
    // the digits check at the end tells a failure from a new port.
    return r ? r->body : r.error();
  };
  const std::string kept = send("GET", true);
  struct Step {
    const char* method;
    bool reuse;
    bool on_kept;
  };
  // A POST never goes out on a kept connection: libcurl would send it again if that connection
  // turned out closed.
  for (const auto& [method, reuse, on_kept] :
       {Step{"GET", true, true}, Step{"GET", false, false}, Step{"POST", true, false},
        Step{"POST", true, false}, Step{"GET", true, true}}) {
    // The last step expects the first port again, so the three requests before it must neither use
    // up nor close the kept connection.
    const std::string got = send(method, reuse);
    EXPECT_EQ(got == kept, on_kept) << method << " " << reuse << ": " << got << " vs " << kept;
  }
  // Closed by the server while kept: the next GET answers all the same, on a new connection.
  std::this_thread::sleep_for(1500ms);
  const std::string after = send("GET", true);
  EXPECT_NE(after, kept);
  EXPECT_EQ(after.find_first_not_of("0123456789"), std::string::npos) << after;
}

TEST(Http, UrlEncodingKeepsOnlyUnreservedCharacters) {
  // A blank becomes %20 and not a plus sign, and é is escaped as its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(http::url_encode("aZ0-._~ /?&=é"), "aZ0-._~%20%2F%3F%26%3D%C3%A9");
  // A bare plus would be read as a blank in a form, hence %2B; an empty value keeps its equals
  // sign.
  EXPECT_EQ(http::encode_fields({{"a b", "1+1"}, {"c", ""}}), "a%20b=1%2B1&c=");
}

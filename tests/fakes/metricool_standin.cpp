// The scheduling-service stand-in as a process of its own, for the browser tests: it prints its
// address on the first line of its output and runs until its standard input closes. The token
// and ids it expects are its arguments (token, user id, brand id); POST /test/brands sets the
// brand list (the body), POST /test/script scripts a route ({"route", "status", "body",
// "delayMs"}), GET /test/seen answers the request log as JSON. POST /test/uploads sets how the
// upload transaction answers ({"simple", "parts", "signedHeaders", "partNumbers", "etags",
// "storageStatus", "storageBody", "storageDelayMs"}); GET /test/stored lists what the storage host
// received ({"target", "size", "sha256", "headers"}). POST /test/post-timing sets how scheduled
// posts are held up ({"from", "delayMs", "holdMs", "lost"}). POST /test/posts adds the posts of its
// body (an array, each with its "id") to the account, GET /test/posts lists them; POST
// /test/deletes sets {"delayMs", "holdMs"}: the wait before a DELETE deletes and the hold of its
// answer after.
#include <cstdlib>
#include <iostream>
#include <string>

#include "fakes/metricool.h"

int main(int argc, char** argv) {
  fakes::Metricool mc;
  if (argc > 1) mc.token = argv[1];
  if (argc > 2) mc.user_id = argv[2];
  if (argc > 3) mc.blog_id = argv[3];
  using Req = httplib::Request;
  using Res = httplib::Response;
  mc.server().Post("/test/brands", [&mc](const Req& req, Res& res) {
    auto brands = keldrin::parse_json(req.body);
    if (!brands) {
      res.status = 400;
      return;
    }
    mc.set_brands(*brands);
  });
  mc.server().Post("/test/script", [&mc](const Req& req, Res& res) {
    auto s = keldrin::parse_json(req.body);
    if (!s || !s->is_object() || !s->contains("route")) {
      res.status = 400;
      return;
    }
    fakes::Metricool::Answer a;
    a.status = s->value("status", 200);
    a.body = s->value("body", std::string());
    a.delay = std::chrono::milliseconds(s->value("delayMs", 0));
    mc.script(s->at("route").get<std::string>(), a);
  });
  mc.server().Post("/test/uploads", [&mc](const Req& req, Res& res) {
    auto s = keldrin::parse_json(req.body);
    if (!s || !s->is_object()) {
      res.status = 400;
      return;
    }
    fakes::Metricool::Uploads u;
    u.simple = s->value("simple", false);
    u.parts = s->value("parts", std::size_t{0});
    u.signed_headers = s->value("signedHeaders", u.signed_headers);
    u.part_numbers = s->value("partNumbers", true);
    u.etags = s->value("etags", true);
    u.storage_status = s->value("storageStatus", 200);
    u.storage_body = s->value("storageBody", std::string());
    u.storage_delay = std::chrono::milliseconds(s->value("storageDelayMs", 0));
    mc.set_uploads(u);
  });
  mc.server().Post("/test/posts", [&mc](const Req& req, Res& res) {
    auto posts = keldrin::parse_json(req.body);
    if (!posts || !posts->is_array()) {
      res.status = 400;
      return;
    }
    for (auto& p : *posts) mc.add_post(p);
  });
  mc.server().Get("/test/posts", [&mc](const Req&, Res& res) {
    res.set_content(keldrin::Json(mc.posts()).dump(), "application/json");
  });
  mc.server().Post("/test/deletes", [&mc](const Req& req, Res& res) {
    auto s = keldrin::parse_json(req.body);
    if (!s || !s->is_object()) {
      res.status = 400;
      return;
    }
    mc.delay_deletes(std::chrono::milliseconds(s->value("delayMs", 0)),
                     std::chrono::milliseconds(s->value("holdMs", 0)));
  });
  mc.server().Post("/test/post-timing", [&mc](const Req& req, Res& res) {
    auto s = keldrin::parse_json(req.body);
    if (!s || !s->is_object()) {
      res.status = 400;
      return;
    }
    mc.time_posts({.from = s->value("from", 1),
                   .delay = std::chrono::milliseconds(s->value("delayMs", 0)),
                   .hold = std::chrono::milliseconds(s->value("holdMs", 0)),
                   .lost = s->value("lost", false)});
  });
  mc.server().Get("/test/stored", [&mc](const Req&, Res& res) {
    keldrin::Json out = keldrin::Json::array();
    for (auto& s : mc.stored()) {
      keldrin::Json headers = keldrin::Json::object();
      for (auto& [k, v] : s.headers) headers[k] = v;
      out.push_back({{"target", s.target}, {"size", s.size}, {"sha256", s.sha256}, {"headers", headers}});
    }
    res.set_content(out.dump(), "application/json");
  });
  mc.server().Get("/test/seen", [&mc](const Req&, Res& res) {
    keldrin::Json out = keldrin::Json::array();
    for (auto& s : mc.seen()) {
      keldrin::Json headers = keldrin::Json::object();
      for (auto& [k, v] : s.headers) headers[k] = v;
      out.push_back({{"method", s.method}, {"target", s.target}, {"headers", headers}, {"body", s.body}});
    }
    res.set_content(out.dump(), "application/json");
  });
  std::cout << mc.url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::_Exit(0);
}

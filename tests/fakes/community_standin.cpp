// The community stand-in as a process of its own: it prints its address on the first line of its
// output and its project key on the second, and runs until its standard input closes. POST
// /test/script {"route","status","body","delay_ms"} scripts a route ("body" any JSON value, sent
// as its text; a null "status" removes the script), POST /test/rows {"table","rows"} sets a
// table, POST /test/directory {"entries","admin"} sets the directory and whether the signed-in
// member administers it, GET /test/seen answers the request log.
#include <cstdlib>
#include <iostream>
#include <string>

#include "fakes/community.h"

int main() {
  fakes::Community fake;
  using keldrin::Json;
  fake.extra = [&fake](const httplib::Request& req, httplib::Response& res) {
    if (!req.path.starts_with("/test/")) return false;
    auto body = keldrin::parse_json(req.body).value_or(Json::object());
    if (req.path == "/test/script" && body.is_object() && body.value("route", Json()).is_string()) {
      auto route = body["route"].get<std::string>();
      if (body.value("status", Json()).is_null()) {
        fake.unscript(route);
      } else {
        auto a = fakes::Community::Answer::with(body["status"].get<int>(), body.value("body", Json()).dump());
        a.delay = std::chrono::milliseconds(body.value("delay_ms", 0));
        fake.script(route, a);
      }
    } else if (req.path == "/test/rows" && body.is_object() && body.value("table", Json()).is_string()) {
      fake.set_rows(body["table"].get<std::string>(), body.value("rows", Json::array()));
    } else if (req.path == "/test/directory" && body.is_object()) {
      fake.set_directory(body.value("entries", Json::array()));
      if (body.value("admin", false)) fake.admins.insert(fake.user_id);
      else fake.admins.erase(fake.user_id);
    } else if (req.path == "/test/seen") {
      Json out = Json::array();
      for (auto& s : fake.seen()) {
        Json headers = Json::object();
        for (auto& [k, v] : s.headers) headers[k] = v;
        out.push_back({{"method", s.method}, {"target", s.target}, {"headers", headers}, {"body", s.body}});
      }
      // Uploaded pictures are bytes, not text: they are logged with their invalid sequences replaced.
      res.set_content(out.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
      return true;
    } else {
      res.status = 400;
      return true;
    }
    res.set_content("{}", "application/json");
    return true;
  };
  std::cout << fake.url() << "\n" << fake.key << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::_Exit(0);
}

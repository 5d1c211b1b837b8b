// The SoundCloud stand-in as a process of its own, for the browser tests: it prints its address
// on the first line of its output and runs until its standard input closes. Uploads are processed
// at the first look-up. POST /test/track adds a track of the user's (the body is the track) and
// answers its URN; GET /test/uploads answers how many uploads arrived.
#include <cstdlib>
#include <iostream>
#include <string>

#include "fakes/soundcloud.h"

int main() {
  fakes::SoundCloud sc;
  sc.processing({"finished"});
  sc.server().Post("/test/track", [&sc](const httplib::Request& req, httplib::Response& res) {
    auto track = keldrin::parse_json(req.body);
    if (!track || !track->is_object()) {
      res.status = 400;
      return;
    }
    res.set_content(sc.add_track(*track), "text/plain");
  });
  sc.server().Get("/test/uploads", [&sc](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::to_string(sc.uploads().size()), "text/plain");
  });
  std::cout << sc.url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::_Exit(0);
}

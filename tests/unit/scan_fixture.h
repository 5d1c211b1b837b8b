#pragma once
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "als_fixture.h"
#include "bounces/analysis.h"
#include "core/db.h"
#include "library/library.h"
#include "test_app.h"

namespace scanfx {

namespace fs = std::filesystem;
using keldrin::Json;

// The payloads of one event, in the order sent, from the `since`-th event on.
inline std::vector<Json> payloads(keldrin::testing::TestApp& app, const std::string& event,
                                  size_t since = 0) {
  std::vector<Json> out;
  auto all = app.events();
  for (size_t i = since; i < all.size(); ++i)
    if (all[i].event == event) out.push_back(all[i].payload);
  return out;
}

// Waits until `event` has been sent `n` times in all.
inline bool wait_count(keldrin::testing::TestApp& app, const std::string& event, size_t n,
                       std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (payloads(app, event).size() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The XML of a small Live set with a tempo and some tracks.
inline std::string set_xml(double bpm, int audio_tracks = 1) {
  std::string tracks;
  for (int i = 0; i < audio_tracks; ++i) tracks += "<AudioTrack Id=\"" + std::to_string(i) + "\"/>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ableton Creator=\"Ableton Live "
         "12.1\"><LiveSet><Tracks>" +
         tracks + "<MidiTrack Id=\"9\"/></Tracks><MasterTrack><DeviceChain><Mixer><Tempo><Manual Value=\"" +
         std::to_string(bpm) + "\"/></Tempo></Mixer></DeviceChain></MasterTrack></LiveSet></Ableton>\n";
}

inline void set_mtime(const fs::path& path, std::int64_t ms) {
  timeval tv[2];
  tv[0] = tv[1] = {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

inline void add_root(keldrin::Library& lib, const fs::path& root) {
  auto c = lib.conn.lock();
  ASSERT_TRUE(c->execute("INSERT INTO roots(path, added_at) VALUES(?1, 0)", root.string()));
}

inline std::int64_t count(keldrin::Library& lib, const std::string& sql) {
  auto c = lib.conn.lock();
  auto r = c->query_int(sql);
  return r && *r ? **r : -1;
}

// Waits until no scan thread runs, nor the analysis worker that a scan starts before it ends
// (the worker uses the application, which a test must not destroy under it).
inline bool wait_idle(keldrin::Library& lib, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (lib.scanning.load() || keldrin::bounces::ANALYZING.load()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace scanfx

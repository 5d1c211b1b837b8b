#pragma once
#include <sys/time.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/db.h"
#include "host/app.h"
#include "library/library.h"
#include "test_util.h"

namespace scanfx {

namespace fs = std::filesystem;
using keldrin::Json;

// An application that keeps every event it is asked to send.
class Recorder : public keldrin::host::App {
 public:
  explicit Recorder(fs::path dir) : dir_(std::move(dir)) {}
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard l(mu_);
    events_.emplace_back(std::string(event), payload);
    cv_.notify_all();
  }
  void emit_to(std::string_view, std::string_view event, const Json& payload) override { emit(event, payload); }
  const fs::path& data_dir() const override { return dir_; }

  std::vector<Json> payloads(const std::string& event) {
    std::lock_guard l(mu_);
    std::vector<Json> out;
    for (auto& [e, p] : events_)
      if (e == event) out.push_back(p);
    return out;
  }
  size_t count(const std::string& event) { return payloads(event).size(); }
  // Waits until `event` has been sent `n` times in all.
  bool wait_for(const std::string& event, size_t n, std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] {
      size_t c = 0;
      for (auto& [e, p] : events_) c += e == event;
      return c >= n;
    });
  }
  void clear() {
    std::lock_guard l(mu_);
    events_.clear();
  }

 private:
  fs::path dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
};

// The XML of a small Live set with a tempo and some tracks.
inline std::string set_xml(double bpm, int audio_tracks = 1) {
  std::string tracks;
  for (int i = 0; i < audio_tracks; ++i) tracks += "<AudioTrack Id=\"" + std::to_string(i) + "\"/>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ableton Creator=\"Ableton Live 12.1\"><LiveSet><Tracks>" +
         tracks + "<MidiTrack Id=\"9\"/></Tracks><MasterTrack><DeviceChain><Mixer><Tempo><Manual Value=\"" +
         std::to_string(bpm) + "\"/></Tempo></Mixer></DeviceChain></MasterTrack></LiveSet></Ableton>\n";
}

// Writes a gzip-compressed set file, creating its folders.
inline void write_set(const fs::path& path, const std::string& xml) {
  fs::create_directories(path.parent_path());
  gzFile f = gzopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(gzwrite(f, xml.data(), static_cast<unsigned>(xml.size())), static_cast<int>(xml.size()));
  ASSERT_EQ(gzclose(f), Z_OK);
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

// Waits until no scan thread runs.
inline bool wait_idle(keldrin::Library& lib, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (lib.scanning.load()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace scanfx

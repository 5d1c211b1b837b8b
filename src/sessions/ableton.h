#pragma once
// The Ableton Live detector: every 2 s it reads whether Live runs and is in front, which set its
// window shows and which library song that set belongs to, keeps the reading in `Detector` and
// tells the pages when it changed (event "ableton").
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/mutex.h"
#include "host/app.h"
#include "library/library.h"

namespace keldrin::ableton {

struct AbletonState {
  bool running = false;
  bool frontmost = false;
  bool trusted = false;  // an X display can be reached, so Live's window can be read
  std::optional<std::string> title;
  std::optional<std::string> set_name;
  std::optional<std::string> project;
  bool unsaved = false;
  std::optional<std::int64_t> song_id;
  std::optional<std::string> song_name;

  bool operator==(const AbletonState&) const = default;
};
void to_json(OJson& j, const AbletonState& s);

// The shared state object: the latest reading, behind its own mutex (`Mutex<Detector>`). It is
// never held together with the `Library` connection.
struct Detector {
  static constexpr std::string_view field_name = "det";
  AbletonState state;
};

// What Live's window title says about the open set.
struct TitleParts {
  std::optional<std::string> set_name;  // none: the window shows no saved set
  std::optional<std::string> project;
  bool unsaved = false;
};
TitleParts parse_title(std::string_view title);

struct SongMatch {
  std::int64_t id = 0;
  std::string name;
};
// The library song of a set: by file name, else by grouping key; sets in the project's folder
// first, then the newest. Locks the connection for the three queries; a database error is no match.
std::optional<SongMatch> match_song(Library& lib, const std::string& set_name,
                                    const std::optional<std::string>& project);

// Where the detector looks. The system one asks /proc and this thread's X display; tests give
// their own.
class Probe {
 public:
  struct LiveProcess {
    bool running = false;
    std::int32_t pid = 0;  // meaningful only when running
    bool frontmost = false;
  };
  virtual ~Probe() = default;
  virtual LiveProcess live_process() = 0;
  virtual bool trusted() = 0;
  virtual std::optional<std::string> window_title(std::int32_t pid) = 0;
};
Probe& system_probe();

// One complete reading; never fails, every failure below it leaves fields absent. `lib` may be
// null (no song is matched then).
AbletonState read_state(Probe& probe, Library* lib);
AbletonState read_state(host::App& app);

// Stores the reading and answers whether it differs from the one held before.
bool store(Mutex<Detector>& det, const AbletonState& next);

// Spawns the detector thread (one reading at once, then every 2 s, for the life of the process).
// Call it once, on the main thread, with `Detector` and `Library` registered.
void start(host::App& app);

// Ends the thread that `start` spawned and waits for it. Only tests call it: the program's thread
// runs until the process ends.
void stop();

// Commands.
AbletonState ableton_state(Mutex<Detector>& det);
// On Linux there is no access to grant: reading Live's window needs only an X display. This asks
// for one on the calling thread and answers whether it could be reached.
bool ableton_request_access();
// On Linux there is no settings pane that grants the access; nothing is opened.
void ableton_open_settings();

}  // namespace keldrin::ableton

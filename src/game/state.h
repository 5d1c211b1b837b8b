#pragma once
// The game state: computed afresh from the log (kept loaded) at every request, and the one moment at which the
// game awards quests and achievements. Also the two read-only summaries other subsystems publish.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/db.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/result.h"

namespace keldrin {
struct Library;
namespace host {
class App;
}
}  // namespace keldrin

namespace keldrin::game {

// The whole game state, with quest and achievement awards logged on the way. Emits nothing and
// leaves the exchange file alone. The caller holds the Library lock for the whole call.
Result<Json> evaluate(db::Connection& conn, const std::filesystem::path& events_path);
class LogLoader;
// The same over a log that stays loaded between calls.
Result<Json> evaluate(db::Connection& conn, const std::filesystem::path& events_path, LogLoader& log);

// The game state kept between calls on the library's connection: the log stays loaded and the last
// answer is handed out again while nothing it was worked out from has moved (a commit of another
// connection, any row or schema change of this one, the local date), with only the time spent in
// the current stages worked out afresh. An answer that awarded something is not kept.
class KeptState {
 public:
  KeptState(db::Connection& conn, const Library& lib);
  ~KeptState();
  // The caller holds the Library lock.
  Result<Json> evaluate(const std::filesystem::path& events_path);
  // The same, with `held` the Library lock: held while the new rows and the other tables are read,
  // let go while the state is worked out, taken again to check that nothing moved meanwhile. An
  // award to write or a change meanwhile makes it the whole evaluation under the lock.
  Result<Json> evaluate(Mutex<db::Connection>::Guard& held, const std::filesystem::path& events_path);

  // Called with the lock let go (compute) and taken again (write); for tests and benchmarks.
  enum class Phase { compute, write };
  void on_phase(std::function<void(Phase)> hook) { hook_ = std::move(hook); }

 private:
  struct Marks {
    std::int64_t data_version = -1, schema_version = -1, changes = -1;
    std::int64_t day = 0;
    bool operator==(const Marks&) const = default;
  };
  Result<Marks> marks() const;
  // The kept answer when nothing moved since it was worked out.
  Result<std::optional<Json>> unchanged();
  struct Side;
  // What the evaluation reads besides the log: read again only when a table other than the log
  // changed (or the day did), so that new log rows alone cost the lock no more than their reading.
  Result<const Side*> side();

  db::Connection& conn_;
  const Library& lib_;
  std::unique_ptr<LogLoader> log_;
  std::unique_ptr<Side> side_;
  std::optional<Json> answer_;
  Marks marks_;
  std::function<void(Phase)> hook_;
};

// Command: the game state. Main thread; holds the Library lock while reading and writing (not while
// the state is worked out) and, when something was newly awarded, through the exchange-file
// rewrite and the "artist-changed" event.
Result<Json> game_state(host::App& app, Library& lib);

// Whether the day's reels reached the target and its finishing session is ticked.
bool daily_done(const Json& day, std::int64_t reels_per_day);

// The standing the community client publishes, with `days` of history (today included, at least
// one). Never fails, writes nothing. The caller holds the Library lock.
Json community_summary(db::Connection& conn, std::int64_t days);

// The game part of the studio summary. Awards nothing, never fails. The caller holds the lock.
Json phone_fields(db::Connection& conn);

}  // namespace keldrin::game

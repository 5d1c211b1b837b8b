#pragma once
// The game layer's inputs, loaded afresh for every computation: the activity log with its
// catch-up marks, the artist's habit days and the songs the quests are drawn from.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/local_time.h"
#include "core/result.h"

namespace keldrin::game {

// One activity event. A "stage_advanced" or "song_finished" that recent work on its song did not
// earn carries "catchup": true in `data`; the mark lives only here, never in the stored row.
struct Ev {
  std::string id;
  std::string type;
  std::int64_t at = 0;
  std::optional<std::int64_t> song_id;
  Json data;         // null when the stored text is not JSON
  local::Date day;   // the local date of `at`, worked out once at load
};

using Days = std::map<local::Date, Json>;

struct SongLite {
  std::int64_t id = 0;
  std::string name;
  std::int64_t stage_index = -1;
  std::int64_t last_activity = 0;  // newest set mtime or session end, ms
  std::int64_t studio_ms = 0;
  bool committed = false;
};

// The display text of a database failure.
std::string es(std::string_view db_error);

// All callers hold the Library lock.
Result<std::vector<Ev>> load_events(db::Connection& conn);
Result<Days> load_days(db::Connection& conn);
Result<std::vector<SongLite>> load_songs(db::Connection& conn, const std::vector<std::string>& stages);

// Sets the catch-up marks over a list ordered by `at`.
void mark_catchup(std::vector<Ev>& events);

// The log of one evaluation, which reloads it after its own awards. Nothing changes at all: the
// list is kept. Rows were only added (the evaluation's awards, under the lock it holds throughout)
// and none of them can move a mark: only those rows are read. Otherwise, or when rows went
// missing, everything is loaded again. Same results as `load_events` for a log that is only
// added to between loads, which the Library lock guarantees for one evaluation.
class LogLoader {
 public:
  explicit LogLoader(db::Connection& conn) : conn_(conn) {}
  Status load();
  const std::vector<Ev>& events() const { return events_; }

 private:
  Status full();
  db::Connection& conn_;
  std::vector<Ev> events_;
  bool loaded_ = false;
  std::int64_t changes_ = 0;   // the connection's change counter at the last load
  std::int64_t version_ = 0;   // the file's data version at the last load
  std::int64_t max_rowid_ = 0;
};

// The local date of an instant, as the game counts days.
local::Date day_of(std::int64_t ms);

// Reads of a data member: a signed 64-bit integer (none for anything else) and a boolean true.
std::optional<std::int64_t> int_of(const Json& data, const char* key);
inline std::int64_t int_or0(const Json& data, const char* key) { return int_of(data, key).value_or(0); }
bool true_of(const Json& data, const char* key);

}  // namespace keldrin::game

#pragma once
// The game layer's inputs: the activity log with its catch-up marks (kept loaded between requests),
// the artist's habit days and the songs the quests are drawn from.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/local_time.h"
#include "core/result.h"
#include "library/library.h"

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

// The loaded log. Nothing changed at all: the list is kept. Rows were only added: only those rows
// are read and the marks they can move are set again. Otherwise, or when rows went missing,
// everything is loaded again. Same results as `load_events`.
// Made with the connection alone it serves one evaluation, whose lock guarantees that rows are
// only added (its own awards), and loads everything again when a new row could move a mark. Made
// with the library it can be kept between calls: the library's row counts tell rows added by
// this connection from rows changed in place or by another connection.
class LogLoader {
 public:
  explicit LogLoader(db::Connection& conn) : conn_(conn) {}
  // `conn` is the library's locked connection on every load.
  LogLoader(db::Connection& conn, const Library& lib) : conn_(conn), lib_(&lib) {}
  Status load();
  const std::vector<Ev>& events() const { return events_; }

 private:
  Status full();
  // Adds rows read after the loaded ones; false when the marks need a whole load instead.
  bool add(std::vector<Ev> added);

  db::Connection& conn_;
  const Library* lib_ = nullptr;
  std::vector<Ev> events_;
  std::map<std::int64_t, std::vector<std::int64_t>> work_;  // work instants by song, ascending
  std::unordered_map<std::string, Json> unmarked_;        // a marked award's data before its mark
  bool loaded_ = false;
  std::int64_t changes_ = 0;   // the connection's change counter at the last load
  std::int64_t version_ = 0;   // the file's data version at the last load
  std::uint64_t added_ = 0, changed_ = 0;  // the library's activity log counts at the last load
  std::int64_t unseen_ = 0;
  std::int64_t max_rowid_ = 0;
  std::size_t rows_ = 0;       // rows read, readable or not
};

// The local date of an instant, as the game counts days.
local::Date day_of(std::int64_t ms);

// Reads of a data member: a signed 64-bit integer (none for anything else) and a boolean true.
std::optional<std::int64_t> int_of(const Json& data, const char* key);
inline std::int64_t int_or0(const Json& data, const char* key) { return int_of(data, key).value_or(0); }
bool true_of(const Json& data, const char* key);

}  // namespace keldrin::game

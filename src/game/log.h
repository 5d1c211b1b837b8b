#pragma once
// The game layer's inputs: the activity log with its catch-up marks (kept loaded between requests),
// the artist's habit days and the songs the quests are drawn from.
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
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

// An event type or a stage name. The types the game knows point at text compiled in; any other
// text is shared by the events of one load that carry it, so a long log holds each name once.
class Name {
 public:
  Name() = default;
  Name(std::string_view text);
  Name(const std::string& text) : Name(std::string_view(text)) {}
  Name(const char* text) : Name(std::string_view(text)) {}
  bool empty() const { return !text_; }
  std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  operator std::string_view() const { return view(); }
  friend bool operator==(const Name& a, const Name& b) { return a.text_ == b.text_ || a.view() == b.view(); }
  friend bool operator==(const Name& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Name& a, const char* b) { return a.view() == b; }
  friend bool operator==(const Name& a, const std::string& b) { return a.view() == b; }

 private:
  friend class Names;
  explicit Name(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  std::shared_ptr<const std::string> text_;
};
std::ostream& operator<<(std::ostream& os, const Name& n);

// The names met during one load, each made once.
class Names {
 public:
  Name get(std::string_view text);

 private:
  std::unordered_map<std::string_view, Name> seen_;
};

// What the game reads of an event's stored data, read once at load: the members it uses, as
// plain fields. Anything else in the stored text is not kept. Equality compares these fields,
// the catch-up mark included.
class EvData {
 public:
  EvData() = default;  // null: no data, or a text that is not JSON
  EvData(const Json& value);  // the fields of a parsed value
  // The fields of a stored text; null when it is not JSON (or nests deeper than JSON we read).
  static EvData parse(std::string_view text, Names& names);

  bool is_null() const { return !marked_ && kind_ == Kind::null; }
  bool is_object() const { return marked_ || kind_ == Kind::object; }
  // "catchup": true, stored or set by the loader's mark.
  bool catchup() const { return marked_ || (flags_ & kCatchup); }
  bool marked() const { return marked_; }
  void set_mark(bool on) { marked_ = on; }

  // Integer members as the game reads them: 0 when missing, fractional or beyond 64 bits.
  std::int64_t minutes() const { return minutes_; }
  std::int64_t days() const { return days_; }
  // Members that are the boolean true.
  bool new_version() const { return flags_ & kNewVersion; }
  bool history() const { return flags_ & kHistory; }
  bool skipped_ahead() const { return flags_ & kSkippedAhead; }
  bool on_time() const { return flags_ & kOnTime; }
  // "period" is the text "week".
  bool weekly() const { return flags_ & kWeekly; }
  // "to" when it is a text.
  const Name& to() const { return to_; }
  // "by_day" when it is an object: its members whose key is a date, with integer minutes.
  using Split = std::vector<std::pair<local::Date, std::int64_t>>;
  const Split* by_day() const { return by_day_.get(); }

  friend bool operator==(const EvData& a, const EvData& b);
  friend bool operator==(const EvData& a, const Json& b) { return a == EvData(b); }
  // A value with the kept fields, for messages.
  Json json() const;

 private:
  friend class DataReader;
  enum class Kind : std::uint8_t { null, object, other };
  static constexpr std::uint8_t kCatchup = 1, kNewVersion = 2, kHistory = 4, kSkippedAhead = 8, kOnTime = 16,
                                kWeekly = 32;
  std::int64_t minutes_ = 0, days_ = 0;
  Name to_;
  std::shared_ptr<const Split> by_day_;
  std::uint8_t flags_ = 0;
  Kind kind_ = Kind::null;
  bool marked_ = false;
};
std::ostream& operator<<(std::ostream& os, const EvData& d);

// One activity event. A "stage_advanced" or "song_finished" that recent work on its song did not
// earn carries the catch-up mark in `data`; the mark lives only here, never in the stored row.
struct Ev {
  std::string id;
  Name type;
  std::int64_t at = 0;
  std::optional<std::int64_t> song_id;
  EvData data;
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

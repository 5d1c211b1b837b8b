#pragma once
// Timed sessions from the studio timer: stored once per id, logged with their points, and
// spread over the local days they cover.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "library/library.h"

namespace keldrin::sessions {

// One finished session as the timer sends it.
struct SessionRec {
  std::string id;
  std::string song;
  std::optional<std::int64_t> song_id;
  std::string preset;
  std::string mode;
  bool completed = false;
  std::int64_t started_at = 0;
  std::int64_t ended_at = 0;
  std::int64_t saves = 0;
  Json steps = Json::array();
};

// Strict: a present key of the wrong type makes the whole record unreadable.
Result<SessionRec> read_session(const Json& v);

// Time spent on the steps that were not skipped, held to the signed 64-bit range.
std::int64_t active_ms(const Json& steps);

// True for a new session, false for a known id (nothing changes), or the first failure's text.
// The caller holds the lock, or a transaction on the connection.
Result<bool> record(db::Connection& conn, const std::filesystem::path& events_jsonl, const SessionRec& rec);

Status lib_record_session(Library& lib, SessionRec rec);
Result<std::int64_t> lib_import_history(Library& lib, std::vector<Json> history);

// The session's whole minutes over the local days it covers, weighted by the Live time of each
// day when there is any and by the wall-clock share otherwise; none when it stays in one day.
std::optional<Json> split_by_day(db::Connection& conn, std::int64_t started_at, std::int64_t ended_at,
                                 std::int64_t minutes);

// Gives every long session's event that has no split one, where one can be made.
Status split_long_sessions(db::Connection& conn);

struct SessionOut {
  std::string id;
  std::string preset;
  std::string mode;
  bool completed = false;
  std::int64_t started_at = 0;
  std::int64_t ended_at = 0;
  std::int64_t active_ms = 0;
  std::int64_t saves = 0;
};
void to_json(OJson& j, const SessionOut& s);

Result<std::vector<SessionOut>> lib_song_sessions(Library& lib, std::int64_t song_id);
Status lib_link_session(Library& lib, std::string id, std::optional<std::int64_t> song_id);

}  // namespace keldrin::sessions

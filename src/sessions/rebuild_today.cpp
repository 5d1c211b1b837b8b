// Today's studio time, rebuilt from the set saves when the live-time tracker asks.
#include "core/local_time.h"
#include "sessions/livetime.h"
#include "sessions/savetime.h"

namespace keldrin::livetime {

Result<bool> rebuild_today(db::Connection& conn, const std::filesystem::path& events_jsonl) {
  return savetime::rebuild_day(conn, events_jsonl, local::today());
}

}  // namespace keldrin::livetime

// Where the live-time tracker asks for today's studio time to be rebuilt from the set saves. The
// save-time module owns that rebuild; until it is part of this tree the day is left as it is and
// nothing is reported as changed.
#include "sessions/livetime.h"

namespace keldrin::livetime {

Result<bool> rebuild_today(db::Connection& /*conn*/, const std::filesystem::path& /*events_jsonl*/) {
  return false;
}

}  // namespace keldrin::livetime

#pragma once
// The companion's pull file, read strictly: a file that is not exactly the expected shape is
// refused whole, so that nothing of it reaches the tables.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace keldrin::artist {

// One record as the companion sends it: the row key, its fields and its change time.
struct RemoteDoc {
  std::string id;
  Json data;  // always an object
  std::string updated_at;
};

struct PullFile {
  std::optional<RemoteDoc> config;
  std::vector<RemoteDoc> snapshots;
  std::vector<RemoteDoc> days;
};

// Reads a pull file's text: {"config": doc or null, "snapshots": [doc], "days": [doc]}, each doc
// {"id": text, "data": object, "updatedAt": text}, or either written as an array of its values in
// that order. Other keys are skipped; a known key given twice, a wrong type, nesting deeper than
// max_json_depth or anything but blanks after the value is refused with a description.
Result<PullFile> read_pull(std::string_view text);

// The companion's change time in ms: RFC 3339 with an offset or "Z"; 0 when it is not one.
std::int64_t remote_time(std::string_view updated_at);

}  // namespace keldrin::artist

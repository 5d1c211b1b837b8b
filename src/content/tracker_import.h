#pragma once
// The one-off import of past posts from the tracker spreadsheet's two exports: the Performance Log
// and the IG Raw Data, joined by the Instagram media id, written as imported videos with their V1,
// their posts and the Instagram numbers. Rows already in the store are skipped, so a second run of
// the same files adds nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "library/library.h"

namespace keldrin::content {

struct ImportCounts {
  std::int32_t posts = 0;
  std::int32_t skipped = 0;
  std::int32_t videos = 0;
};
void to_json(OJson& j, const ImportCounts& c);

// Reads both files (the IG Raw Data first) and writes their rows on `c`, inside the transaction
// the caller opened and commits or rolls back. `zone` is a listed zone name. Any error leaves the
// rest unwritten and is the answer: a reader's "{path}: {message}", a missing header row, a
// database error's text.
Result<ImportCounts> import_tracker(db::Connection& c, const std::optional<std::string>& perf_csv,
                                    const std::optional<std::string>& ig_csv, std::string_view zone);

// Command, main thread: holds the `Library` lock from the settings read until it answers (the
// files are read under it), runs the import in one deferred transaction and emits
// "content-changed" after the commit.
Result<ImportCounts> content_import(host::App& app, Library& lib, std::optional<std::string> perf_csv,
                                    std::optional<std::string> ig_csv);

// Command, async: one CSV file picked in the native dialog; none when cancelled or when the
// dialog fails. Takes no lock.
std::optional<std::string> content_pick_csv(host::App& app, std::string title);

}  // namespace keldrin::content

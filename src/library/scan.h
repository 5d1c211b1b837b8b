#pragma once
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "library/library.h"

namespace keldrin::library {

// What one scan found and did.
struct ScanSummary {
  std::uint64_t sets = 0;    // set files found (after doubles are dropped)
  std::int64_t songs = 0;    // songs with at least one set, after the writes
  std::uint64_t parsed = 0;  // sets selected for (re-)reading
  std::uint64_t errors = 0;  // readings that failed, summaries not stored, files left out
  std::uint64_t ms = 0;      // wall time
};
OJson to_json(const ScanSummary& s);

// Emits an event from the scan or a step after it; a page that cannot be told is no reason to stop.
template <class J>
void emit_quietly(host::App& app, std::string_view event, const J& payload) {
  try {
    app.emit(event, payload);
  } catch (...) {
  }
}

// The version of the set reader whose results the scan stores; older results are read again.
inline constexpr int kParserVersion = 2;

// Starts a scan thread unless one is running, in which case that thread scans once more when
// it is done. Returns at once; safe from any thread. The application must hold the `Library`.
void request_scan(host::App& app);

// The command `lib_scan`: asks for a scan and answers at once.
void lib_scan(host::App& app);

// One complete scan: walk the roots, read new and changed sets in parallel outside the lock,
// store everything in one transaction, then run the steps handed in after the scan (see
// library/extensions.h). Called by the scan thread (and by tests).
Result<ScanSummary> scan(host::App& app, Library& lib);

}  // namespace keldrin::library

/*
 * Answers both syncs with one fixed error text, reading and changing nothing.
 */
#include "content/pulls.h"

namespace keldrin::content {
namespace {
constexpr const char* kNotYet = "not available yet";
}

Result<Json> sync_metrics(host::App&, bool) { return fail(kNotYet); }

Result<Json> sync_status(host::App&) { return fail(kNotYet); }

}  // namespace keldrin::content

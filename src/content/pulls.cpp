#include "content/pulls.h"

namespace keldrin::content {
namespace {
constexpr const char* kNotYet = "not available yet";
}

Status flag_winners(db::Connection&, std::int64_t) { return fail(kNotYet); }

Result<Json> sync_metrics(host::App&, bool) { return fail(kNotYet); }

Result<Json> sync_status(host::App&) { return fail(kNotYet); }

}  // namespace keldrin::content

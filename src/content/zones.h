#pragma once
#include <string_view>

namespace keldrin::content {

// Whether `name` is exactly one of the zone or link names of the system's tz database. Zone names
// come from outside (settings, the scheduling service), so only a listed name may ever reach
// anything that turns it into a file path.
bool is_zone_name(std::string_view name);

}  // namespace keldrin::content

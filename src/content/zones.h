#pragma once
#include <string>
#include <string_view>

namespace keldrin::content {

// Whether `name` is exactly one of the zone or link names of the system's tz database. Zone names
// come from outside (settings, the scheduling service), so only a listed name may ever reach
// anything that turns it into a file path.
bool is_zone_name(std::string_view name);

// A zone name as a query value, every reserved character percent-encoded ("Etc/GMT+5" goes as
// "Etc%2FGMT%2B5"), so a "+" is never read back as a space.
std::string zone_query(std::string_view zone);

}  // namespace keldrin::content

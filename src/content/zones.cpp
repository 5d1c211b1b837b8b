#include "content/zones.h"

#include <date/tz.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/http.h"

namespace keldrin::content {

namespace {

std::string zoneinfo_dir() {
  const char* dir = std::getenv("TZDIR");
  return dir && *dir ? dir : "/usr/share/zoneinfo";
}

// The names of the compiled database's text form: "Z name ..." for zones, "L target name" for links.
std::set<std::string, std::less<>> names_from_zi(std::istream& in) {
  std::set<std::string, std::less<>> names;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 3 || line[1] != ' ' || (line[0] != 'Z' && line[0] != 'L')) continue;
    std::istringstream words(line.substr(2));
    std::string a, b;
    words >> a >> b;
    if (line[0] == 'Z' && !a.empty()) names.insert(a);
    if (line[0] == 'L' && !b.empty()) names.insert(b);
  }
  return names;
}

std::set<std::string, std::less<>> load_names() {
  std::ifstream zi(zoneinfo_dir() + "/tzdata.zi");
  if (zi) {
    auto names = names_from_zi(zi);
    if (!names.empty()) return names;
  }
  // Without the text form, the list the date library built from the zone files, less the
  // entries that are files of the installation rather than zones.
  std::set<std::string, std::less<>> names;
  try {
    const auto& db = date::get_tzdb();
    for (const auto& z : db.zones) names.insert(std::string(z.name()));
  } catch (const std::exception&) {
  }
  names.erase("localtime");
  names.erase("posixrules");
  return names;
}

}  // namespace

bool is_zone_name(std::string_view name) {
  static const auto names = load_names();
  return names.contains(name);
}

std::string zone_query(std::string_view zone) { return http::url_encode(zone); }

}  // namespace keldrin::content

/*
 * Works out per-user folders from the environment, with the password database as the fallback for
 * the home folder; it neither creates a folder nor checks that one exists.
 */
#include "core/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace keldrin::paths {

Result<std::filesystem::path> home() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return fail("could not find the home folder");
}

Result<std::filesystem::path> app_data_dir(std::string_view bundle_id) {
  // A relative XDG_DATA_HOME is ignored just like an unset or empty one, so the result doesn't
  // depend on the current folder.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && std::filesystem::path(x).is_absolute())
    return std::filesystem::path(x) / bundle_id;
  auto h = home();
  if (!h) return fail(h.error());
  return *h / ".local" / "share" / bundle_id;
}

}  // namespace keldrin::paths

#pragma once
// Runs a block under a fixed time zone and puts the previous TZ back afterwards.
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace keldrin::testing {

class ZoneScope {
 public:
  explicit ZoneScope(const std::string& zone) {
    if (const char* tz = ::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace keldrin::testing

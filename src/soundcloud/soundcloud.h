#pragma once
#include <string_view>

#include "core/db.h"

namespace keldrin::soundcloud {

// Adds the SoundCloud columns of songs when missing and cuts the query off stored track links.
Status migrate(db::Connection& c);

// Keychain service names of the app secret and of the sign-in record (the record's compact JSON
// text); account "api-token" like every item, " (test)" appended in a test build.
inline constexpr std::string_view kSecretService = "Varnel OS - SoundCloud app secret";
inline constexpr std::string_view kTokenService = "Varnel OS - SoundCloud token";

}  // namespace keldrin::soundcloud

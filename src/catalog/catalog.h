#pragma once
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "library/library.h"

namespace keldrin::catalog {

// Creates the catalog tables and the pitch_link column of songs when missing.
Status migrate(db::Connection& c);

// The display text of a database, framework or file failure, as the catalog answers it.
inline std::string es(std::string_view error) { return std::string(error); }
std::string es(const std::exception& e);
std::string es(const std::error_code& ec);

// The settings helpers leave locking to their callers.
// A settings row parsed as JSON; none when the row is absent, the read fails or it is not JSON.
std::optional<Json> get_setting(db::Connection& c, std::string_view key);
// Stores the value's compact JSON text (members sorted) under the key.
Status set_setting(db::Connection& c, std::string_view key, const Json& value);

// Merges the mail choice, subject pattern and sign-off of `prefs` into the stored preferences.
Status catalog_set_prefs(Library& lib, const Json& prefs);

// A contact kind: "label", "youtube", "curator", "blog", "person" or "other".
std::string kind_of(std::string_view text);
// The trimmed address when it looks like one, else "".
std::string email_ok(std::string_view text);
// The link with "https://" put in front when it has no web scheme, cut to 500 characters; "" when
// its host does not parse as a web host with a dot.
std::string web_url(std::string_view text);

}  // namespace keldrin::catalog

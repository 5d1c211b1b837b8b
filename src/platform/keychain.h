#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

// Secrets of outside services in the desktop's keyring (the Secret Service), one item per
// service name and account name, both stored as attributes of the item. Each call blocks until the
// keyring has answered.
namespace keldrin::keychain {

// The item's secret; none when there is no such item. Fails when the keyring cannot be reached
// or refuses the look-up.
Result<std::optional<std::string>> read(std::string_view service, std::string_view account);

// Creates the item, or replaces the secret of the one that exists, in the default keyring.
Status write(std::string_view service, std::string_view account, std::string_view secret);

// Deletes the item; a missing item is no failure.
Status remove(std::string_view service, std::string_view account);

}  // namespace keldrin::keychain

#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/mutex.h"
#include "core/result.h"
#include "library/library.h"

// The secrets of outside services, one keyring item each under the account "api-token", and the
// AI key the description writer and the catalog's AI features send with their requests. Values
// go only to the keyring: never to an argument list, a log line, the database or a file. There is
// no plaintext fallback: without a keyring a read gives nothing and a write answers its error.
namespace keldrin::content {

inline constexpr std::string_view kAiKeyService = "Varnel OS - Anthropic API key";
inline constexpr std::string_view kMetricoolService = "Varnel OS - Metricool token";
inline constexpr std::string_view kCommunityService = "Varnel OS - community session";

// The item's value trimmed of white space; none when the item is missing, blank, not UTF-8 or the
// keyring fails (callers treat all of these as "no secret"). Blocks until the keyring answers.
// A test build (read at every call) uses the item named "{service} (test)".
std::optional<std::string> kc_read_svc(std::string_view service);
// Creates or replaces the item. A line break in the name or the value is refused before the
// keyring is touched; any other failure reads "Couldn't save to the keyring: {message}".
Status kc_write_svc(std::string_view service, std::string_view value);
// Deletes the item; a missing item or a failing keyring is not reported.
void kc_delete_svc(std::string_view service);

// The keyring calls the three go through: the desktop keyring's layer, or one a test puts in its
// place.
struct KeyringLayer {
  Result<std::optional<std::string>> (*read)(std::string_view service, std::string_view account);
  Status (*write)(std::string_view service, std::string_view account, std::string_view secret);
  Status (*remove)(std::string_view service, std::string_view account);
};
KeyringLayer& keyring_layer();

// The AI key once read or saved. A missing key is never kept, so each request while none is held
// reads the keyring again. Taken after the `Library` lock when both are held (the catalog state
// asks for the key under it); nothing takes the `Library` lock while holding it.
inline Mutex<std::optional<std::string>> AI_KEY;

// The AI key, or none. Holds `AI_KEY` while it reads the keyring; may block on the keyring.
std::optional<std::string> ai_key_get();

// Stores the trimmed secret in the keyring, or removes the item when it is blank; mirrors it in
// `cache`, then records `flag` in the "content" settings row. A failed write changes nothing.
// Takes `cache`, releases it, then takes the `Library` lock.
Status set_secret(Library& lib, std::string_view service, Mutex<std::optional<std::string>>& cache,
                  std::string_view flag, std::string_view text);

// Command (main thread): stores the trimmed key in the keyring, or removes the item when it is
// blank, then records `ai_key_saved` in the "content" settings row. A failed write changes
// nothing. Takes `AI_KEY`, releases it, then takes the `Library` lock.
Status content_set_ai_key(Library& lib, const std::string& key);

}  // namespace keldrin::content

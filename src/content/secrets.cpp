/*
 * Keeps each secret in its own keyring item and holds a copy of the AI key in memory. Reads,
 * writes and deletes go through the function table of `keyring_layer` and build the item's name
 * and account the same way, so what one stores the others find. `set_secret` works in a fixed
 * order: keyring first, cache second, settings row last.
 */
#include "content/secrets.h"

#include <fmt/format.h>

#include "content/settings.h"
#include "core/text.h"
#include "library/settings.h"
#include "library/util.h"
#include "platform/keychain.h"

namespace keldrin::content {
namespace {

constexpr std::string_view kAccount = "api-token";

// Each keyring call passes its name through here; with the bare service name a test build would
// touch the real item.
std::string item_name(std::string_view service) {
  std::string s(service);
  if (setup::TEST_BUILD) s += " (test)";
  return s;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

KeyringLayer& keyring_layer() {
  static KeyringLayer layer{&keychain::read, &keychain::write, &keychain::remove};
  return layer;
}

std::optional<std::string> kc_read_svc(std::string_view service) {
  auto r = keyring_layer().read(item_name(service), kAccount);
  // The outer result tells whether the keyring answered, the inner optional whether the item
  // exists.
  if (!r || !r->has_value()) return std::nullopt;
  const std::string& raw = **r;
  // A text that differs from its repaired form held invalid bytes.
  if (library::lossy_utf8(raw) != raw) return std::nullopt;
  auto value = text::trim(raw);
  if (value.empty()) return std::nullopt;
  return value;
}

Status kc_write_svc(std::string_view service, std::string_view value) {
  if (has_line_break(service) || has_line_break(value))
    return fail("A keyring item can't hold a line break in its name or its value.");
  auto st = keyring_layer().write(item_name(service), kAccount, value);
  if (st) return {};
  auto message = text::trim(st.error());
  return fail(fmt::format("Couldn't save to the keyring: {}", message.empty() ? "unknown error" : message));
}

void kc_delete_svc(std::string_view service) { (void)keyring_layer().remove(item_name(service), kAccount); }

std::optional<std::string> ai_key_get() {
  auto key = AI_KEY.lock();
  if (!key->has_value()) *key = kc_read_svc(kAiKeyService);
  return *key;
}

Status set_secret(Library& lib, std::string_view service, Mutex<std::optional<std::string>>& cache,
                  std::string_view flag, std::string_view text) {
  auto value = text::trim(text);
  if (!value.empty()) {
    if (auto st = kc_write_svc(service, value); !st) return st;
  } else {
    kc_delete_svc(service);
  }
  {
    // The scope drops this lock early: other code takes the cache after the `Library` lock, so
    // holding it while waiting for that one could deadlock.
    auto cached = cache.lock();
    *cached = value.empty() ? std::nullopt : std::optional<std::string>(value);
  }
  auto c = lib.conn.lock();
  auto stored = raw_setting(*c, "content");
  // The whole row is rewritten below, so the other settings in it are carried over.
  Json content = stored && stored->is_object() ? std::move(*stored) : Json::object();
  content[std::string(flag)] = !value.empty();
  return put_setting(*c, "content", content);
}

Status content_set_ai_key(Library& lib, const std::string& key) {
  return set_secret(lib, kAiKeyService, AI_KEY, "ai_key_saved", key);
}

}  // namespace keldrin::content

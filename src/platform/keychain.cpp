/*
 * Stores, looks up and deletes secrets in the desktop keyring through libsecret, each addressed by
 * a service and account pair. Every operation first obtains the session bus, then makes a blocking
 * libsecret call with one shared schema. Failures come back as text: a fixed message when the
 * keyring cannot be reached, otherwise the library's own words.
 */
#include "platform/keychain.h"

#include <libsecret/secret.h>

#include <string>

namespace keldrin::keychain {
namespace {

const SecretSchema* schema() {
  // Built once and kept for the life of the process, so the returned pointer stays valid.
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "com.varnel.keldrin.Secret";
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The null name ends the attribute list.
    x.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

constexpr const char* kNoKeyring =
    "No keyring can be reached, so sign-ins can't be stored safely. Sign in to a desktop session that runs "
    "a keyring (such as GNOME Keyring), or start one, and try again.";

// A keyring that cannot be reached at all says so in the user's words; D-Bus's own text ("Cannot
// autolaunch D-Bus without X11 $DISPLAY") tells the user nothing.
bool unreachable(const GError* err) {
  if (!err) return false;
  // Any error in the G_IO_ERROR domain counts as unreachable, while D-Bus errors count only when
  // listed below.
  if (err->domain == G_IO_ERROR) return true;
  return err->domain == G_DBUS_ERROR &&
         (err->code == G_DBUS_ERROR_SERVICE_UNKNOWN || err->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
          err->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || err->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED ||
          err->code == G_DBUS_ERROR_NOT_SUPPORTED || err->code == G_DBUS_ERROR_NO_SERVER ||
          err->code == G_DBUS_ERROR_FILE_NOT_FOUND || err->code == G_DBUS_ERROR_DISCONNECTED);
}

// Takes ownership of `err` and frees it once the text is copied; `what` serves only when there is
// no message.
std::string take_error(GError* err, std::string_view what) {
  std::string text = unreachable(err) ? kNoKeyring : err && err->message ? err->message : std::string(what);
  if (err) g_error_free(err);
  return text;
}

// GLib's shared session-bus connection ends the whole process when the bus goes away; a keyring
// that stops must cost its items, not the program.
Status session_bus() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return fail(kNoKeyring);
  }
  // Set on each call, since the shared connection may be a new one by then.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_object_unref(bus);
  return {};
}

}  // namespace

Result<std::optional<std::string>> read(std::string_view service, std::string_view account) {
  if (auto bus = session_bus(); !bus) return fail(bus.error());
  // libsecret takes C strings, and a string_view need not end in a NUL byte.
  std::string svc(service), acct(account);
  GError* err = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &err, "service", svc.c_str(), "account",
                                              acct.c_str(), nullptr);
  if (err) return fail(take_error(err, "the keyring refused the look-up"));
  // No error and no secret means there is no such item: an empty success, not a failure.
  if (!secret) return std::optional<std::string>{};
  std::string out(secret);
  secret_password_free(secret);
  return std::optional<std::string>(std::move(out));
}

Status write(std::string_view service, std::string_view account, std::string_view secret) {
  if (auto bus = session_bus(); !bus) return bus;
  std::string svc(service), acct(account), value(secret);
  GError* err = nullptr;
  // The service name doubles as the item's label.
  gboolean ok =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, svc.c_str(), value.c_str(), nullptr,
                                 &err, "service", svc.c_str(), "account", acct.c_str(), nullptr);
  if (!ok || err) return fail(take_error(err, "the keyring refused the item"));
  return {};
}

Status remove(std::string_view service, std::string_view account) {
  if (auto bus = session_bus(); !bus) return bus;
  std::string svc(service), acct(account);
  GError* err = nullptr;
  // The boolean result is ignored: without an error it only tells whether anything matched, so
  // removing an absent item succeeds.
  secret_password_clear_sync(schema(), nullptr, &err, "service", svc.c_str(), "account", acct.c_str(),
                             nullptr);
  if (err) return fail(take_error(err, "the keyring refused the deletion"));
  return {};
}

}  // namespace keldrin::keychain

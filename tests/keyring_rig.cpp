/*
 * Locks and unlocks the login keyring through D-Bus calls to the Secret Service, and counts the
 * method calls sent to the prompter's name. The two keyring functions take the session bus, make
 * blocking calls through one helper and return the problem text, which is empty on success.
 * PromptCounter opens a connection of its own, adds a filter and then requests the name; the
 * filter counts on GDBus's thread while the test reads the count from its own.
 */
#include "keyring_rig.h"

#include <gio/gio.h>

#include <atomic>
#include <cstring>

namespace qm::testing_support {
namespace {

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";
// scripts/with-keyring unlocks the keyring with this password.
constexpr const char kPassword[] = "throwaway";
// Where gnome-keyring asks for its dialogs (gcr's system prompter).
constexpr const char* kPrompterName = "org.gnome.keyring.SystemPrompter";

// Frees the error after copying its message, so the caller must not use the pointer again. With a
// null error the text is the step and "failed", as in "Lock: failed".
std::string takeError(GError* error, const char* step) {
  std::string text = std::string(step) + ": " + (error ? error->message : "failed");
  if (error) g_error_free(error);
  return text;
}

// One call on the Secret Service; the reply, or nullptr with problem set.
GVariant* call(GDBusConnection* bus, const char* path, const char* interface, const char* method, GVariant* args,
               std::string& problem) {
  GError* error = nullptr;
  // The call consumes floating args even when it fails, so callers do not unref what they built
  // with g_variant_new. A reply belongs to the caller.
  GVariant* reply = g_dbus_connection_call_sync(bus, kSecrets, path, interface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) problem = takeError(error, method);
  return reply;
}

// GLib shares one session connection in the process and hands out a reference to it, which the
// caller must drop with g_object_unref.
GDBusConnection* sessionBus(std::string& problem) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) problem = takeError(error, "session bus");
  return bus;
}

}  // namespace

std::string lockLoginKeyring() {
  std::string problem;
  GDBusConnection* bus = sessionBus(problem);
  if (!bus) return problem;
  // The "^ao" format reads paths up to the null entry, so the array must end with one.
  const gchar* paths[] = {kLogin, nullptr};
  if (GVariant* reply = call(bus, kSecretsPath, "org.freedesktop.Secret.Service", "Lock",
                             g_variant_new("(^ao)", paths), problem)) {
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return problem;
}

std::string unlockLoginKeyring() {
  std::string problem;
  GDBusConnection* bus = sessionBus(problem);
  if (!bus) return problem;
  // The password travels in a "plain" session of this connection, through
  // the daemon's own interface for a login manager.
  GVariant* opened = call(bus, kSecretsPath, "org.freedesktop.Secret.Service", "OpenSession",
                          g_variant_new("(sv)", "plain", g_variant_new_string("")), problem);
  if (opened) {
    gchar* session = nullptr;
    // Child 0 is the algorithm's output and child 1 the session's object path. "o" gives a copy,
    // which is freed below.
    g_variant_get_child(opened, 1, "o", &session);
    // A secret holds the session, the parameters, the value and the content type. A "plain"
    // session has no parameters, hence the empty array, and strlen leaves the terminating zero out
    // of the password.
    GVariant* secret =
        g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1),
                      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, std::strlen(kPassword), 1),
                      "text/plain");
    if (GVariant* reply = call(bus, kSecretsPath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                               "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", kLogin, secret), problem)) {
      g_variant_unref(reply);
    }
    // A failed Close goes to its own string, so it neither hides an unlock error nor turns a
    // successful unlock into a failure.
    std::string ignored;
    if (GVariant* closed = call(bus, session, "org.freedesktop.Secret.Session", "Close", nullptr, ignored)) {
      g_variant_unref(closed);
    }
    g_free(session);
    g_variant_unref(opened);
  }
  g_object_unref(bus);
  return problem;
}

// The filter holds a raw pointer to this state, so it must stay in place until the connection is
// closed. The count is atomic because two threads use it.
struct PromptCounter::Bus {
  GDBusConnection* connection = nullptr;
  guint filter = 0;
  std::atomic<int> prompts{0};
  std::string problem;
};

namespace {

// On GDBus's own thread. A call nobody exported gets an error reply from
// GDBus, which the keyring takes as a dismissed prompt.
GDBusMessage* countCall(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  // Filters see traffic in both directions. Replies and signals, such as the answer to
  // RequestName, are left out of the count.
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    ++static_cast<PromptCounter::Bus*>(data)->prompts;
  }
  return message;
}

}  // namespace

// Failures do not throw but end up in problem(), so a test should look there before it relies on a
// count of 0.
PromptCounter::PromptCounter() : bus_(std::make_unique<Bus>()) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    bus_->problem = takeError(error, "session bus address");
    return;
  }
  // A connection of its own, so that the name goes with this object.
  bus_->connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus_->connection) {
    bus_->problem = takeError(error, "connect to the session bus");
    return;
  }
  // Added before the name is requested, so a call to the name cannot arrive ahead of the filter.
  bus_->filter = g_dbus_connection_add_filter(bus_->connection, countCall, bus_.get(), nullptr);
  // Without this flag a taken name would put the connection in a queue. With it the bus refuses at
  // once, and a result other than 1 means that prompts go elsewhere.
  constexpr guint32 kDoNotQueue = 4;
  constexpr guint32 kPrimaryOwner = 1;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kPrompterName, kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      &error);
  // The connection stays in bus_ after this failure, and the destructor closes it.
  if (!reply) {
    bus_->problem = takeError(error, "own the prompter's name");
    return;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result != kPrimaryOwner) bus_->problem = "the prompter's name is taken";
}

PromptCounter::~PromptCounter() {
  // Without a connection there is no filter either, as the constructor stopped before adding it.
  if (!bus_->connection) return;
  // Closed first: filters run on GDBus's thread until no message can come.
  g_dbus_connection_close_sync(bus_->connection, nullptr, nullptr);
  g_dbus_connection_remove_filter(bus_->connection, bus_->filter);
  g_object_unref(bus_->connection);
}

const std::string& PromptCounter::problem() const { return bus_->problem; }

// Counts method calls rather than dialogs: two calls for one dialog would add 2.
int PromptCounter::prompts() const { return bus_->prompts.load(); }

}  // namespace qm::testing_support

#include "portal_standin.h"

#include <gio/gio.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace qm::e2e {
namespace {

constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

}  // namespace

struct PortalStandIn::State {
  std::string answer;
  mutable std::mutex mu;
  std::vector<Request> requests;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  void serve(std::promise<std::string>& started);

  static void onCall(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar*,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<State*>(data);
    const gchar* title = nullptr;
    GVariant* options = nullptr;
    g_variant_get(parameters, "(&s&s@a{sv})", nullptr, &title, &options);
    gboolean directory = FALSE;
    const gchar* token = "t";
    g_variant_lookup(options, "directory", "b", &directory);
    g_variant_lookup(options, "handle_token", "&s", &token);
    {
      std::lock_guard lock(self->mu);
      self->requests.push_back({title, directory != FALSE});
    }
    // The request's path is made from the caller's unique name and its
    // token, where the caller already listens for the answer.
    std::string caller = sender + 1;
    for (char& c : caller) {
      if (c == '.') c = '_';
    }
    const std::string handle = std::string(kPath) + "/request/" + caller + "/" + token;
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
    gchar* uri = g_filename_to_uri(self->answer.c_str(), nullptr, nullptr);
    const gchar* uris[] = {uri, nullptr};
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, -1));
    g_dbus_connection_emit_signal(bus, sender, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", 0U, &results), nullptr);
    g_free(uri);
  }

  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                         gpointer) {
    return g_variant_new_uint32(3);  // the version that chooses folders
  }
};

void PortalStandIn::State::serve(std::promise<std::string>& started) {
  g_main_context_push_thread_default(context);
  GError* error = nullptr;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address ? address : "",
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(kXml, &error) : nullptr;
  static const GDBusInterfaceVTable vtable = {onCall, onGet, nullptr, {}};
  const guint id =
      node ? g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, this, nullptr, &error) : 0;
  GVariant* owned = id ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "RequestName",
                                                     g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4U),
                                                     G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                     &error)
                       : nullptr;
  guint32 reply = 0;
  if (owned) {
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
  }
  if (reply == 1) {
    started.set_value({});
    g_main_loop_run(loop);
  } else {
    started.set_value(error ? error->message : "the portal's name is taken");
  }
  if (error) g_error_free(error);
  if (id) g_dbus_connection_unregister_object(bus, id);
  if (node) g_dbus_node_info_unref(node);
  if (bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_main_context_pop_thread_default(context);
}

PortalStandIn::PortalStandIn(std::string answer) : state_(std::make_unique<State>()) {
  state_->answer = std::move(answer);
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  std::promise<std::string> started;
  auto outcome = started.get_future();
  state_->thread = std::thread([state = state_.get(), &started] { state->serve(started); });
  const std::string failure = outcome.get();
  if (!failure.empty()) {
    state_->thread.join();
    throw std::runtime_error("portal stand-in: " + failure);
  }
}

PortalStandIn::~PortalStandIn() {
  if (state_->thread.joinable()) {
    g_main_context_invoke(state_->context, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, state_->loop);
    state_->thread.join();
  }
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

std::vector<PortalStandIn::Request> PortalStandIn::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace qm::e2e

#include "desktop/tray_bus.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace qm::test {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr int kCallTimeoutMs = 10000;
// Bounds the waits for the bus itself, which answers in milliseconds.
constexpr auto kBusWait = std::chrono::seconds(10);

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s" name="service"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s" name="service"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// A session bus that only this test knows of: no activatable services, so
// nothing else is started on it.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

struct Unref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, Unref>;

std::string lookupString(GVariant* dict, const char* key, const char* type) {
  const char* value = nullptr;
  return g_variant_lookup(dict, key, type, &value) ? value : "";
}

}  // namespace

struct TrayBus::State {
  std::filesystem::path dir;
  pid_t daemon = -1;
  std::string address;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint objectId = 0;
  guint ownerId = 0;
  std::thread thread;

  std::mutex mu;
  std::condition_variable changed;
  int ownings = 0;        // times the name was acquired
  int registrations = 0;  // in all, across restarts
  bool ownFailed = false;
  std::vector<std::string> items;  // "service/path" as the protocol lists them
  std::vector<std::pair<std::string, std::string>> registered;  // service, path

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Also runs when the constructor gives up half way.
  ~State();

  void startDaemon();
  void serve(std::promise<void>& started);
  void own();
  GVariant* call(const std::string& service, const std::string& path, const char* interface, const char* method,
                 GVariant* args, const GVariantType* replyType, std::string* error = nullptr) const;
};

TrayBus::State::~State() {
  if (thread.joinable()) {
    g_main_loop_quit(loop);
    thread.join();
  }
  if (loop) g_main_loop_unref(loop);
  if (context) g_main_context_unref(context);
  if (daemon > 0) {
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
  }
  std::error_code ignored;
  if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

void TrayBus::State::startDaemon() {
  char pattern[] = "/tmp/qm-tray-bus-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir = pattern;
  std::string config = kBusConfig;
  config.replace(config.find("@SOCKET@"), 8, (dir / "bus").string());
  std::ofstream(dir / "bus.conf") << config;

  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string program = "dbus-daemon", configArg = "--config-file=" + (dir / "bus.conf").string(),
              nofork = "--nofork", print = "--print-address";
  char* argv[] = {program.data(), configArg.data(), nofork.data(), print.data(), nullptr};
  const int rc = posix_spawnp(&daemon, "dbus-daemon", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    daemon = -1;
    throw std::runtime_error("cannot start dbus-daemon");
  }
  // The address comes once the bus accepts connections.
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') address.push_back(c);
  ::close(fds[0]);
  if (address.empty()) throw std::runtime_error("dbus-daemon gave no address");
}

void TrayBus::State::own() {
  ownerId = g_bus_own_name_on_connection(
      connection, kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<State*>(data);
        std::lock_guard lock(self->mu);
        ++self->ownings;
        self->changed.notify_all();
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<State*>(data);
        std::lock_guard lock(self->mu);
        self->ownFailed = true;
        self->changed.notify_all();
      },
      this, nullptr);
}

void TrayBus::State::serve(std::promise<void>& started) {
  g_main_context_push_thread_default(context);
  GError* error = nullptr;
  connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection) {
    started.set_exception(std::make_exception_ptr(std::runtime_error(error->message)));
    g_error_free(error);
    g_main_context_pop_thread_default(context);
    return;
  }
  static const GDBusInterfaceVTable vtable = {
      .method_call =
          [](GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
            auto* self = static_cast<State*>(data);
            if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
              const gchar* service = nullptr;
              g_variant_get(params, "(&s)", &service);
              // libayatana-appindicator passes its object path; others their bus name.
              const bool isPath = service[0] == '/';
              std::pair<std::string, std::string> item{isPath ? sender : service,
                                                       isPath ? service : "/StatusNotifierItem"};
              const std::string listed = item.first + item.second;
              {
                std::lock_guard lock(self->mu);
                self->items.push_back(listed);
                self->registered.push_back(std::move(item));
                ++self->registrations;
              }
              self->changed.notify_all();
              g_dbus_connection_emit_signal(bus, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                            g_variant_new("(s)", listed.c_str()), nullptr);
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
          },
      .get_property = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                         GError**, gpointer data) -> GVariant* {
        auto* self = static_cast<State*>(data);
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        std::lock_guard lock(self->mu);
        for (const auto& item : self->items) g_variant_builder_add(&list, "s", item.c_str());
        return g_variant_builder_end(&list);
      },
      .set_property = nullptr,
      .padding = {}};
  node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  objectId = g_dbus_connection_register_object(connection, kWatcherPath, node->interfaces[0], &vtable, this,
                                               nullptr, nullptr);
  own();
  started.set_value();
  g_main_loop_run(loop);

  g_bus_unown_name(ownerId);
  g_dbus_connection_unregister_object(connection, objectId);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  g_dbus_node_info_unref(node);
  g_main_context_pop_thread_default(context);
}

GVariant* TrayBus::State::call(const std::string& service, const std::string& path, const char* interface,
                               const char* method, GVariant* args, const GVariantType* replyType,
                               std::string* error) const {
  GError* failure = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, service.c_str(), path.c_str(), interface, method, args,
                                                replyType, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &failure);
  if (failure) {
    if (error) *error = failure->message;
    g_error_free(failure);
  }
  return reply;
}

TrayBus::TrayBus(Watcher watcher) : state_(std::make_unique<State>()) {
  state_->startDaemon();
  if (watcher == Watcher::Running) startWatcher();
}

TrayBus::TrayBus(std::string existingAddress) : state_(std::make_unique<State>()) {
  if (existingAddress.empty()) throw std::runtime_error("no session bus (DBUS_SESSION_BUS_ADDRESS)");
  state_->address = std::move(existingAddress);
  startWatcher();
}

TrayBus TrayBus::onSessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return TrayBus(address != nullptr ? address : "");
}

TrayBus::TrayBus(TrayBus&&) noexcept = default;

void TrayBus::startWatcher() {
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  std::promise<void> started;
  auto ready = started.get_future();
  state_->thread = std::thread([state = state_.get(), &started] { state->serve(started); });
  ready.get();
  std::unique_lock lock(state_->mu);
  if (!state_->changed.wait_for(lock, kBusWait,
                                [state = state_.get()] { return state->ownings > 0 || state->ownFailed; }) ||
      state_->ownFailed) {
    throw std::runtime_error("the watcher's name was not granted");
  }
}

TrayBus::~TrayBus() = default;

const std::string& TrayBus::address() const { return state_->address; }

std::optional<TrayItem> TrayBus::waitForItem(int count, std::chrono::milliseconds within) {
  TrayItem item;
  {
    std::unique_lock lock(state_->mu);
    if (!state_->changed.wait_for(lock, within, [&] { return state_->registrations >= count; })) return std::nullopt;
    std::tie(item.service, item.path) = state_->registered.back();
  }
  VariantPtr reply(state_->call(item.service, item.path, "org.freedesktop.DBus.Properties", "GetAll",
                                g_variant_new("(s)", kItemInterface), G_VARIANT_TYPE("(a{sv})")));
  if (!reply) return std::nullopt;
  VariantPtr props(g_variant_get_child_value(reply.get(), 0));
  item.title = lookupString(props.get(), "Title", "&s");
  item.iconName = lookupString(props.get(), "IconName", "&s");
  item.iconThemePath = lookupString(props.get(), "IconThemePath", "&s");
  item.status = lookupString(props.get(), "Status", "&s");
  item.menuPath = lookupString(props.get(), "Menu", "&o");
  return item;
}

std::string TrayBus::property(const TrayItem& item, const std::string& name) {
  VariantPtr reply(state_->call(item.service, item.path, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", kItemInterface, name.c_str()), G_VARIANT_TYPE("(v)")));
  if (!reply) return "";
  VariantPtr boxed(g_variant_get_child_value(reply.get(), 0));
  VariantPtr value(g_variant_get_variant(boxed.get()));
  return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ? g_variant_get_string(value.get(), nullptr) : "";
}

std::vector<TrayMenuEntry> TrayBus::menu(const TrayItem& item) {
  std::vector<TrayMenuEntry> entries;
  const char* none[] = {nullptr};
  VariantPtr reply(state_->call(item.service, item.menuPath, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))")));
  if (!reply) return entries;
  VariantPtr root(g_variant_get_child_value(reply.get(), 1));
  VariantPtr children(g_variant_get_child_value(root.get(), 2));
  for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
    VariantPtr boxed(g_variant_get_child_value(children.get(), i));
    VariantPtr child(g_variant_get_variant(boxed.get()));
    VariantPtr props(g_variant_get_child_value(child.get(), 1));
    gboolean visible = TRUE;
    g_variant_lookup(props.get(), "visible", "b", &visible);
    if (!visible) continue;
    TrayMenuEntry entry;
    g_variant_get_child(child.get(), 0, "i", &entry.id);
    entry.label = lookupString(props.get(), "label", "&s");
    entry.separator = lookupString(props.get(), "type", "&s") == "separator";
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool TrayBus::click(const TrayItem& item, const std::string& label) {
  for (const auto& entry : menu(item)) {
    if (entry.separator || entry.label != label) continue;
    VariantPtr reply(state_->call(
        item.service, item.menuPath, "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0U), G_VARIANT_TYPE("()")));
    return reply != nullptr;
  }
  return false;
}

std::string TrayBus::callItem(const TrayItem& item, const std::string& method) {
  std::string error;
  VariantPtr reply(state_->call(item.service, item.path, kItemInterface, method.c_str(), g_variant_new("(ii)", 0, 0),
                                nullptr, &error));
  return reply ? std::string() : error;
}

bool TrayBus::restartWatcher() {
  int before = 0;
  {
    std::lock_guard lock(state_->mu);
    before = state_->ownings;
  }
  g_main_context_invoke(
      state_->context,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<State*>(data);
        // Releasing is synchronous: every client sees the name vanish before
        // it is asked for again.
        g_bus_unown_name(self->ownerId);
        {
          std::lock_guard lock(self->mu);
          self->items.clear();
        }
        self->own();
        return G_SOURCE_REMOVE;
      },
      state_.get());
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, kBusWait, [&] { return state_->ownings > before; });
}

}  // namespace qm::test

// The metered connection and the battery over the system bus: a private
// connection (so no other part of the process shares its fate) whose
// signals are dispatched on the watch's own thread and main loop. When the
// bus goes away the facts fall back to false and the watch connects again.
#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "../conditions.h"

namespace vq::platform {
namespace {

constexpr const char* nmName = "org.freedesktop.NetworkManager";
constexpr const char* nmPath = "/org/freedesktop/NetworkManager";
constexpr const char* upName = "org.freedesktop.UPower";
constexpr const char* upPath = "/org/freedesktop/UPower";
// A property read waits no longer: the first one holds up the start.
constexpr int callTimeoutMs = 1000;
constexpr auto reconnectEvery = std::chrono::seconds(10);

using Changed = std::function<void(const ConnectionFacts&)>;

GDBusConnection* connectSystemBus() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (address == nullptr) return nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return bus;
}

// The property's value, or null when it cannot be read.
GVariant* property(GDBusConnection* bus, const char* name, const char* path, const char* prop) {
  GVariant* answer = g_dbus_connection_call_sync(
      bus, name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", name, prop),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, callTimeoutMs, nullptr, nullptr);
  if (answer == nullptr) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(answer, "(v)", &value);
  g_variant_unref(answer);
  return value;
}

ConnectionFacts readFacts(GDBusConnection* bus) {
  ConnectionFacts facts;
  if (GVariant* v = property(bus, nmName, nmPath, "Metered")) {
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
      facts.metered = meteredByNetworkManager(g_variant_get_uint32(v));
    }
    g_variant_unref(v);
  }
  if (GVariant* v = property(bus, upName, upPath, "OnBattery")) {
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) facts.onBattery = g_variant_get_boolean(v);
    g_variant_unref(v);
  }
  return facts;
}

// Tells `changed` of facts that differ from the last ones told.
class Teller {
 public:
  explicit Teller(Changed changed) : changed_(std::move(changed)) {}
  void tell(const ConnectionFacts& facts) {
    if (told_ && facts == last_) return;
    told_ = true;
    last_ = facts;
    changed_(facts);
  }

 private:
  Changed changed_;
  bool told_ = false;
  ConnectionFacts last_;
};

struct Watch {
  GDBusConnection* bus;
  GMainLoop* loop;
  Teller* teller;
};

void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
              gpointer data) {
  auto* w = static_cast<Watch*>(data);
  w->teller->tell(readFacts(w->bus));
}

void onClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
  g_main_loop_quit(static_cast<Watch*>(data)->loop);
}

// Follows the bus `bus` until it closes: the properties of both services
// and their names' owners (a service that starts or ends changes a fact).
void follow(GDBusConnection* bus, Teller& teller) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  Watch w{bus, loop, &teller};
  guint ids[4];
  int n = 0;
  for (const auto& [name, path] : {std::pair{nmName, nmPath}, std::pair{upName, upPath}}) {
    ids[n++] = g_dbus_connection_signal_subscribe(bus, nullptr, "org.freedesktop.DBus.Properties",
                                                  "PropertiesChanged", path, name,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, onSignal, &w, nullptr);
    ids[n++] = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", name, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, &w, nullptr);
  }
  const gulong closed = g_signal_connect(bus, "closed", G_CALLBACK(onClosed), &w);
  // What changed between the first read and the subscriptions.
  teller.tell(readFacts(bus));
  if (!g_dbus_connection_is_closed(bus)) g_main_loop_run(loop);
  g_signal_handler_disconnect(bus, closed);
  for (guint id : ids) g_dbus_connection_signal_unsubscribe(bus, id);
  g_main_loop_unref(loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

void watchLoop(GDBusConnection* bus, std::shared_ptr<Teller> teller) {
  for (;;) {
    if (bus != nullptr) {
      follow(bus, *teller);
      g_object_unref(bus);
      teller->tell({});
    }
    std::this_thread::sleep_for(reconnectEvery);
    bus = connectSystemBus();
    if (bus != nullptr) teller->tell(readFacts(bus));
  }
}

}  // namespace

void watchConnectionFacts(Changed changed) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto teller = std::make_shared<Teller>(std::move(changed));
    GDBusConnection* bus = connectSystemBus();
    teller->tell(bus != nullptr ? readFacts(bus) : ConnectionFacts{});
    std::thread(watchLoop, bus, teller).detach();
  });
}

}  // namespace vq::platform

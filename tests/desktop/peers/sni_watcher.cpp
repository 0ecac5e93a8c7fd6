// A tray host for the tests: owns org.kde.StatusNotifierWatcher on the
// session bus and, like a panel, reads every item that registers: its
// properties, icon sizes and menu layout on registration, and its tooltip
// again whenever the item announces a new one. Each finding is one JSON
// line on standard output; {"event":"ready"} once the name is owned.
#include <gio/gio.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;

// GDBus checks calls and property reads against this description. Both methods take a single
// string, which lets onCall unpack them with one format.
constexpr const char* xml = R"(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
</node>)";

// The session bus connection, set in onBus before the object is registered, so it is valid
// whenever a call arrives and readItem needs it.
GDBusConnection* conn = nullptr;

void print(const json& j) {
  std::printf("%s\n", j.dump().c_str());
  std::fflush(stdout);
}

// Reads one property from the item, waiting up to 5 seconds. The caller owns the returned value
// and must release it. On failure an error line is printed and null is returned, so a missing
// property does not stop the rest of the reading.
GVariant* getProperty(const std::string& owner, const std::string& path, const char* iface,
                      const char* name) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      conn, owner.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", iface, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &err);
  if (reply == nullptr) {
    print({{"event", "error"}, {"property", name}, {"message", err->message}});
    g_error_free(err);
    return nullptr;
  }
  GVariant* value = nullptr;
  // Get wraps the property in a variant; this takes the inner value out with a reference of its
  // own, so the reply can be released before it is returned.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::string tooltipOf(const std::string& owner, const std::string& path) {
  GVariant* tip = getProperty(owner, path, "org.kde.StatusNotifierItem", "ToolTip");
  if (tip == nullptr) return "";
  const gchar* title = nullptr;
  // The tooltip is a tuple of icon name, icon pixmaps, title and description; index 2 is the
  // title. It is borrowed from tip, so it is copied into out before tip is released.
  g_variant_get_child(tip, 2, "&s", &title);
  std::string out = title;
  g_variant_unref(tip);
  return out;
}

// Turns a menu node into JSON, calling itself for each child, so the nesting of the result follows
// the menu. A node is an identifier, a property map and a list of children.
json layoutNode(GVariant* node) {
  gint32 id = 0;
  GVariant *props = nullptr, *children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  json j{{"id", id}};
  GVariantIter it;
  g_variant_iter_init(&it, props);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    // Only text and yes/no properties are copied under their own key; values of other types are
    // left out of the result.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      j[key] = g_variant_get_string(value, nullptr);
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      j[key] = static_cast<bool>(g_variant_get_boolean(value));
    }
    g_variant_unref(value);
  }
  j["children"] = json::array();
  for (size_t i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Each child is boxed in a variant because a D-Bus type cannot contain itself. The box and its
    // content are separate references and both are released.
    GVariant* child = g_variant_get_variant(boxed);
    j["children"].push_back(layoutNode(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return j;
}

struct Item {
  std::string owner, path;
};

// The signal only says that the tooltip changed, not what it is now, so the text is read back from
// the item. The Item given at subscription tells where.
void onNewToolTip(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                  GVariant*, gpointer data) {
  auto* item = static_cast<Item*>(data);
  print({{"event", "tooltip"}, {"text", tooltipOf(item->owner, item->path)}});
}

// Collects everything about an item into one "registered" line. The reads are blocking calls back
// into the item's process, so the item must be free to answer them while this runs.
void readItem(const std::string& owner, const std::string& path) {
  json j{{"event", "registered"}, {"owner", owner}, {"path", path}};
  for (const char* name : {"Id", "Title", "Category", "Status", "Menu"}) {
    // A property that cannot be read is missing from the line and has an error line of its own
    // before it.
    if (GVariant* v = getProperty(owner, path, "org.kde.StatusNotifierItem", name)) {
      j[name] = g_variant_get_string(v, nullptr);
      g_variant_unref(v);
    }
  }
  if (GVariant* v = getProperty(owner, path, "org.kde.StatusNotifierItem", "ItemIsMenu")) {
    j["ItemIsMenu"] = static_cast<bool>(g_variant_get_boolean(v));
    g_variant_unref(v);
  }
  if (GVariant* v = getProperty(owner, path, "org.kde.StatusNotifierItem", "IconPixmap")) {
    j["pixmaps"] = json::array();
    for (size_t i = 0; i < g_variant_n_children(v); ++i) {
      gint32 w = 0, h = 0;
      GVariant* bytes = nullptr;
      g_variant_get_child(v, i, "(ii@ay)", &w, &h, &bytes);
      // Width, height and byte count. With 4 bytes a pixel, a 22 by 22 icon gives [22, 22, 1936].
      j["pixmaps"].push_back({w, h, g_variant_n_children(bytes)});
      g_variant_unref(bytes);
    }
    g_variant_unref(v);
  }
  j["tooltip"] = tooltipOf(owner, path);
  const std::string menu = j.value("Menu", "");
  GError* err = nullptr;
  GVariant* layout = g_dbus_connection_call_sync(
      conn, owner.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (layout != nullptr) {
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
    j["layout"] = layoutNode(root);
    g_variant_unref(root);
    g_variant_unref(layout);
  } else {
    // A menu that cannot be read is reported inside the line, so the properties already collected
    // are still printed.
    j["layout_error"] = err->message;
    g_error_free(err);
  }
  print(j);
  // Subscribed only after the line is printed, so an item's tooltip lines follow its registered
  // line. The sender and path filters keep signals of other items away from this Item.
  g_dbus_connection_signal_subscribe(conn, owner.c_str(), "org.kde.StatusNotifierItem",
                                     "NewToolTip", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                     onNewToolTip, new Item{owner, path}, nullptr);
}

// Answers the registration before reading the item. An item that waits for this reply could not
// serve the property reads, and the two processes would hold each other until the time-out.
void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
            GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  const gchar* service = nullptr;
  g_variant_get(params, "(&s)", &service);
  const std::string s = service;
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (std::string(method) != "RegisterStatusNotifierItem") return;
  // Items name either their bus name (at /StatusNotifierItem) or a path.
  if (s.starts_with("/")) {
    // A path says nothing about whose it is, so the owner is the caller's own bus name. With
    // "/a/b" from ":1.7", the item is read from ":1.7" at "/a/b".
    readItem(sender, s);
  } else {
    readItem(s, "/StatusNotifierItem");
  }
}

// Reports a host as present, so an item that asks first finds a tray to show itself in. Any other
// property, which by the description is the item list, is returned as an empty list.
GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                GError**, gpointer) {
  const std::string n = name;
  if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (n == "ProtocolVersion") return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

void onBus(GDBusConnection* bus, const gchar*, gpointer) {
  // Set before the object is registered, because a call to that object leads to readItem, which
  // uses it.
  conn = bus;
  static const GDBusInterfaceVTable table{onCall, onGet, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &table,
                                    nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(node);
}

void onName(GDBusConnection*, const gchar*, gpointer) { print({{"event", "ready"}}); }

// Ends the process with 1 when the name cannot be owned, so that no ready line is printed.
void onLost(GDBusConnection*, const gchar*, gpointer) {
  std::fprintf(stderr, "vq-sni-watcher: cannot own the name\n");
  std::exit(1);
}

}  // namespace

int main() {
  // With DO_NOT_QUEUE a second watcher on the bus fails at once instead of waiting for the name.
  // The loop then serves calls and signals until the process is ended from outside.
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher",
                 G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, onBus, onName, onLost, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
}

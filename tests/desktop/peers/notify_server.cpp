// A notification server for the tests: owns org.freedesktop.Notifications
// on the session bus and prints every Notify call as one JSON line.
//   vq-notify-server [--markup] [--silent]
// --markup advertises "body-markup"; --silent takes every call and never
// answers. Prints {"event":"ready"} once the name is owned. A line
// "invoke ID ACTION" on standard input activates that notification's action
// as a click would (the ActionInvoked signal).
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

// Runs as a single GLib main loop fed by two sources, the session bus and standard input. onBus
// exports the object and keeps the connection, and onName then reports readiness. After that
// onCall turns bus calls into JSON lines, while onInput turns input lines into signals on the kept
// connection. These callbacks run on the loop's thread, so the globals here need no lock; main
// sets the two flags before the loop starts.
bool markup = false;
bool silent = false;
// Incremented before use, so the first notification gets 1. Zero is never handed out first,
// because in replaces_id it means "a new notification".
guint32 lastID = 0;

// GDBus checks incoming arguments against this description before onCall runs, so the in types of
// Notify must stay in step with the format string that unpacks them there.
constexpr const char* xml = R"(<node>
 <interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
   <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
   <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
   <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetServerInformation">
   <arg type="s" direction="out"/><arg type="s" direction="out"/>
   <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
 </interface>
</node>)";

// Standard output to a pipe is block-buffered; without the flush a reader waiting for an event
// would not see it in time.
void print(const nlohmann::json& j) {
  std::printf("%s\n", j.dump().c_str());
  std::fflush(stdout);
}

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  const std::string m = method;
  if (m == "Notify") {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariant *actions = nullptr, *hints = nullptr;
    // The "&s" strings point into params and must not be freed. The "@" values are new references,
    // released below once both have been walked.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &timeout);
    // A replacement keeps its number and leaves the counter alone: after 1 and 2, a call replacing
    // 1 returns 1, and the next new one gets 3.
    const guint32 id = replaces != 0 ? replaces : ++lastID;
    nlohmann::json j{
        {"event", "notify"},  {"app_name", app}, {"replaces_id", replaces},   {"app_icon", icon},
        {"summary", summary}, {"body", body},    {"expire_timeout", timeout}, {"id", id}};
    // Set explicitly so that a call without hints prints [] and not null.
    j["hints"] = nlohmann::json::array();
    GVariantIter it;
    g_variant_iter_init(&it, hints);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
      j["hints"].push_back(key);
      if (std::strcmp(key, "desktop-entry") == 0)
        j["desktop_entry"] = g_variant_get_string(value, nullptr);
      if (std::strcmp(key, "image-data") == 0) {
        gint32 w = 0, h = 0, stride = 0, bits = 0, channels = 0;
        gboolean alpha = FALSE;
        GVariant* data = nullptr;
        // The last element recorded is the byte count of the pixel data, not the data itself: a
        // 2x2 RGBA image with stride 8 gives [2,2,8,true,8,4,16].
        g_variant_get(value, "(iiibii@ay)", &w, &h, &stride, &alpha, &bits, &channels, &data);
        j["image"] = {
            w, h, stride, static_cast<bool>(alpha), bits, channels, g_variant_n_children(data)};
        g_variant_unref(data);
      }
      g_variant_unref(value);
    }
    j["actions"] = nlohmann::json::array();
    GVariantIter names;
    g_variant_iter_init(&names, actions);
    const gchar* action = nullptr;
    while (g_variant_iter_next(&names, "&s", &action)) j["actions"].push_back(action);
    g_variant_unref(actions);
    g_variant_unref(hints);
    // Printed before the reply and whatever the mode, so a silent server still records the call.
    print(j);
    if (!silent) g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    return;
  }
  if (silent) return;  // the invocation is never answered
  if (m == "GetCapabilities") {
    std::vector<const gchar*> caps{"body"};
    if (markup) caps.push_back("body-markup");
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(@as)", g_variant_new_strv(caps.data(), static_cast<gssize>(caps.size()))));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "vq-test", "vq", "1", "1.2"));
  } else {
    // Reached by CloseNotification, whose empty result is sent as a null value.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

GDBusConnection* theBus = nullptr;

gboolean onInput(GIOChannel* in, GIOCondition, gpointer) {
  gchar* line = nullptr;
  // At end of input, returning FALSE removes the watch, but the loop goes on serving the bus.
  if (g_io_channel_read_line(in, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    return FALSE;
  }
  unsigned id = 0;
  char action[64] = {};
  // The width 63 leaves room for the terminator. "invoke 3 default" gives id 3 and "default";
  // lines of another shape are ignored, as are those read before the bus is connected.
  if (std::sscanf(line, "invoke %u %63s", &id, action) == 2 && theBus != nullptr) {
    g_dbus_connection_emit_signal(theBus, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, action), nullptr);
    // Flushed before "invoked" is printed, so whoever reads that line knows the signal has left
    // this process.
    g_dbus_connection_flush_sync(theBus, nullptr, nullptr);
    print({{"event", "invoked"}, {"id", id}, {"action", action}});
  }
  g_free(line);
  return TRUE;
}

// GLib calls this before it requests the name, so the object already answers when "ready" is
// printed.
void onBus(GDBusConnection* bus, const gchar*, gpointer) {
  theBus = bus;
  static const GDBusInterfaceVTable table{onCall, nullptr, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                    &table, nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(node);
}

void onName(GDBusConnection*, const gchar*, gpointer) { print({{"event", "ready"}}); }

// Also called when another process already owns the name, since main asks not to be queued for it;
// exiting beats waiting for a "ready" that would not come.
void onLost(GDBusConnection*, const gchar*, gpointer) {
  std::fprintf(stderr, "vq-notify-server: cannot own the name\n");
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    markup = markup || std::strcmp(argv[i], "--markup") == 0;
    silent = silent || std::strcmp(argv[i], "--silent") == 0;
  }
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications",
                 G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, onBus, onName, onLost, nullptr, nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, G_IO_IN, onInput, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Nothing here quits the loop, so the process lasts until the name is lost or it is ended from
  // outside.
  g_main_loop_run(loop);
}

// The tray on Linux: a StatusNotifierItem served over D-Bus with GIO.
//
// The item (org.kde.StatusNotifierItem at /StatusNotifierItem) carries the
// icon as pixmaps, the tooltip, and Activate for a left click; its menu is
// a com.canonical.dbusmenu object at /MenuBar, each entry with a label and
// its tooltip as "accessible-desc". The item registers with the
// StatusNotifierWatcher whenever one appears on the bus, so a panel that
// starts after the agent still shows it. Everything runs on the calling
// thread's own main loop; no display server is needed.
//
// Without a display or a session bus there is no tray: `runTray` waits for
// the quit signals (SIGINT, SIGTERM), which act as "Quit" in every case.
#include <gio/gio.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../desktop.h"
#include "../icon.h"
#include "../platform.h"
#include "session_bus.h"

namespace vq::platform {
namespace {

// Objects are registered at these two paths. A host learns the second one from the item's Menu
// property, so both uses must share the same constant.
constexpr const char* itemPath = "/StatusNotifierItem";
constexpr const char* menuPath = "/MenuBar";

// GDBus reads this to decide which calls and property reads reach itemMethod and itemGet. The type
// declared for a property must match what itemProperty returns for it; IconPixmap, for example, is
// a(iiay), the type iconPixmaps builds.
constexpr const char* itemXML = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// GDBus checks incoming arguments against these signatures before it calls menuMethod, so the
// format strings there can unpack without checking. A changed signature needs the matching format
// string changed with it.
constexpr const char* menuXML = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/>
   <arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/>
   <arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/>
   <arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/>
   <arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/>
   <arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
 </interface>
</node>)xml";

// What the tray shows and whether it runs; shared with other threads.
struct TrayShared {
  // Guards the fields below. Tray callbacks must run without it held, since an action may call
  // quitTray or setTrayTooltip, which take it themselves.
  std::mutex mu;
  std::condition_variable quitCv;
  std::string tooltip;
  // Set by setTrayTooltip even when the text is unchanged, so that runTray does not put its
  // default over a text chosen earlier.
  bool tooltipSet = false;
  // Stays true once set: a later runTray tears down or returns without waiting.
  bool quitRequested = false;
  GMainLoop* loop = nullptr;       // while the item is served
  GDBusConnection* bus = nullptr;  // likewise
};

// A function-local static is built on first use under the language's own lock, so other threads
// may set a tooltip or ask to quit before runTray has started.
TrayShared& shared() {
  static TrayShared s;
  return s;
}

// One menu entry; id 0 is the root.
struct MenuEntry {
  // Ids are handed out in menu order by runTray, and hosts send them back in events and queries.
  int id = 0;
  // Borrowed from the caller's TrayOptions. The root has no item either, so code that tells
  // entries apart must test the id for 0 before it takes a null item for a separator.
  const TrayItem* item = nullptr;  // null for a separator
};

// The running tray's menu and actions; touched only on the tray's thread.
struct Served {
  // Borrowed from runTray's caller; valid because runTray blocks while callbacks can run and
  // resets this before returning.
  const TrayOptions* options = nullptr;
  std::vector<MenuEntry> entries;
  std::string busName;
};
// The D-Bus callbacks are registered without user data, so this is how they reach the menu and its
// actions.
Served served;

// Either an X or a Wayland display will do. A variable that is set but empty counts as unset.
bool hasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != 0) || (wayland != nullptr && *wayland != 0);
}

GVariant* iconPixmaps() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (const icon::Pixmap& p : icon::pixmaps()) {
    // Four bytes per pixel: a 22 by 22 icon gives 1936. The factors are widened before multiplying
    // so that the product is not computed in int.
    const size_t size = static_cast<size_t>(p.width) * static_cast<size_t>(p.height) * 4;
    g_variant_builder_add(&b, "(ii@ay)", p.width, p.height,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb, size, 1));
  }
  return g_variant_builder_end(&b);
}

// With no element to infer it from, the element type has to be given; the result is an empty
// a(iiay).
GVariant* noPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

GVariant* toolTip() {
  std::string text;
  {
    // The text is copied out under the lock, which is released before the reply is built, so a
    // setTrayTooltip on another thread waits only for the copy.
    std::lock_guard lock(shared().mu);
    text = shared().tooltip;
  }
  // The fields are icon name, icon pixmaps, title and description; the text goes in as the title.
  // The string dbusText returns lives until the end of this statement, and g_variant_new copies
  // it.
  return g_variant_new("(s@a(iiay)ss)", "", noPixmaps(), dbusText(text).c_str(), "");
}

// Returns a floating value that GDBus takes over. Names that match no test get an empty string, so
// a new property of another type needs its own line here or the reply will not fit the declared
// type.
GVariant* itemProperty(const gchar* name) {
  const std::string n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string("velquin-backup");
  if (n == "Title") return g_variant_new_string("Velquin Backup");
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "Menu") return g_variant_new_object_path(menuPath);
  // False tells the host that a left click should call Activate rather than open the menu.
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "IconPixmap") return iconPixmaps();
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return noPixmaps();
  if (n == "ToolTip") return toolTip();
  // IconThemePath, IconName, OverlayIconName, AttentionIconName,
  // AttentionMovieName: none; hosts take the pixmaps.
  return g_variant_new_string("");
}

void itemMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  // The reply goes out before the action, so a slow onActivate does not keep the panel waiting.
  // ContextMenu, SecondaryActivate and Scroll get the same empty reply and do nothing more.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (g_strcmp0(method, "Activate") == 0 && served.options && served.options->onActivate) {
    served.options->onActivate();
  }
}

GVariant* itemGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                  GError**, gpointer) {
  return itemProperty(name);
}

// The pointer leads into served.entries and holds until that vector changes, which runTray does
// only before and after its loop. Ids come from the bus, so callers must handle null.
const MenuEntry* findEntry(int id) {
  for (const MenuEntry& e : served.entries) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// dbusmenu labels mark mnemonics with "_"; a literal one is doubled.
std::string menuLabel(const std::string& title) {
  // For example, "my_files" becomes "my__files". Going byte by byte is sound because in UTF-8 an
  // underscore byte is never part of a longer character.
  std::string out;
  for (char c : dbusText(title)) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Builds the full property set for the kind of entry, then keeps the names listed in `wanted`. A
// null or empty list keeps them all. The result is floating: the caller must put it in a container
// or sink it.
GVariant* entryProperties(const MenuEntry& e, GVariant* wanted) {
  std::vector<std::pair<const char*, GVariant*>> props;
  if (e.id == 0) {
    props.emplace_back("children-display", g_variant_new_string("submenu"));
  } else if (e.item == nullptr) {
    props.emplace_back("type", g_variant_new_string("separator"));
    props.emplace_back("visible", g_variant_new_boolean(TRUE));
  } else {
    props.emplace_back("label", g_variant_new_string(menuLabel(e.item->title).c_str()));
    props.emplace_back("accessible-desc", g_variant_new_string(dbusText(e.item->tooltip).c_str()));
    props.emplace_back("enabled", g_variant_new_boolean(TRUE));
    props.emplace_back("visible", g_variant_new_boolean(TRUE));
  }
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  const bool all = wanted == nullptr || g_variant_n_children(wanted) == 0;
  for (auto& [name, value] : props) {
    bool keep = all;
    // When `wanted` is null, `all` has already made keep true, so the loop test stops before it
    // reads the list.
    for (size_t i = 0; !keep && i < g_variant_n_children(wanted); ++i) {
      const gchar* w = nullptr;
      g_variant_get_child(wanted, i, "&s", &w);
      keep = g_strcmp0(w, name) == 0;
    }
    if (keep) {
      g_variant_builder_add(&b, "{sv}", name, value);
    } else {
      // The builder takes over the values it is given. One that is left out still has its floating
      // reference, which must be sunk and dropped here or it leaks.
      g_variant_unref(g_variant_ref_sink(value));
    }
  }
  return g_variant_builder_end(&b);
}

// Only the root has children, so the recursion ends after one level. Depth 0 returns the entry
// alone, 1 adds the children, and -1, which means no limit, also passes the test against 0.
GVariant* layoutOf(const MenuEntry& e, int depth, GVariant* wanted) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (e.id == 0 && depth != 0) {
    for (const MenuEntry& child : served.entries) {
      if (child.id == 0) continue;
      g_variant_builder_add(&children, "v", layoutOf(child, depth - 1, wanted));
    }
  }
  return g_variant_new("(i@a{sv}av)", e.id, entryProperties(e, wanted), &children);
}

// Ids that are unknown, the root, separators and items without an action are ignored, since a host
// may send any number.
void clickEntry(int id) {
  const MenuEntry* e = findEntry(id);
  if (e != nullptr && e->item != nullptr && e->item->onClick) e->item->onClick();
}

// Each branch must answer the invocation exactly once, because answering gives it up. Format codes
// with @ hand over a new reference to be dropped later, while those with & lend a pointer into
// params.
void menuMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  const std::string m = method;
  if (m == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* wanted = nullptr;
    g_variant_get(params, "(ii@as)", &parent, &depth, &wanted);
    const MenuEntry* e = findEntry(parent);
    if (e == nullptr) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no menu entry %d", parent);
    } else {
      // The revision can stay at 1 because the entries do not change while the loop runs.
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", 1u, layoutOf(*e, depth, wanted)));
    }
    g_variant_unref(wanted);
  } else if (m == "GetGroupProperties") {
    GVariant *ids = nullptr, *wanted = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &wanted);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    // Walking the entries rather than the ids gives menu order, skips unknown ids and reports a
    // repeated one once: asking for 3, 99, 3 returns entry 3 a single time. An empty id list
    // returns every entry.
    for (const MenuEntry& e : served.entries) {
      bool keep = g_variant_n_children(ids) == 0;
      for (size_t i = 0; !keep && i < g_variant_n_children(ids); ++i) {
        gint32 id = 0;
        g_variant_get_child(ids, i, "i", &id);
        keep = id == e.id;
      }
      if (keep) g_variant_builder_add(&b, "(i@a{sv})", e.id, entryProperties(e, wanted));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &b));
    g_variant_unref(ids);
    g_variant_unref(wanted);
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    const MenuEntry* e = findEntry(id);
    // Nothing consumes this dictionary, so its floating reference is sunk and dropped at the end
    // of the branch. The lookup returns the value out of its variant box with a reference of its
    // own, and "(v)" boxes it again.
    GVariant* props = e != nullptr ? g_variant_ref_sink(entryProperties(*e, nullptr)) : nullptr;
    GVariant* value = props != nullptr ? g_variant_lookup_value(props, name, nullptr) : nullptr;
    if (value == nullptr) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no property %s on entry %d", name, id);
    } else {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    }
    if (props != nullptr) g_variant_unref(props);
  } else if (m == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    // Compared before replying: `event` points into the parameters, which the invocation owns and
    // may free once it is answered.
    const bool clicked = g_strcmp0(event, "clicked") == 0;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (clicked) clickEntry(id);
  } else if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // Clicks are gathered first and run after the reply, so the host is not held up by them. With
    // clicks on 1 and on an unknown 99, the reply lists 99 and then entry 1 runs.
    std::vector<int> clicked;
    gint32 id = 0;
    const gchar* event = nullptr;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      if (findEntry(id) == nullptr) {
        g_variant_builder_add(&errors, "i", id);
      } else if (g_strcmp0(event, "clicked") == 0) {
        clicked.push_back(id);
      }
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    for (int c : clicked) clickEntry(c);
  } else if (m == "AboutToShow") {
    // The menu is fixed for the whole run, so there is never a new layout to fetch before it
    // opens.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    // A null for an "ai" stands for an empty array: no updates and no errors.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", nullptr, nullptr));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
  }
}

GVariant* menuGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                  GError**, gpointer) {
  const std::string n = name;
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "Status") return g_variant_new_string("normal");
  return g_variant_new_strv(nullptr, 0);  // IconThemePath
}

// Runs on the tray's loop each time the watcher's name gains an owner, including one already there
// when the watch starts. The call has no reply callback, so the loop does not wait for the
// watcher.
void registerWithWatcher(GDBusConnection* bus, const gchar*, const gchar*, gpointer) {
  g_dbus_connection_call(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                         "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                         g_variant_new("(s)", served.busName.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

// The quit signals act as "Quit"; one thread waits for them for good.
void watchQuitSignals() {
  // Repeated runTray calls share the one detached thread. quitTray runs on that thread, so it may
  // touch only what TrayShared guards, not `served`.
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      waitForQuit();
      quitTray();
    }).detach();
  });
}

void waitWithoutTray() {
  TrayShared& s = shared();
  std::unique_lock lock(s.mu);
  // The predicate covers both a quit requested before the wait began and a wakeup without cause.
  s.quitCv.wait(lock, [&] { return s.quitRequested; });
}

guint registerObject(GDBusConnection* bus, const char* xml, const char* path,
                     const GDBusInterfaceVTable* vtable) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  // Each of the XML texts declares a single interface, hence index 0. The registration keeps its
  // own reference to the interface, so the node can be released right after.
  const guint id = g_dbus_connection_register_object(bus, path, node->interfaces[0], vtable,
                                                     nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  return id;
}

// Blocks for up to five seconds. Any answer other than 1, such as 3 for a name that another
// connection owns, counts as failure, as does no reply.
bool requestName(GDBusConnection* bus, const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return false;
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  return answer == 1;  // primary owner
}

}  // namespace

// Blocks until quitTray is called, with or without a tray. `options` must stay valid and unchanged
// for that time, since the entries point into it.
void runTray(const TrayOptions& options) {
  TrayShared& s = shared();
  {
    std::lock_guard lock(s.mu);
    if (!s.tooltipSet) s.tooltip = options.tooltip;
  }
  watchQuitSignals();
  GDBusConnection* bus = hasDisplay() ? sessionBus() : nullptr;
  if (bus == nullptr) {
    waitWithoutTray();
    return;
  }

  served.options = &options;
  // The root goes first and separators take ids too: items A, with a separator after it, and B
  // give root 0, A 1, separator 2 and B 3.
  served.entries = {MenuEntry{0, nullptr}};
  int nextID = 1;
  for (const TrayItem& item : options.items) {
    served.entries.push_back(MenuEntry{nextID++, &item});
    if (item.separatorAfter) served.entries.push_back(MenuEntry{nextID++, nullptr});
  }
  // The process id keeps two running agents from asking for the same name.
  served.busName = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";

  GMainContext* ctx = g_main_context_new();
  // GDBus delivers calls and watch events to the context that is the thread's default at the time
  // of registration, so this has to come before the objects and the watch. Nothing is delivered
  // until the loop below runs.
  g_main_context_push_thread_default(ctx);
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  static const GDBusInterfaceVTable itemTable{itemMethod, itemGet, nullptr, {}};
  static const GDBusInterfaceVTable menuTable{menuMethod, menuGet, nullptr, {}};
  const guint itemReg = registerObject(bus, itemXML, itemPath, &itemTable);
  const guint menuReg = registerObject(bus, menuXML, menuPath, &menuTable);
  const bool named = requestName(bus, served.busName);
  // The watch starts after the objects and the name are in place, because the watcher will look
  // for both as soon as it is told. Without the name there is no watch and no registration, but
  // the loop still runs until quit.
  const guint watch =
      named ? g_bus_watch_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                             G_BUS_NAME_WATCHER_FLAGS_NONE, registerWithWatcher,
                                             nullptr, nullptr, nullptr)
            : 0;

  bool run = false;
  {
    std::lock_guard lock(s.mu);
    // A quit that arrived during setup is seen here and the loop is skipped; the teardown below
    // still runs.
    run = !s.quitRequested;
    if (run) {
      s.loop = loop;
      s.bus = bus;
    }
  }
  if (run) g_main_loop_run(loop);
  {
    // Cleared under the lock before the loop is released further down, so quitTray cannot reach a
    // loop that is already gone.
    std::lock_guard lock(s.mu);
    s.loop = nullptr;
    s.bus = nullptr;
  }

  if (watch != 0) g_bus_unwatch_name(watch);
  g_dbus_connection_unregister_object(bus, itemReg);
  g_dbus_connection_unregister_object(bus, menuReg);
  if (named) {
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ReleaseName",
                           g_variant_new("(s)", served.busName.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    // ReleaseName is sent without waiting for an answer; the flush makes sure it leaves before
    // runTray returns.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  g_main_context_pop_thread_default(ctx);
  g_main_loop_unref(loop);
  g_main_context_unref(ctx);
  // Drops the pointers into `options`, which the caller may destroy once this returns.
  served = Served{};
}

// May be called from any thread, before or during runTray. The signal carries no text: hosts read
// the ToolTip property again and toolTip supplies the stored one. Setting the same text again
// sends nothing.
void setTrayTooltip(const std::string& tooltip) {
  TrayShared& s = shared();
  GDBusConnection* bus = nullptr;
  {
    std::lock_guard lock(s.mu);
    s.tooltipSet = true;
    if (s.tooltip == tooltip) return;
    s.tooltip = tooltip;
    bus = s.bus;
  }
  if (bus != nullptr) {
    g_dbus_connection_emit_signal(bus, nullptr, itemPath, "org.kde.StatusNotifierItem",
                                  "NewToolTip", nullptr, nullptr);
  }
}

// Tells whether a watcher owns its name right now, waiting at most two seconds; no reply counts as
// none. It does not depend on runTray, which also picks up a watcher that appears later.
bool trayHostPresent() {
  GDBusConnection* bus = hasDisplay() ? sessionBus() : nullptr;
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned == TRUE;
}

// Wakes whichever wait runTray is in, the condition variable or the main loop. It can be called
// from a menu action as well as from another thread, and repeated calls do nothing.
void quitTray() {
  TrayShared& s = shared();
  std::lock_guard lock(s.mu);
  if (s.quitRequested) return;
  s.quitRequested = true;
  s.quitCv.notify_all();
  if (s.loop != nullptr) g_main_loop_quit(s.loop);
}

}  // namespace vq::platform

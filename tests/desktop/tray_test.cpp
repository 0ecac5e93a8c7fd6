// The tray against a tray host of the test's own (vq-sni-watcher) on the
// suite's private session bus: what the host reads from the item, the
// tooltip following the backup pass, the left click and the menu, and the
// ways the process ends. The tray runs in `desktop-helper tray`, whose
// actions print what they were asked to do, and in the real program.
#include "tray.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_support.h"
#include "testutil.h"

namespace {

using dtest::json;
using namespace std::chrono_literals;

// The text compared below with the tooltip the host reads at registration and with the one it
// reports after a pass, so it has to match the tray's own wording to the character, the dash
// included.
const std::string idle = "Velquin Backup — automatic, encrypted folder backup";

// tick() takes whether a pass runs, the current path, the number of files done and optionally a
// progress line. It returns the text to set, or nullopt when the tooltip can stay as it is. The
// calls share one watch, so their order matters: the idle text is expected only on the tick that
// follows a running one.
TEST(TooltipWatch, FollowsThePassAndIsQuietWhileIdle) {
  vq::TooltipWatch w;
  EXPECT_EQ(w.tick(false, "", 0), std::nullopt) << "idle at start: nothing set";
  EXPECT_EQ(w.tick(true, "", 0), "Velquin Backup — backing up (0 done)");
  EXPECT_EQ(w.tick(true, "", 0), "Velquin Backup — backing up (0 done)") << "set on every tick";
  // A current file takes the place of the count and is cut to its last path component. With an
  // empty path the count shows again, 7 in the next call.
  EXPECT_EQ(w.tick(true, "/home/a/Documents/report.docx", 0),
            "Velquin Backup — backing up: report.docx");
  EXPECT_EQ(w.tick(true, "", 7), "Velquin Backup — backing up (7 done)");
  EXPECT_EQ(w.tick(false, "", 7), idle);
  EXPECT_EQ(w.tick(false, "", 7), std::nullopt);
  EXPECT_EQ(w.tick(false, "", 7), std::nullopt);
  EXPECT_EQ(vq::backingUpTooltip("relative.txt", 0), "Velquin Backup — backing up: relative.txt");
  // Once the pass knows what is due, its progress on a line of its own.
  EXPECT_EQ(w.tick(true, "/home/a/report.docx", 3, "3 of 10 files · 1.2 of 4.8 GB"),
            "Velquin Backup — backing up: report.docx\n3 of 10 files · 1.2 of 4.8 GB");
}

// Calls a method of the registered item (or its menu) as a panel would.
void callItem(const json& item, const char* path, const char* iface, const char* method,
              GVariant* args) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GError* err = nullptr;
  // The call takes over the floating `args`, so they are not released here. The null reply type
  // accepts whatever the method returns, and the wait ends after 5 seconds with a null reply and
  // `err` set.
  GVariant* reply = g_dbus_connection_call_sync(bus, item["owner"].get<std::string>().c_str(), path,
                                                iface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  EXPECT_NE(reply, nullptr) << method << ": " << (err ? err->message : "");
  if (reply) g_variant_unref(reply);
  g_clear_error(&err);
  g_object_unref(bus);
}

// Looks the label up in the layout the host sent at registration, not in a fresh one. Separators
// carry no label and read as "". A label that is not found fails the test and gives -1, since
// ADD_FAILURE does not return.
int entryID(const json& item, const std::string& label) {
  for (const json& child : item["layout"]["children"]) {
    if (child.value("label", "") == label) return child["id"];
  }
  ADD_FAILURE() << "no menu entry " << label;
  return -1;
}

// Sends the dbusmenu event a panel sends for a click: the entry's id, the event name, a data
// variant and a timestamp, the last two zero here.
void click(const json& item, const std::string& label) {
  callItem(item, item["Menu"].get<std::string>().c_str(), "com.canonical.dbusmenu", "Event",
           g_variant_new("(isvu)", entryID(item, label), "clicked", g_variant_new_int32(0), 0u));
}

// A host and a tray registered with it. `tray` is declared after `host`, so it is destroyed first
// and the host outlives it. `item` is what the host reported, and stays null when no registration
// came.
struct TrayRun {
  dtest::Peer host{{dtest::peerPath("vq-sni-watcher")}};
  std::optional<dtest::Peer> tray;
  json item;

  explicit TrayRun(std::vector<std::string> argv,
                   const std::map<std::string, std::optional<std::string>>& env = {
                       {"DISPLAY", ":97"}}) {
    // Waiting for the host here fixes the order of the start: the tray finds it already on the
    // bus. ItemRegistersWithAHostThatStartsLater covers the other order.
    EXPECT_TRUE(host.nextEvent("ready"));
    tray.emplace(argv, env);
    auto registered = host.nextEvent("registered");
    EXPECT_TRUE(registered) << "the item did not register";
    if (registered) item = *registered;
  }
};

TEST(Tray, HostReadsTheIconTooltipAndMenu) {
  VQ_REQUIRE_PRIVATE_BUS();
  TrayRun run({dtest::peerPath("desktop-helper"), "tray"});
  const json& item = run.item;
  EXPECT_EQ(item["Id"], "velquin-backup");
  EXPECT_EQ(item["Title"], "Velquin Backup");
  EXPECT_EQ(item["Status"], "Active");
  EXPECT_EQ(item["ItemIsMenu"], false) << "a left click activates instead of opening the menu";
  EXPECT_EQ(item["tooltip"], idle);
  // Each triple is width, height and size in bytes at four bytes a pixel: 22 × 22 × 4 = 1936.
  EXPECT_EQ(item["pixmaps"],
            json::parse("[[16,16,1024],[22,22,1936],[24,24,2304],[32,32,4096],[48,48,9216],"
                        "[64,64,16384]]"));
  const json& entries = item["layout"]["children"];
  // Label and accessible description in menu order, compared by position. An empty pair stands for
  // a separator.
  const std::pair<std::string, std::string> want[] = {
      {"Open Velquin Backup", "Show the Velquin Backup window"},
      {"Back up now", "Back up every watched folder immediately"},
      {"Stop", "Stop the backup or restore under way"},
      {"", ""},
      {"Pause backups for 1 hour", "No backup starts for an hour"},
      {"Pause backups until tomorrow", "No backup starts before tomorrow"},
      {"Pause backups until resumed", "No backup starts until you resume them"},
      {"Resume backups", "Back up again as scheduled"},
      {"", ""},
      {"Quit", "Stop Velquin Backup"},
  };
  // An assertion rather than an expectation, because the loop indexes `entries` up to the size of
  // `want`.
  ASSERT_EQ(entries.size(), std::size(want)) << item["layout"].dump();
  for (size_t i = 0; i < std::size(want); ++i) {
    if (want[i].first.empty()) {
      EXPECT_EQ(entries[i]["type"], "separator") << i;
      continue;
    }
    EXPECT_EQ(entries[i]["label"], want[i].first) << i;
    EXPECT_EQ(entries[i]["accessible-desc"], want[i].second) << i;
  }
}

TEST(Tray, TooltipFollowsTheBackupPass) {
  VQ_REQUIRE_PRIVATE_BUS();
  TrayRun run({dtest::peerPath("desktop-helper"), "tray"});
  auto tooltip = [&](const std::string& text) {
    // The event name is tested first, so "text" is read only from tooltip events.
    return run.host.next(
        [&](const json& j) { return j.value("event", "") == "tooltip" && j["text"] == text; }, 5s);
  };
  run.tray->send("begin");
  EXPECT_TRUE(tooltip("Velquin Backup — backing up (0 done)"));
  run.tray->send("file /home/a/Documents/report.docx");
  EXPECT_TRUE(tooltip("Velquin Backup — backing up: report.docx"));
  run.tray->send("uploaded");
  // An empty name clears the current file, which would otherwise hide the count raised by
  // "uploaded".
  run.tray->send("file ");
  EXPECT_TRUE(tooltip("Velquin Backup — backing up (1 done)"));
  // Taken before "end" is sent, so the 2 second bound covers the whole way to the host; the wait
  // itself would allow 5.
  const auto ended = std::chrono::steady_clock::now();
  run.tray->send("end");
  EXPECT_TRUE(tooltip(idle));
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 2s) << "back to idle within a poll or so";
}

TEST(Tray, LeftClickAndMenuReachTheirActions) {
  VQ_REQUIRE_PRIVATE_BUS();
  TrayRun run({dtest::peerPath("desktop-helper"), "tray"});
  dtest::Peer& tray = *run.tray;

  callItem(run.item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
           g_variant_new("(ii)", 10, 10));
  auto opened = tray.nextEvent("open-window");
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["main_thread"], true) << "the left click runs on the tray's thread";

  click(run.item, "Back up now");
  auto backup = tray.nextEvent("backup-now");
  ASSERT_TRUE(backup);
  EXPECT_EQ((*backup)["main_thread"], false);
  // The pass takes a while; the menu answers meanwhile.
  click(run.item, "Open Velquin Backup");
  // Takes whichever of the two events comes first. "backup-done" first would mean that the click
  // had waited for the pass; a timeout gives a null value, which fails the comparison too.
  ASSERT_TRUE(tray.next([](const json& j) {
                    return j.value("event", "") == "open-window" ||
                           j.value("event", "") == "backup-done";
                  })
                  .value_or(json())["event"] == "open-window");

  click(run.item, "Quit");
  EXPECT_TRUE(tray.nextEvent("tray-returned"));
  EXPECT_EQ(tray.exitStatus(5s), 0);
}

TEST(Tray, QuitSignalsEndTheTray) {
  VQ_REQUIRE_PRIVATE_BUS();
  // Each signal gets a new host and tray, since the tray before it has ended.
  for (int sig : {SIGTERM, SIGINT}) {
    TrayRun run({dtest::peerPath("desktop-helper"), "tray"});
    run.tray->signal(sig);
    EXPECT_TRUE(run.tray->nextEvent("tray-returned")) << sig;
    EXPECT_EQ(run.tray->exitStatus(5s), 0);
  }
}

TEST(Tray, ItemRegistersWithAHostThatStartsLater) {
  VQ_REQUIRE_PRIVATE_BUS();
  dtest::Peer tray({dtest::peerPath("desktop-helper"), "tray"}, {{"DISPLAY", ":97"}});
  // Gives the tray time to start while no host is on the bus.
  std::this_thread::sleep_for(500ms);
  dtest::Peer host({dtest::peerPath("vq-sni-watcher")});
  auto registered = host.nextEvent("registered");
  ASSERT_TRUE(registered);
  EXPECT_EQ((*registered)["tooltip"], idle);
}

TEST(Tray, WithoutADisplayThereIsNoTrayUntilAQuitSignal) {
  VQ_REQUIRE_PRIVATE_BUS();
  dtest::Peer host({dtest::peerPath("vq-sni-watcher")});
  ASSERT_TRUE(host.nextEvent("ready"));
  // Both variables are cleared, so neither X11 nor Wayland is offered. The process must still stay
  // alive and end with status 0 on SIGTERM.
  dtest::Peer tray({dtest::peerPath("desktop-helper"), "tray"},
                   {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_FALSE(host.nextEvent("registered", 1500ms));
  EXPECT_EQ(tray.exitStatus(100ms), std::nullopt) << "still running";
  tray.signal(SIGTERM);
  EXPECT_TRUE(tray.nextEvent("tray-returned"));
  EXPECT_EQ(tray.exitStatus(5s), 0);
}

TEST(Tray, RealProgramShowsTheTrayAndQuitsFromTheMenu) {
  VQ_REQUIRE_PRIVATE_BUS();
  vqtest::TempDir home;
  std::map<std::string, std::optional<std::string>> env{{"DISPLAY", ":97"},
                                                        {"XDG_RUNTIME_DIR", std::nullopt}};
  // Assigned after the defaults above, so the variables for the temporary home win where a name is
  // in both.
  for (const auto& [name, value] : vqtest::privateAgentVariables(home.path())) env[name] = value;
  TrayRun run({vqtest::binPath("velquin-backup"), "--background"}, env);
  EXPECT_EQ(run.item["tooltip"], idle);
  // Eight labelled entries and two separators, as in HostReadsTheIconTooltipAndMenu.
  EXPECT_EQ(run.item["layout"]["children"].size(), 10u);
  click(run.item, "Quit");
  EXPECT_EQ(run.tray->exitStatus(10s), 0);
}

}  // namespace

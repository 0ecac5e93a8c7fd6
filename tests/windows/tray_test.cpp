// The notification area, on a desktop with a taskbar (Xvfb and a Wine
// virtual desktop; tray_display.sh sets it up): the tray icon with its
// left click, menu, item tooltips, return after a taskbar restart and quit;
// a balloon's life; and the agent leaving cleanly when asked from outside.
#include <windows.h>
// After windows.h, which these need.
#include <commctrl.h>
#include <gtest/gtest.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "encoding.h"
#include "fake_server.h"
#include "platform/desktop.h"
#include "platform/windows/message_window_windows.h"
#include "platform/windows/utf16_windows.h"
#include "testutil.h"
#include "windows_support.h"

namespace {

using namespace std::chrono_literals;
using vq::platform::win::narrow;
using vq::platform::win::widen;

using vq::platform::win::balloonWindowClass;
using vq::platform::win::quitWindowClass;
using vq::platform::win::trayCallback;
using vq::platform::win::trayIconId;
using vq::platform::win::trayWindowClass;

// Waits up to `limit` for `found` to give a value other than its default.
template <class T>
T waitFor(const std::function<T()>& found, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    T value = found();
    if (value != T{} || std::chrono::steady_clock::now() > end) return value;
    std::this_thread::sleep_for(20ms);
  }
}

// Whether the shell holds the icon: changing an icon that is not there fails.
bool iconPresent(HWND window, UINT id) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = id;
  data.uFlags = 0;
  return ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

HWND openMenuWindow() { return ::FindWindowW(L"#32768", nullptr); }

struct MenuLine {
  std::string title;
  bool separator;
};

std::vector<MenuLine> menuLines(HWND menuWindow) {
  const auto menu = reinterpret_cast<HMENU>(::SendMessageW(menuWindow, MN_GETHMENU, 0, 0));
  std::vector<MenuLine> lines;
  for (int pos = 0; pos < ::GetMenuItemCount(menu); ++pos) {
    wchar_t text[128] = L"";
    ::GetMenuStringW(menu, pos, text, 128, MF_BYPOSITION);
    const bool separator = (::GetMenuState(menu, pos, MF_BYPOSITION) & MF_SEPARATOR) != 0;
    lines.push_back({narrow(text), separator});
  }
  return lines;
}

void pressKey(HWND window, UINT key) {
  ::PostMessageW(window, WM_KEYDOWN, key, 0);
  ::PostMessageW(window, WM_KEYUP, key, 0);
}

// The shown item tooltip of the tray's window, or "" while none shows.
std::string shownItemTip(HWND tray) {
  HWND tip = nullptr;
  while ((tip = ::FindWindowExW(nullptr, tip, TOOLTIPS_CLASSW, nullptr)) != nullptr) {
    if (::GetWindow(tip, GW_OWNER) != tray || !::IsWindowVisible(tip)) continue;
    wchar_t text[256] = L"";
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.hwnd = tray;
    tool.lpszText = text;
    ::SendMessageW(tip, TTM_GETTEXTW, 256, reinterpret_cast<LPARAM>(&tool));
    return narrow(text);
  }
  return "";
}

TEST(Tray, IconClickMenuTooltipsTaskbarRestartAndQuit) {
  std::atomic<int> activated{0}, opened{0}, backedUp{0};
  std::atomic<bool> quitChosen{false};
  vq::platform::TrayOptions options;
  options.tooltip = "Velquin Backup — automatic, encrypted folder backup";
  options.onActivate = [&] { ++activated; };
  options.items = {
      {"Open Velquin Backup", "Show the Velquin Backup window", [&] { ++opened; }, false},
      {"Back up now", "Back up every watched folder immediately", [&] { ++backedUp; }, true},
      {"Quit", "Stop Velquin Backup",
       [&] {
         quitChosen = true;
         vq::platform::quitTray();
       },
       false},
  };

  std::thread driver([&] {
    const HWND tray = waitFor<HWND>([] { return ::FindWindowW(trayWindowClass, nullptr); });
    ASSERT_NE(tray, nullptr) << "the tray made no window";
    EXPECT_TRUE(waitFor<bool>([&] { return iconPresent(tray, trayIconId); }))
        << "the icon is not in the notification area";

    // A left click runs the action and opens no menu.
    ::PostMessageW(tray, trayCallback, trayIconId, WM_LBUTTONUP);
    EXPECT_TRUE(waitFor<bool>([&] { return activated == 1; }));
    EXPECT_EQ(openMenuWindow(), nullptr);

    // A right click opens the menu: three items, a separator after the second.
    ::PostMessageW(tray, trayCallback, trayIconId, WM_RBUTTONUP);
    HWND menu = waitFor<HWND>(openMenuWindow);
    ASSERT_NE(menu, nullptr) << "no menu";
    const std::vector<MenuLine> lines = menuLines(menu);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].title, "Open Velquin Backup");
    EXPECT_EQ(lines[1].title, "Back up now");
    EXPECT_TRUE(lines[2].separator);
    EXPECT_EQ(lines[3].title, "Quit");

    // The item under the selection shows its tooltip; choosing it runs it.
    pressKey(menu, VK_DOWN);
    EXPECT_EQ(waitFor<std::string>([&] { return shownItemTip(tray); }),
              "Show the Velquin Backup window");
    pressKey(menu, VK_DOWN);
    EXPECT_EQ(waitFor<std::string>([&] {
                const std::string t = shownItemTip(tray);
                return t == "Show the Velquin Backup window" ? std::string() : t;
              }),
              "Back up every watched folder immediately");
    pressKey(menu, VK_RETURN);
    EXPECT_TRUE(waitFor<bool>([&] { return backedUp == 1; }));
    EXPECT_EQ(waitFor<bool>([] { return openMenuWindow() == nullptr; }), true);
    EXPECT_EQ(shownItemTip(tray), "") << "the item tooltip outlived the menu";
    EXPECT_EQ(opened, 0);

    // A restarted taskbar has lost the icon: it is added again.
    NOTIFYICONDATAW gone{};
    gone.cbSize = sizeof gone;
    gone.hWnd = tray;
    gone.uID = trayIconId;
    ::Shell_NotifyIconW(NIM_DELETE, &gone);
    ASSERT_FALSE(iconPresent(tray, trayIconId));
    ::SendMessageW(tray, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(iconPresent(tray, trayIconId)) << "not added again after the taskbar restarted";

    // A new tooltip while running, from another thread.
    vq::platform::setTrayTooltip("Velquin Backup — backing up: report.docx");
    EXPECT_TRUE(iconPresent(tray, trayIconId));

    // "Quit" from the menu ends the tray and takes the icon away.
    ::PostMessageW(tray, trayCallback, trayIconId, WM_RBUTTONUP);
    menu = waitFor<HWND>(openMenuWindow);
    ASSERT_NE(menu, nullptr);
    pressKey(menu, VK_UP);  // from the top, up wraps to the last item
    pressKey(menu, VK_RETURN);
  });

  const auto start = std::chrono::steady_clock::now();
  vq::platform::runTray(options);
  driver.join();
  EXPECT_TRUE(quitChosen) << "the tray ended without Quit";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  const HWND tray = ::FindWindowW(trayWindowClass, nullptr);
  EXPECT_TRUE(tray == nullptr || !iconPresent(tray, trayIconId)) << "the icon outlived Quit";
}

// A balloon comes from an icon of its own, which goes 7 s after it
// appeared; the caller does not wait for it, and a replacement keeps the
// balloon's identifier.
TEST(Balloon, ShowsFromItsOwnIconForSevenSecondsWithoutHoldingTheCaller) {
  const auto start = std::chrono::steady_clock::now();
  const std::string id =
      vq::platform::notifyReplace("", "Velquin", "Sending \"report\"; $HOME\nline two…");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "the caller was held";
  ASSERT_FALSE(id.empty());
  const HWND window = waitFor<HWND>(
      [] { return ::FindWindowExW(HWND_MESSAGE, nullptr, balloonWindowClass, nullptr); });
  ASSERT_NE(window, nullptr);
  const UINT iconId = static_cast<UINT>(std::stoul(id));
  EXPECT_TRUE(waitFor<bool>([&] { return iconPresent(window, iconId); }));
  EXPECT_EQ(vq::platform::notifyReplace(id, "Velquin", "Sent to Velquin (1)."), id);

  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(iconPresent(window, iconId)) << "gone before its time";
  EXPECT_TRUE(waitFor<bool>([&] { return !iconPresent(window, iconId); }, 5000ms))
      << "the balloon's icon stayed";
}

// The requests to quit that reach a program without a console: `taskkill`
// closing its windows, and the end of the session. The agent takes its icon
// away and ends with status 0 either way.
struct OutsideQuit {
  const char* name;
  std::function<void(DWORD pid)> ask;
};

class AgentProcess {
 public:
  explicit AgentProcess(const std::string& mode = "--background") {
    std::wstring line =
        L"\"" + widen(std::string(VQ_BIN_DIR) + "/velquin-backup.exe") + L"\" " + widen(mode);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    started_ = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &si, &pi_) != 0;
  }
  ~AgentProcess() {
    if (!started_) return;
    if (::WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) ::TerminateProcess(pi_.hProcess, 9);
    ::CloseHandle(pi_.hThread);
    ::CloseHandle(pi_.hProcess);
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool started() const { return started_; }
  DWORD pid() const { return pi_.dwProcessId; }
  // The exit status, once it ended within `limit`.
  std::optional<DWORD> exitStatus(DWORD limitMs) const {
    if (::WaitForSingleObject(pi_.hProcess, limitMs) != WAIT_OBJECT_0) return std::nullopt;
    DWORD status = 0;
    ::GetExitCodeProcess(pi_.hProcess, &status);
    return status;
  }
  // The process's window of `className`.
  HWND window(const wchar_t* className) const {
    return waitFor<HWND>(
        [&] {
          HWND w = nullptr;
          while ((w = ::FindWindowExW(nullptr, w, className, nullptr)) != nullptr) {
            DWORD owner = 0;
            ::GetWindowThreadProcessId(w, &owner);
            if (owner == pi_.dwProcessId) return w;
          }
          return HWND{};
        },
        20000ms);
  }

 private:
  PROCESS_INFORMATION pi_{};
  bool started_ = false;
};

void runAndWait(std::wstring line) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &si, &pi));
  ::WaitForSingleObject(pi.hProcess, 30000);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
}

TEST(AgentQuit, TaskkillAndSessionEndRemoveTheIconAndExitCleanly) {
  const OutsideQuit cases[] = {
      {"taskkill", [](DWORD pid) { runAndWait(L"taskkill /PID " + std::to_wstring(pid)); }},
      {"session end",
       [](DWORD pid) {
         // As the system does: ask every top-level window of the process.
         for (const UINT message : {WM_QUERYENDSESSION, WM_ENDSESSION}) {
           HWND w = nullptr;
           while ((w = ::FindWindowExW(nullptr, w, nullptr, nullptr)) != nullptr) {
             DWORD owner = 0;
             ::GetWindowThreadProcessId(w, &owner);
             if (owner != pid) continue;
             DWORD_PTR answer = 0;
             ::SendMessageTimeoutW(w, message, message == WM_ENDSESSION ? TRUE : 0, 0,
                                   SMTO_ABORTIFHUNG, 500, &answer);
           }
         }
       }},
  };
  for (const OutsideQuit& c : cases) {
    SCOPED_TRACE(c.name);
    AgentProcess agent;
    ASSERT_TRUE(agent.started());
    const HWND tray = agent.window(trayWindowClass);
    ASSERT_NE(tray, nullptr) << "the agent showed no tray";
    ASSERT_TRUE(waitFor<bool>([&] { return iconPresent(tray, trayIconId); }, 10000ms));
    ASSERT_NE(agent.window(quitWindowClass), nullptr) << "no window hears the requests";

    c.ask(agent.pid());
    const std::optional<DWORD> status = agent.exitStatus(20000);
    ASSERT_TRUE(status.has_value()) << "the agent did not end";
    EXPECT_EQ(*status, 0u);
    EXPECT_FALSE(iconPresent(tray, trayIconId)) << "the icon outlived the agent";
  }
}

// A pass without the tray (`--sync-once`, as the Task Scheduler starts it)
// hears `taskkill` too: it saves and ends as a stopped process does (143).
TEST(AgentQuit, HeadlessPassSavesAndEndsOnTaskkill) {
  wintest::UserConfig config;
  vqtest::TempDir folder;
  vqtest::writeFile(folder.path() + "/report.txt", "to back up");
  vqtest::FakeServer server;
  // The pass is held at its first request, as by a slow server.
  vqtest::Reply held = vqtest::Reply::json(200, "{}");
  held.delay = 60s;
  server.on("GET", "/api/stoweld/ping", held);
  std::vector<uint8_t> key(32, 7);
  vq::Config cfg = vqtest::pairedConfig(vq::base64Encode(key), "", true);
  cfg.ServerURL = server.url();
  vq::WatchedFolder watched;
  watched.Path = folder.path();
  watched.IntervalDays = 1;
  cfg.Folders = std::vector<vq::WatchedFolder>{watched};
  config.write(cfg);

  AgentProcess agent("--sync-once");
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(waitFor<bool>([&] { return server.count("/api/stoweld/ping") > 0; }, 20000ms))
      << "the pass never reached the server";
  ASSERT_NE(agent.window(quitWindowClass), nullptr);
  runAndWait(L"taskkill /PID " + std::to_wstring(agent.pid()));
  const std::optional<DWORD> status = agent.exitStatus(20000);
  ASSERT_TRUE(status.has_value()) << "the pass did not end";
  EXPECT_EQ(*status, 143u);
  const vq::Config saved = config.load();
  ASSERT_TRUE(saved.Folders.has_value());
  EXPECT_EQ(saved.Folders->front().Path, folder.path());
  EXPECT_EQ(saved.DeviceToken, cfg.DeviceToken);
}

}  // namespace

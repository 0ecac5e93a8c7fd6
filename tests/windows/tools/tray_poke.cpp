// Puts the running agent's tray in the state a screenshot shows, as a user
// would: the pointer resting on the icon (its tooltip), the menu opened by
// a right click with its first item selected (the item's tooltip), or a
// balloon shown the way the agent shows one.
//
//   tray-poke tooltip | menu | close | balloon TITLE MESSAGE
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/platform.h"
#include "platform/windows/message_window_windows.h"

namespace {

using vq::platform::win::trayCallback;
using vq::platform::win::trayIconId;
using vq::platform::win::trayWindowClass;

HWND trayWindow() {
  for (int i = 0; i < 200; ++i) {
    if (const HWND w = ::FindWindowW(trayWindowClass, nullptr)) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

// The icon's middle, where the shell tells it; else the screen's corner.
POINT iconMiddle(HWND tray) {
  NOTIFYICONIDENTIFIER icon{};
  icon.cbSize = sizeof icon;
  icon.hWnd = tray;
  icon.uID = trayIconId;
  RECT r{};
  if (SUCCEEDED(::Shell_NotifyIconGetRect(&icon, &r))) {
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  }
  return {::GetSystemMetrics(SM_CXSCREEN) - 12, ::GetSystemMetrics(SM_CYSCREEN) - 10};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "balloon" && argc == 4) {
    // The texts as UTF-8, as the agent reads its own arguments ("—" and the like).
    const std::vector<std::string> args = vq::platform::commandLineArguments(argc, argv);
    vq::platform::notify(args[1], args[2]);
    return 0;  // the balloon stays its time before the program ends
  }
  const HWND tray = trayWindow();
  if (tray == nullptr) {
    std::fputs("tray-poke: no tray window\n", stderr);
    return 1;
  }
  const POINT at = iconMiddle(tray);
  ::SetCursorPos(at.x, at.y);
  if (mode == "tooltip") {
    ::SetCursorPos(at.x + 1, at.y);
    return 0;
  }
  if (mode == "menu") {
    ::PostMessageW(tray, trayCallback, trayIconId, WM_RBUTTONUP);
    for (int i = 0; i < 100; ++i) {
      if (const HWND menu = ::FindWindowW(L"#32768", nullptr)) {
        ::PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fputs("tray-poke: no menu\n", stderr);
    return 1;
  }
  if (mode == "close") {
    if (const HWND menu = ::FindWindowW(L"#32768", nullptr)) {
      ::PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
    }
    return 0;
  }
  std::fputs("usage: tray-poke tooltip | menu | close | balloon TITLE MESSAGE\n", stderr);
  return 2;
}

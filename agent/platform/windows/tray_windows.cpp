// The notification-area icon: its tooltip, the left click, the menu with a
// tooltip for the item under the pointer, and the icon added again when the
// taskbar restarts.
//
// The icon's window lives on a thread of its own, so that the caller of
// `runTray` is free to save and end the process when the session ends: the
// system ends a program soon after its windows have answered the end of
// the session, whatever they are doing.
#include <windows.h>
// After windows.h, which these need.
#include <commctrl.h>
#include <shellapi.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "../desktop.h"
#include "../icon.h"
#include "../platform.h"
#include "message_window_windows.h"
#include "notify_icon_windows.h"
#include "quit_windows.h"
#include "utf16_windows.h"

namespace vq::platform {
namespace {

using win::trayCallback;
using win::trayIconId;
constexpr UINT tooltipChanged = WM_APP + 2;
constexpr UINT removeTray = WM_APP + 3;
constexpr DWORD removeWait = 2000;

// What the window procedure needs; written before the window exists.
struct Tray {
  std::mutex mu;
  std::wstring tooltip;
  std::atomic<HWND> window{nullptr};
  const TrayOptions* options = nullptr;
  HICON icon = nullptr;
  UINT taskbarCreated = 0;
  HWND itemTip = nullptr;
  HANDLE removed = nullptr;
};

Tray& tray() {
  static Tray t;
  return t;
}

win::NotifyIcon trayIcon() { return {tray().window.load(), trayIconId}; }

std::wstring currentTooltip() {
  std::lock_guard lock(tray().mu);
  return tray().tooltip;
}

// The picture in the size the notification area draws, from the pixmaps
// (ARGB in network order, straight alpha, as a 32-bit DIB takes them);
// nullptr when it cannot be made.
HICON pixmapIcon() {
  const int want = ::GetSystemMetrics(SM_CXSMICON);
  const icon::Pixmap* best = nullptr;
  for (const icon::Pixmap& p : icon::pixmaps()) {
    if (best == nullptr || (best->width < want && p.width > best->width)) best = &p;
  }
  if (best == nullptr) return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = best->width;
  header.bV5Height = -best->height;  // top row first
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  const HDC screen = ::GetDC(nullptr);
  const HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                            DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (colour == nullptr) return nullptr;
  auto* out = static_cast<unsigned char*>(bits);
  const size_t pixels = static_cast<size_t>(best->width) * best->height;
  for (size_t i = 0; i < pixels; ++i) {
    const unsigned char* in = best->argb + 4 * i;  // A R G B
    out[4 * i + 0] = in[3];
    out[4 * i + 1] = in[2];
    out[4 * i + 2] = in[1];
    out[4 * i + 3] = in[0];
  }
  const HBITMAP mask = ::CreateBitmap(best->width, best->height, 1, 1, nullptr);
  ICONINFO info{TRUE, 0, 0, mask, colour};
  const HICON made = ::CreateIconIndirect(&info);
  ::DeleteObject(mask);
  ::DeleteObject(colour);
  return made;
}

// The program's picture, else the system's application icon.
HICON makeIcon() {
  const HICON made = pixmapIcon();
  return made != nullptr ? made : ::LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
}

void addIcon() { (void)trayIcon().add(tray().icon, currentTooltip(), trayCallback); }

// A tooltip that follows the menu item under the pointer: menus have none
// of their own.
HWND makeItemTip(HWND owner) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
  ::InitCommonControlsEx(&controls);
  const HWND tip = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                                     WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT,
                                     CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, owner, nullptr,
                                     ::GetModuleHandleW(nullptr), nullptr);
  if (tip == nullptr) return nullptr;
  TTTOOLINFOW tool{};
  tool.cbSize = sizeof tool;
  tool.uFlags = TTF_TRACK | TTF_ABSOLUTE;
  tool.hwnd = owner;
  tool.lpszText = const_cast<wchar_t*>(L"");
  ::SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  ::SendMessageW(tip, TTM_SETMAXTIPWIDTH, 0, 400);
  return tip;
}

void showItemTip(HWND owner, HMENU menu, UINT command) {
  Tray& t = tray();
  if (t.itemTip == nullptr) return;
  TTTOOLINFOW tool{};
  tool.cbSize = sizeof tool;
  tool.hwnd = owner;
  const auto& items = t.options->items;
  if (command == 0 || command > items.size()) {
    ::SendMessageW(t.itemTip, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&tool));
    return;
  }
  std::wstring text = win::widen(items[command - 1].tooltip);
  tool.lpszText = text.data();
  ::SendMessageW(t.itemTip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
  RECT item{};
  for (int pos = 0; pos < ::GetMenuItemCount(menu); ++pos) {
    if (::GetMenuItemID(menu, pos) == command) ::GetMenuItemRect(nullptr, menu, pos, &item);
  }
  // Beside the item: right of the menu, or left of it where the screen
  // ends (the tip's size is known once it shows).
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ::GetMonitorInfoW(::MonitorFromRect(&item, MONITOR_DEFAULTTONEAREST), &monitor);
  ::SendMessageW(t.itemTip, TTM_TRACKPOSITION, 0, MAKELPARAM(item.right + 4, item.top));
  ::SendMessageW(t.itemTip, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&tool));
  RECT shown{};
  ::GetWindowRect(t.itemTip, &shown);
  const int width = shown.right - shown.left;
  if (item.right + 4 + width > monitor.rcWork.right) {
    ::SendMessageW(t.itemTip, TTM_TRACKPOSITION, 0, MAKELPARAM(item.left - 4 - width, item.top));
  }
}

void showMenu(HWND window) {
  Tray& t = tray();
  const HMENU menu = ::CreatePopupMenu();
  if (menu == nullptr) return;
  UINT command = 1;
  for (const TrayItem& item : t.options->items) {
    ::AppendMenuW(menu, MF_STRING, command++, win::widen(item.title).c_str());
    if (item.separatorAfter) ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  }
  POINT at{};
  ::GetCursorPos(&at);
  // Without this the menu stays open when the user clicks elsewhere.
  ::SetForegroundWindow(window);
  const UINT chosen = static_cast<UINT>(::TrackPopupMenuEx(
      menu, TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_BOTTOMALIGN, at.x, at.y, window, nullptr));
  showItemTip(window, menu, 0);
  ::PostMessageW(window, WM_NULL, 0, 0);
  ::DestroyMenu(menu);
  if (chosen >= 1 && chosen <= t.options->items.size()) {
    const auto& onClick = t.options->items[chosen - 1].onClick;
    if (onClick) onClick();
  }
}

void removeIconAndStop(HWND window) {
  trayIcon().remove();
  ::SetEvent(tray().removed);
  ::DestroyWindow(window);
}

LRESULT CALLBACK trayProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Tray& t = tray();
  if (message == t.taskbarCreated && message != 0) {
    addIcon();
    return 0;
  }
  switch (message) {
    case trayCallback:
      if (LOWORD(lParam) == WM_LBUTTONUP && t.options->onActivate) {
        t.options->onActivate();
      } else if (LOWORD(lParam) == WM_RBUTTONUP) {
        showMenu(window);
      }
      return 0;
    case WM_MENUSELECT: {
      const UINT flags = HIWORD(wParam);
      const bool closed = flags == 0xFFFF && lParam == 0;
      const bool command = !closed && (flags & (MF_POPUP | MF_SEPARATOR)) == 0;
      showItemTip(window, reinterpret_cast<HMENU>(lParam), command ? LOWORD(wParam) : 0);
      return 0;
    }
    case tooltipChanged:
      (void)trayIcon().setTip(currentTooltip());
      return 0;
    case WM_CLOSE:
      // A request to quit (`taskkill` asks every window of the process):
      // the process's quit window answers it; the icon stays until then.
      return 0;
    case removeTray:
      removeIconAndStop(window);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wParam, lParam);
  }
}

// The icon's thread: the window, the icon and their messages.
void runIconWindow(HANDLE ready) {
  Tray& t = tray();
  t.taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
  const HWND window =
      win::makeMessageWindow(win::trayWindowClass, trayProcedure, win::WindowKind::hiddenTopLevel);
  if (window != nullptr) {
    t.icon = makeIcon();
    t.itemTip = makeItemTip(window);
    t.window = window;
    addIcon();
  }
  ::SetEvent(ready);
  if (window == nullptr) return;
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

}  // namespace

void runTray(const TrayOptions& options) {
  Tray& t = tray();
  {
    std::lock_guard lock(t.mu);
    if (t.tooltip.empty()) t.tooltip = win::widen(options.tooltip);
  }
  t.options = &options;
  t.removed = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread(runIconWindow, ready).detach();
  ::WaitForSingleObject(ready, INFINITE);
  ::CloseHandle(ready);
  (void)waitForQuit();
  // The icon goes with the process; the wait is bounded, as the icon's
  // thread may be held by the end of the session.
  if (const HWND window = t.window.load()) {
    ::PostMessageW(window, removeTray, 0, 0);
    ::WaitForSingleObject(t.removed, removeWait);
  }
}

void setTrayTooltip(const std::string& tooltip) {
  Tray& t = tray();
  {
    std::lock_guard lock(t.mu);
    t.tooltip = win::widen(tooltip);
  }
  if (const HWND window = t.window.load()) ::PostMessageW(window, tooltipChanged, 0, 0);
}

void quitTray() { win::requestQuit(0); }

bool trayHostPresent() { return true; }

}  // namespace vq::platform

// Windows that are never shown and exist to receive messages: the tray's,
// the balloons', and the one that hears a request to close the process.
#pragma once

#include <windows.h>

namespace vq::platform::win {

enum class WindowKind {
  // Receives posted and sent messages only.
  messageOnly,
  // A hidden top-level window: it also receives what the system sends to
  // every window (a new taskbar, the end of the session) and the close
  // request of `taskkill`.
  hiddenTopLevel,
};

// The classes of the program's own message windows (tests and tools find
// them by these), and what the shell sends the tray's window about its icon.
inline constexpr const wchar_t* trayWindowClass = L"VelquinBackupTray";
inline constexpr const wchar_t* balloonWindowClass = L"VelquinBackupBalloons";
inline constexpr const wchar_t* quitWindowClass = L"VelquinBackupQuit";
inline constexpr UINT trayCallback = WM_APP + 1;
inline constexpr UINT trayIconId = 1;

// Creates the window on the calling thread, whose messages it then gets;
// the class is registered on first use. nullptr where windows cannot be
// made (Wine without a display).
HWND makeMessageWindow(const wchar_t* className, WNDPROC procedure, WindowKind kind);

}  // namespace vq::platform::win

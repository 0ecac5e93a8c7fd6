// Icons in the notification area (Shell_NotifyIconW), for the tray and for
// balloons. A balloon is shown from a short-lived icon of its own, the
// system's information icon, for the shell's 6 s display time; the icon is
// removed 7 s after the balloon appeared. Balloons of one process appear one
// after the other, from a thread of their own, so no caller waits for them.
#pragma once

#include <windows.h>

#include <string>

namespace vq::platform::win {

// One icon of the notification area, named by its window and number.
struct NotifyIcon {
  HWND window = nullptr;
  UINT id = 0;

  // Adds the icon; `callbackMessage` 0 asks for no mouse messages.
  bool add(HICON icon, const std::wstring& tip, UINT callbackMessage) const;
  bool setTip(const std::wstring& tip) const;
  // Shows (or replaces) the icon's balloon with the information kind.
  bool showBalloon(const std::wstring& title, const std::wstring& message) const;
  void remove() const;
};

// Queues a balloon and returns its identifier at once. With `replaces`
// naming a balloon still waiting or on screen, that balloon takes the new
// texts instead (and stays 7 s from now), and its identifier is returned.
// Nothing is shown, and nothing waits, where there is no notification area.
// A process that ends normally first lets its balloons be seen.
std::string showBalloon(const std::string& replaces, const std::string& title,
                        const std::string& message);

}  // namespace vq::platform::win

/*
 * Registers a window class around the given procedure and creates a zero-sized window of it that
 * is not shown.
 */
#include "message_window_windows.h"

namespace vq::platform::win {

HWND makeMessageWindow(const wchar_t* className, WNDPROC procedure, WindowKind kind) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = procedure;
  cls.hInstance = instance;
  cls.lpszClassName = className;
  // A second registration of the same class fails harmlessly.
  (void)::RegisterClassExW(&cls);
  // With HWND_MESSAGE as parent the window gets no broadcasts; with none it is top-level and does.
  const HWND parent = kind == WindowKind::messageOnly ? HWND_MESSAGE : nullptr;
  return ::CreateWindowExW(0, className, className, WS_POPUP, 0, 0, 0, 0, parent, nullptr, instance,
                           nullptr);
}

}  // namespace vq::platform::win
